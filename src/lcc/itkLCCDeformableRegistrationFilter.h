#ifndef itkLCCDeformableRegistrationFilter_h
#define itkLCCDeformableRegistrationFilter_h

#include "itkDenseFiniteDifferenceImageFilter.h"
#include "itkExponentialDeformationFieldImageFilter.h"
#include "itkPDEDeformableRegistrationFunction.h"

namespace itk
{
/** \class LCCDeformableRegistrationFilter
 * \brief Base of the LCC log-domain demons filters: configuration, inputs, stop rule and
 * Gaussian smoothing of the stationary velocity field.
 *
 * Input 0 is an optional initial velocity field, input 1 the fixed image, input 2 the
 * moving image; the output is the velocity field v on the fixed grid, in world units.
 * The three standard-deviation triples (velocity field, update field, similarity window)
 * share one units flag, set by whichever world-unit or voxel-unit setter ran last.
 * Subclasses compute the update and compose it with v; this class smooths fields in
 * place, axis by axis, with a discrete Gaussian kernel (regularisation type 0 only).
 *
 * \sa SymmetricLCCzedEzadizRegistrationFilter
 * \sa ExponentialDeformationFieldImageFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
class ITK_TEMPLATE_EXPORT LCCDeformableRegistrationFilter
  : public DenseFiniteDifferenceImageFilter<TDisplacementField, TDisplacementField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LCCDeformableRegistrationFilter);

  using Self         = LCCDeformableRegistrationFilter;
  using Superclass   = DenseFiniteDifferenceImageFilter<TDisplacementField, TDisplacementField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(LCCDeformableRegistrationFilter, DenseFiniteDifferenceImageFilter);

  using FixedImageType          = TFixedImage;
  using FixedImagePointer       = typename FixedImageType::Pointer;
  using FixedImageConstPointer  = typename FixedImageType::ConstPointer;
  using MovingImageType         = TMovingImage;
  using MovingImagePointer      = typename MovingImageType::Pointer;
  using MovingImageConstPointer = typename MovingImageType::ConstPointer;
  using MaskImageType           = TFixedImage;
  using MaskImagePointer        = typename MaskImageType::Pointer;

  using DeformationFieldType    = TDisplacementField;
  using DeformationFieldPointer = typename DeformationFieldType::Pointer;
  using VelocityFieldType       = TDisplacementField;
  using VelocityFieldPointer    = typename VelocityFieldType::Pointer;

  using OutputImageType              = typename Superclass::OutputImageType;
  using TimeStepType                 = typename Superclass::TimeStepType;
  using FiniteDifferenceFunctionType = typename Superclass::FiniteDifferenceFunctionType;
  using PDEDeformableRegistrationFunctionType =
    PDEDeformableRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;

  using ExponentiatorType    = ExponentialDeformationFieldImageFilter<DeformationFieldType, DeformationFieldType>;
  using ExponentiatorPointer = typename ExponentiatorType::Pointer;

  static constexpr unsigned int ImageDimension = FixedImageType::ImageDimension;

  /** Fixed image (input 1) and moving image (input 2). The getters return null when the
   * input is missing or is not of the image type. */
  void
  SetFixedImage(const FixedImageType * image);
  const FixedImageType *
  GetFixedImage() const;
  void
  SetMovingImage(const MovingImageType * image);
  const MovingImageType *
  GetMovingImage() const;

  /** Number of the fixed and moving images present (0, 1 or 2). */
  std::vector<SmartPointer<DataObject>>::size_type
  GetNumberOfValidRequiredInputs() const override;

  /** Smooth the velocity field after each update (regularisation type 0). */
  itkSetMacro(SmoothVelocityField, bool);
  itkGetConstMacro(SmoothVelocityField, bool);
  itkBooleanMacro(SmoothVelocityField);

  /** Velocity field smoothing. The plain forms leave the units flag alone; the one-value
   * plain form is deprecated and prints a warning. */
  virtual void
  SetStandardDeviations(const double * value);
  virtual void
  SetStandardDeviations(double value);
  virtual void
  SetStandardDeviationsWorldUnit(double value);
  virtual void
  SetStandardDeviationsWorldUnit(const double * value);
  virtual void
  SetStandardDeviationsVoxelUnit(double value);
  virtual void
  SetStandardDeviationsVoxelUnit(const double * value);
  const double *
  GetStandardDeviations() const
  {
    return m_StandardDeviations;
  }

  /** Smooth the update field before it is composed (regularisation type 0). */
  itkSetMacro(SmoothUpdateField, bool);
  itkGetConstMacro(SmoothUpdateField, bool);
  itkBooleanMacro(SmoothUpdateField);

  /** Update field smoothing, with the same forms as the velocity field's. */
  virtual void
  SetUpdateFieldStandardDeviations(const double * value);
  virtual void
  SetUpdateFieldStandardDeviations(double value);
  virtual void
  SetUpdateFieldStandardDeviationsWorldUnit(double value);
  virtual void
  SetUpdateFieldStandardDeviationsWorldUnit(const double * value);
  virtual void
  SetUpdateFieldStandardDeviationsVoxelUnit(double value);
  virtual void
  SetUpdateFieldStandardDeviationsVoxelUnit(const double * value);
  const double *
  GetUpdateFieldStandardDeviations() const
  {
    return m_UpdateFieldStandardDeviations;
  }

