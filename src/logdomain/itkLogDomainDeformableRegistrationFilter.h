#ifndef itkLogDomainDeformableRegistrationFilter_h
#define itkLogDomainDeformableRegistrationFilter_h

#include "itkDenseFiniteDifferenceImageFilter.h"
#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkPDEDeformableRegistrationFunction.h"

namespace itk
{
/** \class LogDomainDeformableRegistrationFilter
 * \brief Base of the sum-of-squared-differences log-domain demons filters.
 *
 * The output is the stationary velocity field v being estimated (world units); the
 * transformation is exp(v), computed on demand by scaling and squaring. This class holds the
 * inputs (0: optional initial velocity field, 1: fixed image, 2: moving image), the stop
 * rule, the Gaussian smoothing of the velocity and update fields (standard deviations in
 * world units or voxels, one flag for both triples) and the two exponential filters. The
 * demons force and the composition of the update with v belong to the derived classes.
 *
 * \sa LogDomainDemonsRegistrationFilter, SymmetricLogDomainDemonsRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TField>
class ITK_TEMPLATE_EXPORT LogDomainDeformableRegistrationFilter
  : public DenseFiniteDifferenceImageFilter<TField, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LogDomainDeformableRegistrationFilter);

  using Self         = LogDomainDeformableRegistrationFilter;
  using Superclass   = DenseFiniteDifferenceImageFilter<TField, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(LogDomainDeformableRegistrationFilter, DenseFiniteDifferenceImageFilter);

  using FixedImageType          = TFixedImage;
  using FixedImagePointer       = typename FixedImageType::Pointer;
  using FixedImageConstPointer  = typename FixedImageType::ConstPointer;
  using MovingImageType         = TMovingImage;
  using MovingImagePointer      = typename MovingImageType::Pointer;
  using MovingImageConstPointer = typename MovingImageType::ConstPointer;

  /** Velocity fields and displacement fields share one image type. */
  using VelocityFieldType       = TField;
  using VelocityFieldPointer    = typename VelocityFieldType::Pointer;
  using DeformationFieldType    = TField;
  using DeformationFieldPointer = typename DeformationFieldType::Pointer;

  using OutputImageType              = typename Superclass::OutputImageType;
  using TimeStepType                 = typename Superclass::TimeStepType;
  using UpdateBufferType             = typename Superclass::UpdateBufferType;
  using FiniteDifferenceFunctionType = typename Superclass::FiniteDifferenceFunctionType;

  using PDEDeformableRegistrationFunctionType =
    PDEDeformableRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;

  using FieldExponentiatorType    = ExponentialDisplacementFieldImageFilter<VelocityFieldType, DeformationFieldType>;
  using FieldExponentiatorPointer = typename FieldExponentiatorType::Pointer;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Inputs: 1 the fixed image, 2 the moving image, 0 the optional initial velocity field. */
  void
  SetFixedImage(const FixedImageType * ptr);
  const FixedImageType *
  GetFixedImage() const;
  void
  SetMovingImage(const MovingImageType * ptr);
  const MovingImageType *
  GetMovingImage() const;
  void
  SetInitialVelocityField(VelocityFieldType * ptr)
  {
    this->SetInput(ptr);
  }
  /** The velocity field being estimated (output 0). */
  VelocityFieldType *
  GetVelocityField()
  {
    return this->GetOutput();
  }

  /** Counts the fixed and moving images that are set. */
  std::vector<SmartPointer<DataObject>>::size_type
  GetNumberOfValidRequiredInputs() const override;

  /** Smoothing of the velocity field after each update. */
  itkSetMacro(SmoothVelocityField, bool);
  itkGetConstMacro(SmoothVelocityField, bool);
  itkBooleanMacro(SmoothVelocityField);

  /** Standard deviations of the velocity field smoothing; the units flag is left as is. */
  virtual void
  SetStandardDeviations(const double * value);
  /** Deprecated: warns on standard output, then sets the three axes to one value. */
  virtual void
  SetStandardDeviations(double value);
  /** These forms also choose world units (or voxels) for both standard deviation triples. */
  virtual void
  SetStandardDeviationsWorldUnit(double value);
  virtual void
  SetStandardDeviationsWorldUnit(const double * value);
  virtual void
  SetStandardDeviationsVoxelUnit(double value);
  virtual void
  SetStandardDeviationsVoxelUnit(const double * value);
  itkGetVectorMacro(StandardDeviations, const double, ImageDimension);

