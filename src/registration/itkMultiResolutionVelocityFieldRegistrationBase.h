#ifndef itkMultiResolutionVelocityFieldRegistrationBase_h
#define itkMultiResolutionVelocityFieldRegistrationBase_h

#include "itkImageToImageFilter.h"
#include "itkMultiResolutionPyramidImageFilter.h"
#include "itkResampleImageFilter.h"
#include "field/itkStandardDeviationSetters.h"

#include <vector>

namespace itk
{
/** \class MultiResolutionVelocityFieldRegistrationBase
 * \brief Common base of the multi-resolution log-domain demons drivers: pyramids, field
 * expander, initial fields, the level loop and the velocity and update field smoothing
 * settings.
 *
 * Inputs: 0 an optional arbitrary initial velocity field, 1 the fixed image, 2 the moving
 * image. The velocity field is resampled onto each level's grid by the field expander and
 * the registration filter is run from it; the last field is resampled onto the grid of the
 * full-resolution fixed image unless the last level is already at full resolution. One
 * iteration event is raised per finished level, with GetCurrentLevel() already counting
 * it. The derived drivers hand their own settings to the filter, before the levels and at
 * each level, and form the output from the last field.
 *
 * \sa MultiResolutionLCCDeformableRegistration
 * \sa MultiResolutionLogDomainDeformableRegistration
 */
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
class ITK_TEMPLATE_EXPORT MultiResolutionVelocityFieldRegistrationBase : public ImageToImageFilter<TField, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiResolutionVelocityFieldRegistrationBase);

  using Self         = MultiResolutionVelocityFieldRegistrationBase;
  using Superclass   = ImageToImageFilter<TField, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkTypeMacro(MultiResolutionVelocityFieldRegistrationBase, ImageToImageFilter);

  using FixedImageType          = TFixedImage;
  using FixedImagePointer       = typename FixedImageType::Pointer;
  using FixedImageConstPointer  = typename FixedImageType::ConstPointer;
  using MovingImageType         = TMovingImage;
  using MovingImagePointer      = typename MovingImageType::Pointer;
  using MovingImageConstPointer = typename MovingImageType::ConstPointer;
  using VelocityFieldType       = TField;
  using VelocityFieldPointer    = typename VelocityFieldType::Pointer;

  static constexpr unsigned int ImageDimension = FixedImageType::ImageDimension;

  using RegistrationType          = TRegistrationFilter;
  using RegistrationPointer       = typename RegistrationType::Pointer;
  using FixedImagePyramidType     = MultiResolutionPyramidImageFilter<FixedImageType, FixedImageType>;
  using FixedImagePyramidPointer  = typename FixedImagePyramidType::Pointer;
  using MovingImagePyramidType    = MultiResolutionPyramidImageFilter<MovingImageType, MovingImageType>;
  using MovingImagePyramidPointer = typename MovingImagePyramidType::Pointer;
  using FieldExpanderType         = ResampleImageFilter<VelocityFieldType, VelocityFieldType, TRealType, TRealType>;
  using FieldExpanderPointer      = typename FieldExpanderType::Pointer;
  /** The same exponential as the filter's. */
  using ExponentiatorType    = typename RegistrationType::ExponentiatorType;
  using ExponentiatorPointer = typename ExponentiatorType::Pointer;

  /** Pipeline inputs 1 and 2. */
  virtual void
  SetFixedImage(const FixedImageType * image);
  virtual void
  SetMovingImage(const MovingImageType * image);

  /** A field already on the coarsest level's grid: resampled, not smoothed, and not part
   * of the pipeline (no modification time change). */
  virtual void
  SetInitialVelocityField(VelocityFieldType * field)
  {
    m_InitialVelocityField = field;
  }

  /** A field on any grid, smoothed for the coarsest level's shrink factors and resampled
   * onto its grid: pipeline input 0. */
  virtual void
  SetArbitraryInitialVelocityField(VelocityFieldType * field)
  {
    this->SetInput(field);
  }

  itkSetObjectMacro(RegistrationFilter, RegistrationType);
  itkGetModifiableObjectMacro(RegistrationFilter, RegistrationType);

  itkSetObjectMacro(FixedImagePyramid, FixedImagePyramidType);
  itkGetModifiableObjectMacro(FixedImagePyramid, FixedImagePyramidType);

  itkSetObjectMacro(MovingImagePyramid, MovingImagePyramidType);
  itkGetModifiableObjectMacro(MovingImagePyramid, MovingImagePyramidType);

  /** Resizes the per-level iteration counts (new levels get 0) and both pyramids. */
  virtual void
  SetNumberOfLevels(unsigned int number);
  itkGetConstMacro(NumberOfLevels, unsigned int);

  /** Levels finished in the running (or last) update. */
  itkGetConstMacro(CurrentLevel, unsigned int);

  /** Reads GetNumberOfLevels() counts, coarse to fine. */
  virtual void
  SetNumberOfIterations(const unsigned int * counts);

  itkSetObjectMacro(FieldExpander, FieldExpanderType);
  itkGetModifiableObjectMacro(FieldExpander, FieldExpanderType);

  virtual const std::vector<unsigned int> &
  GetNumberOfIterations() const
  {
    return m_NumberOfIterations;
  }

  /** Ends the running level at the filter's next iteration check, and the level loop
   * after it. */
  virtual void
  StopRegistration();

  /** Gaussian smoothing of the velocity field (regularisation type 0):
   * SetStandardDeviationsWorldUnit and SetStandardDeviationsVoxelUnit. The world-unit and
   * voxel-unit forms of every family set one shared units flag. */
  itkSetStandardDeviationsInUnitsMacro(StandardDeviations, m_StandardDeviations);

  itkSetMacro(SmoothVelocityField, bool);
  itkGetConstMacro(SmoothVelocityField, bool);
  itkBooleanMacro(SmoothVelocityField);

  /** Gaussian smoothing of the update field (regularisation type 0). */
  itkSetStandardDeviationsInUnitsMacro(UpdateFieldStandardDeviations, m_UpdateFieldStandardDeviations);

  itkSetMacro(SmoothUpdateField, bool);
  itkGetConstMacro(SmoothUpdateField, bool);
  itkBooleanMacro(SmoothUpdateField);

  /** Not used by the level loop: callers feed it the output to obtain the displacement. */
  itkSetObjectMacro(Exponentiator, ExponentiatorType);
  itkGetModifiableObjectMacro(Exponentiator, ExponentiatorType);

  /** The exponentiator's result for the output, disconnected, when the last level left it
   * computed by an exponentiator of the same class and settings; null otherwise (the
   * caller then runs GetExponentiator()). Cleared at each update. */
  using DisplacementFieldType = typename ExponentiatorType::OutputImageType;
  itkGetModifiableObjectMacro(FinalDisplacementField, DisplacementFieldType);

  /** Counts the fixed and moving images present (inputs 1 and 2). */
  ProcessObject::DataObjectPointerArraySizeType
  GetNumberOfValidRequiredInputs() const override;

  // Written directly by the owner and copied into the filter's members of the same names
  // before the levels run: 0 Gaussian smoothing; the weights are the filter's type 1.
  int   m_RegularizationType{ 1 };
  float m_HarmonicWeight{ 1e-4f };
  float m_BendingWeight{ 1e-5f };

