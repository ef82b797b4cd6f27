#ifndef itkMultiResolutionLogDomainDeformableRegistration_h
#define itkMultiResolutionLogDomainDeformableRegistration_h

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkImageToImageFilter.h"
#include "itkLogDomainDeformableRegistrationFilter.h"
#include "itkMultiResolutionPyramidImageFilter.h"
#include "itkResampleImageFilter.h"

#include <vector>

namespace itk
{
/** \class MultiResolutionLogDomainDeformableRegistration
 * \brief Runs a log-domain demons filter over an image pyramid, coarse to fine.
 *
 * Inputs: 1 the fixed image, 2 the moving image, 0 an optional initial velocity field.
 * At each level the current stationary velocity field is resampled onto the level's grid
 * and the filter is run from it; the output is the last field on the grid of the
 * full-resolution fixed image. In world units the smoothing standard deviations are
 * scaled by the level's downsampling ratio, so that measured in voxels of the level they
 * stay about the size they have at full resolution. An iteration event is raised after
 * each finished level.
 *
 * \sa LogDomainDemonsRegistrationFilter, SymmetricLogDomainDemonsRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
class ITK_TEMPLATE_EXPORT MultiResolutionLogDomainDeformableRegistration : public ImageToImageFilter<TField, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiResolutionLogDomainDeformableRegistration);

  using Self         = MultiResolutionLogDomainDeformableRegistration;
  using Superclass   = ImageToImageFilter<TField, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(MultiResolutionLogDomainDeformableRegistration, ImageToImageFilter);

  using FixedImageType          = TFixedImage;
  using FixedImagePointer       = typename FixedImageType::Pointer;
  using FixedImageConstPointer  = typename FixedImageType::ConstPointer;
  using MovingImageType         = TMovingImage;
  using MovingImagePointer      = typename MovingImageType::Pointer;
  using MovingImageConstPointer = typename MovingImageType::ConstPointer;
  using VelocityFieldType       = TField;
  using VelocityFieldPointer    = typename VelocityFieldType::Pointer;

  static constexpr unsigned int ImageDimension = FixedImageType::ImageDimension;

  using RegistrationType    = LogDomainDeformableRegistrationFilter<FixedImageType, MovingImageType, VelocityFieldType>;
  using RegistrationPointer = typename RegistrationType::Pointer;
  using FixedImagePyramidType     = MultiResolutionPyramidImageFilter<FixedImageType, FixedImageType>;
  using FixedImagePyramidPointer  = typename FixedImagePyramidType::Pointer;
  using MovingImagePyramidType    = MultiResolutionPyramidImageFilter<MovingImageType, MovingImageType>;
  using MovingImagePyramidPointer = typename MovingImagePyramidType::Pointer;
  using FieldExpanderType         = ResampleImageFilter<VelocityFieldType, VelocityFieldType, TRealType, TRealType>;
  using FieldExpanderPointer      = typename FieldExpanderType::Pointer;
  using ExponentiatorType         = ExponentialDisplacementFieldImageFilter<VelocityFieldType, VelocityFieldType>;
  using ExponentiatorPointer      = typename ExponentiatorType::Pointer;

  virtual void
  SetFixedImage(const FixedImageType * image);
  const FixedImageType *
  GetFixedImage() const;
  virtual void
  SetMovingImage(const MovingImageType * image);
  const MovingImageType *
  GetMovingImage() const;

  /** Used unchanged as the starting field (only resampled onto the first level's grid). */
  virtual void
  SetInitialVelocityField(VelocityFieldType * field)
  {
    m_InitialVelocityField = field;
  }
  /** Input 0: smoothed for the first level's shrink factors, then resampled onto its grid. */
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

  /** Also resizes the iteration counts (new levels get 0) and sets both pyramids. */
  virtual void
  SetNumberOfLevels(unsigned int number);
  itkGetConstMacro(NumberOfLevels, unsigned int);
  /** Levels finished in the running (or last) update. */
  itkGetConstMacro(CurrentLevel, unsigned int);
  /** Reads one count per level, coarse to fine. */
  virtual void
  SetNumberOfIterations(const unsigned int * counts);

