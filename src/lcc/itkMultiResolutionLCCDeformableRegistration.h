#ifndef itkMultiResolutionLCCDeformableRegistration_h
#define itkMultiResolutionLCCDeformableRegistration_h

#include "itkExponentialDeformationFieldImageFilter.h"
#include "itkImageToImageFilter.h"
#include "itkLCCDeformableRegistrationFilter.h"
#include "itkMultiResolutionPyramidImageFilter.h"
#include "itkResampleImageFilter.h"
#include "itkShrinkImageFilter.h"

#include <vector>

namespace itk
{
/** \class MultiResolutionLCCDeformableRegistration
 * \brief Runs an LCC log-domain demons filter over an image pyramid, coarse to fine.
 *
 * Inputs: 0 an optional arbitrary initial velocity field, 1 the fixed image, 2 the moving
 * image. The velocity field is carried from level to level by the field expander; an
 * optional mask is shrunk to each level and handed to the filter. In world units the
 * similarity window is widened by each level's downsampling ratio, so that in voxels of
 * the level it keeps its full-resolution size; the field smoothing deviations are passed
 * unchanged. The filter estimates the half-way field of the symmetric scheme, so the
 * output, on the grid of the full-resolution fixed image, is twice the last level's field.
 * One iteration event is raised per finished level, with GetCurrentLevel() already
 * counting it.
 *
 * \sa LCCDeformableRegistrationFilter
 * \sa SymmetricLCCzedEzadizRegistrationFilter
 * \sa MultiResolutionPyramidImageFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType = double>
class ITK_TEMPLATE_EXPORT MultiResolutionLCCDeformableRegistration : public ImageToImageFilter<TField, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiResolutionLCCDeformableRegistration);

  using Self         = MultiResolutionLCCDeformableRegistration;
  using Superclass   = ImageToImageFilter<TField, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(MultiResolutionLCCDeformableRegistration, ImageToImageFilter);

  using FixedImageType          = TFixedImage;
  using FixedImagePointer       = typename FixedImageType::Pointer;
  using FixedImageConstPointer  = typename FixedImageType::ConstPointer;
  using MovingImageType         = TMovingImage;
  using MovingImagePointer      = typename MovingImageType::Pointer;
  using MovingImageConstPointer = typename MovingImageType::ConstPointer;
  using VelocityFieldType       = TField;
  using VelocityFieldPointer    = typename VelocityFieldType::Pointer;
  using MaskImageType           = FixedImageType;
  using MaskImagePointer        = typename MaskImageType::Pointer;

  static constexpr unsigned int ImageDimension = FixedImageType::ImageDimension;

  using RegistrationType          = LCCDeformableRegistrationFilter<FixedImageType, MovingImageType, VelocityFieldType>;
  using RegistrationPointer       = typename RegistrationType::Pointer;
  using FixedImagePyramidType     = MultiResolutionPyramidImageFilter<FixedImageType, FixedImageType>;
  using FixedImagePyramidPointer  = typename FixedImagePyramidType::Pointer;
  using MovingImagePyramidType    = MultiResolutionPyramidImageFilter<MovingImageType, MovingImageType>;
  using MovingImagePyramidPointer = typename MovingImagePyramidType::Pointer;
  using FieldExpanderType         = ResampleImageFilter<VelocityFieldType, VelocityFieldType, TRealType, TRealType>;
  using FieldExpanderPointer      = typename FieldExpanderType::Pointer;
  using MaskShrinkerType          = ShrinkImageFilter<MaskImageType, MaskImageType>;
  using ExponentiatorType         = ExponentialDeformationFieldImageFilter<VelocityFieldType, VelocityFieldType>;
  using ExponentiatorPointer      = typename ExponentiatorType::Pointer;

  /** Pipeline inputs 1 and 2. */
  virtual void
  SetFixedImage(const FixedImageType * image);
  virtual void
  SetMovingImage(const MovingImageType * image);

  /** Full-resolution mask; whether it is used is decided by m_UseMask. */
  virtual void
  SetMaskImage(const MaskImageType * mask);

  /** A field already on the coarsest level's grid: resampled, not smoothed, and not part
   * of the pipeline (no modification time change). */
  virtual void
  SetInitialVelocityField(VelocityFieldType * field)
  {
    m_InitialVelocityField = field;
  }

  /** A field on any grid, smoothed to the coarsest level and resampled: pipeline input 0. */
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

  /** Levels finished so far in the running update. */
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

  /** Ends the running level at the filter's next iteration check, and the run after it. */
  virtual void
  StopRegistration();

  /** Gaussian smoothing of the velocity field (regularisation type 0). The world-unit and
   * voxel-unit forms of all three families set one shared units flag. */
  virtual void
  SetStandardDeviationsWorldUnit(double value);
  virtual void
  SetStandardDeviationsWorldUnit(const double * values);
  virtual void
  SetStandardDeviationsVoxelUnit(double value);
  virtual void
  SetStandardDeviationsVoxelUnit(const double * values);