protected:
  /** The inputs need not share one grid: the initial field is resampled and the images
   * are compared by the registration filter, level by level, with its own messages. */
  void
  VerifyInputInformation() ITKv5_CONST override
  {
  }

  MultiResolutionVelocityFieldRegistrationBase();
  ~MultiResolutionVelocityFieldRegistrationBase() override = default;

  /** The members common to both drivers, up to the exponentiator. */
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  const FixedImageType *
  GetFixedImage() const;
  const MovingImageType *
  GetMovingImage() const;

  itkGetVectorMacro(StandardDeviations, const double, ImageDimension);
  itkGetVectorMacro(UpdateFieldStandardDeviations, const double, ImageDimension);
  itkGetConstMacro(UseWorldUnits, bool);

  const VelocityFieldType *
  GetInitialVelocityField() const
  {
    return m_InitialVelocityField.GetPointer();
  }

  /** The whole output is produced at once. */
  void
  EnlargeOutputRequestedRegion(DataObject * output) override;

  /** The moving image is requested whole, the fixed image over the output's requested
   * region; the derived drivers add the initial field. */
  void
  GenerateInputRequestedRegion() override;

  /** Copies the fixed image's grid onto every output. */
  void
  CopyFixedImageInformation();

  /** Checks the configuration, then runs the filter level by level, coarse to fine. */
  void
  GenerateData() override;

  /** Notes whether the fixed image is marked for release before the pipeline clears the
   * mark for the run: only the pyramid reads its voxels, so they go once it is built
   * rather than after the last level. */
  void
  CacheInputReleaseDataFlags() override;

  /** Before the first level, after the regularisation settings: hands the derived
   * driver's own settings to the filter. */
  virtual void
  ConfigureRegistrationFilter(unsigned int movingLevel);

  /** At each level, once the filter has its images and iteration count: hands it the
   * level's settings. */
  virtual void
  ConfigureLevel(unsigned int movingLevel) = 0;

  void
  SetFinalDisplacementField(DisplacementFieldType * field)
  {
    m_FinalDisplacementField = field;
  }

  /** Forms the output from the last field, already on the fixed image's grid. */
  virtual void
  GraftLastField(VelocityFieldType * field);

  /** Largest ratio, over the axes, of the full-resolution fixed image's size to the size of
   * the fixed pyramid's output at this level (at least 1). */
  double
  GetDownsamplingRatio(unsigned int level) const;

  /** True when every level has run, or on a stop request; reports the progress. */
  virtual bool
  Halt();

  /** Resamples a field with the field expander onto the grid of an image; the result is
   * disconnected from the expander. */
  VelocityFieldPointer
  ExpandField(VelocityFieldType * field, const ImageBase<ImageDimension> * grid);

  /** Copies a standard deviation triple and sets the shared units flag, each marking the
   * object modified only on a change (exact comparison). */
  void
  SetDeviations(double * stored, const double * values, bool worldUnits);

private:
  RegistrationPointer       m_RegistrationFilter;
  FixedImagePyramidPointer  m_FixedImagePyramid;
  MovingImagePyramidPointer m_MovingImagePyramid;
  FieldExpanderPointer      m_FieldExpander;
  VelocityFieldPointer      m_InitialVelocityField;

  unsigned int                            m_NumberOfLevels{ 3 };
  unsigned int                            m_CurrentLevel{ 0 };
  std::vector<unsigned int>               m_NumberOfIterations;
  bool                                    m_StopRegistrationFlag{ false };
  bool                                    m_ReleaseFixedImageData{ false };
  bool                                    m_ReleaseMovingImageData{ false };
  ExponentiatorPointer                    m_Exponentiator;
  typename DisplacementFieldType::Pointer m_FinalDisplacementField;

  double m_StandardDeviations[ImageDimension];
  double m_UpdateFieldStandardDeviations[ImageDimension];
  bool   m_UseWorldUnits{ true };
  bool   m_SmoothVelocityField{ true };
  bool   m_SmoothUpdateField{ false };
};
} // namespace itk

// Each engine instantiates this class for its own registration filter, next to its driver.

#endif