  /** Gaussian window of the local correlation criterion, with the same forms. */
  virtual void
  SetSimilarityCriteriaStandardDeviations(const double * value);
  virtual void
  SetSimilarityCriteriaStandardDeviations(double value);
  virtual void
  SetSimilarityCriteriaStandardDeviationsWorldUnit(double value);
  virtual void
  SetSimilarityCriteriaStandardDeviationsWorldUnit(const double * value);
  virtual void
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(double value);
  virtual void
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(const double * value);

  /** The similarity window in voxels of the fixed image: the stored triple divided by the
   * fixed image's spacing in world units, or unchanged in voxel units. The result belongs
   * to this object and is overwritten by the next call. */
  const double *
  GetSimilarityCriteriaStandardDeviations() const;

  /** True when the three standard-deviation triples are in world units. */
  itkGetConstMacro(UseWorldUnits, bool);

  /** Trade-off sigma_i of the LCC update; stored without marking the filter modified. */
  virtual void
  SetSigmaI(double sigmaI)
  {
    m_SigmaI = sigmaI;
  }
  itkGetConstMacro(SigmaI, double);

  /** Ends the running update at its next Halt() check. */
  virtual void
  StopRegistration()
  {
    m_StopRegistrationFlag = true;
  }

  /** Maximum error and width of the discrete Gaussian kernel of the field smoothing. */
  itkSetMacro(MaximumError, double);
  itkGetConstMacro(MaximumError, double);
  itkSetMacro(MaximumKernelWidth, unsigned int);
  itkGetConstMacro(MaximumKernelWidth, unsigned int);

  /** Similarity metric of the last iteration; 0 in this base class. */
  virtual double
  GetMetric() const
  {
    return 0.0;
  }

  /** Smooths the output velocity field with m_StandardDeviations (type 0 and smoothing on). */
  virtual void
  SmoothVelocityField();

  /** Exponentiator of the velocity field, exp(v); the observers run it on the output. */
  itkSetObjectMacro(Exponentiator, ExponentiatorType);
  virtual ExponentiatorType *
  GetExponentiator()
  {
    return m_Exponentiator.GetPointer();
  }

  /** Smooths the update buffer with m_UpdateFieldStandardDeviations (type 0). */
  virtual void
  SmoothUpdateField();

  /** Smooths a field in place, axis by axis, with a discrete Gaussian kernel of standard
   * deviations sd (world units or voxels, after the units flag). */
  virtual void
  SmoothGivenField(DeformationFieldType * field, const double * sd);

protected:
  LCCDeformableRegistrationFilter();
  ~LCCDeformableRegistrationFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** The moving image is requested whole; the fixed image and initial field over the
   * output's requested region. */
  void
  GenerateInputRequestedRegion() override;

  /** The inputs need not share one grid: the subclasses check what they require. */
  void
  VerifyInputInformation() ITKv5_CONST override
  {
  }

  /** Output grid from the initial field when given, else from the fixed image. */
  void
  GenerateOutputInformation() override;

  /** The initial field, or zero when there is none. */
  void
  CopyInputToOutput() override;

  bool
  Halt() override;

  void
  Initialize() override;

  /** Hands the images to the difference function and prepares its iteration. */
  void
  InitializeIteration() override;

  /** Releases the scratch field of the smoothing. */
  void
  PostProcessOutput() override;

  /** Sets the three components to value when one differs; returns whether it changed. */
  static bool
  AssignTriple(double * triple, const double * value);

  /** The world-unit (true) or voxel-unit (false) form of a triple setter. */
  void
  SetTripleInUnits(double * triple, const double * value, bool worldUnits);

  /** The deprecated one-value form of a triple setter. */
  void
  SetTripleDeprecated(double * triple, double value);

  double                  m_StandardDeviations[ImageDimension];
  double                  m_UpdateFieldStandardDeviations[ImageDimension];
  double                  m_SimilarityCriteriaStandardDeviations[ImageDimension];
  double                  m_SigmaI{ 0.15 };
  bool                    m_UseWorldUnits{ true };
  bool                    m_SmoothVelocityField{ true };
  bool                    m_SmoothUpdateField{ false };
  DeformationFieldPointer m_TempField;
  double                  m_MaximumError{ 0.1 };
  unsigned int            m_MaximumKernelWidth{ 30 };
  bool                    m_StopRegistrationFlag{ false };
  ExponentiatorPointer    m_Exponentiator;
  ExponentiatorPointer    m_InverseExponentiator;
  mutable double          m_SimilarityCriteriaStandardDeviationsInVoxels[ImageDimension];

public:
  // Written directly by the multi-resolution driver before each level.
  bool             m_UseMask{ false };
  MaskImagePointer m_MaskImage;
  int              m_RegularizationType{ 1 }; // 0 Gaussian convolution, 1 harmonic plus bending energy
  float            m_HarmonicWeight{ 1e-4f };
  float            m_BendingWeight{ 1e-5f };
  bool             m_BoundaryCheck{ true };
};
} // namespace itk

#include "zemSharedTypes.h"

extern template class itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