  virtual void
  SetSmoothVelocityField(bool flag);
  itkGetConstMacro(SmoothVelocityField, bool);
  virtual void
  SmoothVelocityFieldOn()
  {
    this->SetSmoothVelocityField(true);
  }
  virtual void
  SmoothVelocityFieldOff()
  {
    this->SetSmoothVelocityField(false);
  }

  /** Gaussian smoothing of the update field (regularisation type 0). */
  virtual void
  SetUpdateFieldStandardDeviationsWorldUnit(double value);
  virtual void
  SetUpdateFieldStandardDeviationsWorldUnit(const double * values);
  virtual void
  SetUpdateFieldStandardDeviationsVoxelUnit(double value);
  virtual void
  SetUpdateFieldStandardDeviationsVoxelUnit(const double * values);

  /** Gaussian window of the local correlation criterion. */
  virtual void
  SetSimilarityCriteriaStandardDeviationsWorldUnit(double value);
  virtual void
  SetSimilarityCriteriaStandardDeviationsWorldUnit(const double * values);
  virtual void
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(double value);
  virtual void
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(const double * values);

  /** Trade-off parameter sigma_i of the LCC update; does not mark the object modified. */
  virtual void
  SetSigmaI(double sigmaI)
  {
    m_SigmaI = sigmaI;
  }

  virtual void
  SetSmoothUpdateField(bool flag);
  itkGetConstMacro(SmoothUpdateField, bool);
  virtual void
  SmoothUpdateFieldOn()
  {
    this->SetSmoothUpdateField(true);
  }
  virtual void
  SmoothUpdateFieldOff()
  {
    this->SetSmoothUpdateField(false);
  }

  /** Not used by the level loop: callers feed it the output to obtain the displacement. */
  itkSetObjectMacro(Exponentiator, ExponentiatorType);
  itkGetModifiableObjectMacro(Exponentiator, ExponentiatorType);

  /** True once every level has run, or on a stop request; reports the progress. */
  virtual bool
  Halt();

  // Written directly by the registration method and copied into the filter's members of
  // the same names before the levels run.
  int   m_RegularizationType{ 1 }; // 0 Gaussian smoothing, 1 harmonic plus bending energy
  float m_HarmonicWeight{ 1e-4f };
  float m_BendingWeight{ 1e-5f };
  bool  m_UseMask{ false };
  bool  m_BoundaryCheck{ true };

protected:
  MultiResolutionLCCDeformableRegistration();
  ~MultiResolutionLCCDeformableRegistration() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Counts the fixed and moving images present (inputs 1 and 2). */
  ProcessObject::DataObjectPointerArraySizeType
  GetNumberOfValidRequiredInputs() const override;

  void
  EnlargeOutputRequestedRegion(DataObject * output) override;

  void
  GenerateInputRequestedRegion() override;

  void
  GenerateOutputInformation() override;

  void
  GenerateData() override;

  /** Missing images are reported with this class's own message, before the pipeline's
   * generic one. */
  void
  VerifyPreconditions() ITKv5_CONST override;

  /** The inputs need not share one grid: the initial field is resampled and the images
   * are compared by the filter, level by level. */
  void
  VerifyInputInformation() ITKv5_CONST override
  {
  }

private:
  const FixedImageType *
  GetFixedImage() const;
  const MovingImageType *
  GetMovingImage() const;

  /** Resamples a field with the field expander onto the grid of an image; the result is
   * disconnected from the expander. */
  VelocityFieldPointer
  ExpandField(VelocityFieldType * field, const ImageBase<ImageDimension> * grid);

  /** Shrinks the mask to a moving pyramid level and hands it to the filter, or tells the
   * filter that there is no mask. */
  void
  PrepareMask(unsigned int movingLevel);

  /** Copies a standard deviation triple and sets the shared units flag, each marking the
   * object modified only on a change. */
  void
  SetDeviations(double * stored, const double * values, bool worldUnits);

  RegistrationPointer       m_RegistrationFilter;
  FixedImagePyramidPointer  m_FixedImagePyramid;
  MovingImagePyramidPointer m_MovingImagePyramid;
  FieldExpanderPointer      m_FieldExpander;
  VelocityFieldPointer      m_InitialVelocityField;

  typename MaskShrinkerType::Pointer m_MaskShrinker;

  unsigned int              m_NumberOfLevels{ 3 };
  unsigned int              m_CurrentLevel{ 0 };
  std::vector<unsigned int> m_NumberOfIterations;
  bool                      m_StopRegistrationFlag{ false };
  ExponentiatorPointer      m_Exponentiator;

  double m_StandardDeviations[ImageDimension];
  double m_UpdateFieldStandardDeviations[ImageDimension];
  double m_SimilarityCriteriaStandardDeviations[ImageDimension];
  double m_SigmaI{ 0.15 };
  bool   m_UseWorldUnits{ true };
  bool   m_SmoothVelocityField{ true };
  bool   m_SmoothUpdateField{ false };

  typename MaskImageType::ConstPointer m_MaskImage;
};
} // namespace itk

#include "zemSharedTypes.h"

extern template class itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;

#endif