  itkSetObjectMacro(FieldExpander, FieldExpanderType);
  itkGetModifiableObjectMacro(FieldExpander, FieldExpanderType);

  virtual const std::vector<unsigned int> &
  GetNumberOfIterations() const
  {
    return m_NumberOfIterations;
  }

  /** Ends the running level at the filter's next check and the level loop after it. */
  virtual void
  StopRegistration();

  /** Velocity field smoothing; these set the units of both triples. */
  virtual void
  SetStandardDeviationsWorldUnit(double value);
  virtual void
  SetStandardDeviationsWorldUnit(const double * values);
  virtual void
  SetStandardDeviationsVoxelUnit(double value);
  virtual void
  SetStandardDeviationsVoxelUnit(const double * values);

  itkSetMacro(SmoothVelocityField, bool);
  itkGetConstMacro(SmoothVelocityField, bool);
  itkBooleanMacro(SmoothVelocityField);

  /** Update field smoothing; these set the units of both triples. */
  virtual void
  SetUpdateFieldStandardDeviationsWorldUnit(double value);
  virtual void
  SetUpdateFieldStandardDeviationsWorldUnit(const double * values);
  virtual void
  SetUpdateFieldStandardDeviationsVoxelUnit(double value);
  virtual void
  SetUpdateFieldStandardDeviationsVoxelUnit(const double * values);

  itkSetMacro(SmoothUpdateField, bool);
  itkGetConstMacro(SmoothUpdateField, bool);
  itkBooleanMacro(SmoothUpdateField);

  /** Not used by the level loop; owners exponentiate the output with it. */
  itkSetObjectMacro(Exponentiator, ExponentiatorType);
  itkGetModifiableObjectMacro(Exponentiator, ExponentiatorType);

  itkGetVectorMacro(StandardDeviations, const double, ImageDimension);
  itkGetVectorMacro(UpdateFieldStandardDeviations, const double, ImageDimension);
  itkGetConstMacro(UseWorldUnits, bool);

  /** Counts the fixed and moving images that are set. */
  std::vector<SmartPointer<DataObject>>::size_type
  GetNumberOfValidRequiredInputs() const override;

  /** Copied into the filter before a run: 0 Gaussian smoothing, 1 none (the two weights are
   * passed on, not used). Written directly by the owner. */
  int   m_RegularizationType{ 1 };
  float m_HarmonicWeight{ 1e-4f };
  float m_BendingWeight{ 1e-5f };

protected:
  MultiResolutionLogDomainDeformableRegistration();
  ~MultiResolutionLogDomainDeformableRegistration() override = default;
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;
  void
  GenerateInputRequestedRegion() override;
  void
  GenerateOutputInformation() override;
  void
  EnlargeOutputRequestedRegion(DataObject * ptr) override;

  /** True when every level has run or a stop was requested; reports progress. */
  virtual bool
  Halt();

private:
  /** Resamples a field onto the grid of an image with the field expander. */
  VelocityFieldPointer
  ResampleOnto(VelocityFieldType * field, const FixedImageType * grid);
  /** Copies a triple and sets the units flag, marking modified on a change. */
  void
  SetTriple(const double * values, double * member, bool useWorldUnits);

  RegistrationPointer       m_RegistrationFilter;
  FixedImagePyramidPointer  m_FixedImagePyramid;
  MovingImagePyramidPointer m_MovingImagePyramid;
  FieldExpanderPointer      m_FieldExpander;
  VelocityFieldPointer      m_InitialVelocityField;
  unsigned int              m_NumberOfLevels{ 3 };
  unsigned int              m_CurrentLevel{ 0 };
  std::vector<unsigned int> m_NumberOfIterations;
  bool                      m_StopRegistrationFlag{ false };
  ExponentiatorPointer      m_Exponentiator;
  double                    m_StandardDeviations[ImageDimension];
  double                    m_UpdateFieldStandardDeviations[ImageDimension];
  bool                      m_UseWorldUnits{ true };
  bool                      m_SmoothVelocityField{ true };
  bool                      m_SmoothUpdateField{ false };
};
} // namespace itk

#include "zemSharedTypes.h"

extern template class itk::
  MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;

#endif