  /** Smoothing of the update field before it is applied. */
  itkSetMacro(SmoothUpdateField, bool);
  itkGetConstMacro(SmoothUpdateField, bool);
  itkBooleanMacro(SmoothUpdateField);

  virtual void
  SetUpdateFieldStandardDeviations(const double * value);
  /** Deprecated: warns on standard output, then sets the three axes to one value. */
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
  itkGetVectorMacro(UpdateFieldStandardDeviations, const double, ImageDimension);

  /** True when both standard deviation triples are in world units, false for voxels. */
  itkGetConstMacro(UseWorldUnits, bool);

  /** Ends the running update at the next Halt check. */
  virtual void
  StopRegistration()
  {
    m_StopRegistrationFlag = true;
  }

  /** Maximum truncation error and width (voxels) of the Gaussian kernels. */
  itkSetMacro(MaximumError, double);
  itkGetConstMacro(MaximumError, double);
  itkSetMacro(MaximumKernelWidth, unsigned int);
  itkGetConstMacro(MaximumKernelWidth, unsigned int);

  /** Similarity value of the last iteration; this base has no force and returns a marker value. */
  virtual double
  GetMetric() const
  {
    return 12345.6789;
  }

  itkSetObjectMacro(Exponentiator, FieldExponentiatorType);
  itkGetModifiableObjectMacro(Exponentiator, FieldExponentiatorType);

  /** exp(v) of the current velocity field, recomputed at each call. */
  DeformationFieldType *
  GetDeformationField();
  /** exp(-v) of the current velocity field, recomputed at each call. */
  DeformationFieldType *
  GetInverseDisplacementField();

  /** Regularisation: 0 Gaussian smoothing; any other value switches both smoothings off.
   * Written directly by the multi-resolution driver. The two weights are stored only. */
  int   m_RegularizationType{ 1 };
  float m_HarmonicWeight{ 1e-4f };
  float m_BendingWeight{ 1e-5f };

protected:
  LogDomainDeformableRegistrationFilter();
  ~LogDomainDeformableRegistrationFilter() override = default;
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateInputRequestedRegion() override;
  void
  GenerateOutputInformation() override;

  void
  ApplyUpdate(const TimeStepType & dt) override;
  /** Starts from input 0 when given, otherwise from a zero field (the identity). */
  void
  CopyInputToOutput() override;
  bool
  Halt() override;
  void
  Initialize() override;
  /** Gives the difference function the fixed and moving images, then initialises it. */
  void
  InitializeIteration() override;
  /** Frees the smoothing scratch field. */
  void
  PostProcessOutput() override;

  /** Smooths output 0 in place (type 0 regularisation and the switch on). */
  virtual void
  SmoothVelocityField();
  /** Smooths the update buffer in place (type 0 regularisation); callers test the switch. */
  virtual void
  SmoothUpdateField();
  /** Separable Gaussian smoothing of a field in place, through two buffers. */
  virtual void
  SmoothGivenField(VelocityFieldType * field, const double * StandardDeviations);

  /** One PrintSelf entry: the label, then the object printed in full at indent 0, or "(null)". */
  static void
  PrintObjectOrNull(std::ostream & os, Indent indent, const char * label, const LightObject * object);

private:
  void
  SetUseWorldUnits(bool value);
  /** Copies a triple into a member triple; true when a component changed (exact comparison). */
  static bool
  CopyTriple(const double * value, double * member);
  /** Sets a triple and, when the triple or the flag changes, marks the object modified. */
  void
  SetTriple(const double * value, double * member, bool useWorldUnits);

  double                    m_StandardDeviations[ImageDimension];
  double                    m_UpdateFieldStandardDeviations[ImageDimension];
  bool                      m_SmoothVelocityField{ true };
  bool                      m_SmoothUpdateField{ false };
  bool                      m_UseWorldUnits{ true };
  VelocityFieldPointer      m_TempField;
  double                    m_MaximumError{ 0.1 };
  unsigned int              m_MaximumKernelWidth{ 30 };
  bool                      m_StopRegistrationFlag{ false };
  FieldExponentiatorPointer m_Exponentiator;
  FieldExponentiatorPointer m_InverseExponentiator;
};
} // namespace itk

#include "zemSharedTypes.h"

extern template class itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
