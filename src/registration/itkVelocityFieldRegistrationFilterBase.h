#ifndef itkVelocityFieldRegistrationFilterBase_h
#define itkVelocityFieldRegistrationFilterBase_h

#include "itkDenseFiniteDifferenceImageFilter.h"
#include "field/itkGaussianFieldSmoother.h"
#include "itkPDEDeformableRegistrationFunction.h"
#include "field/itkStandardDeviationSetters.h"

namespace itk
{
/** \class VelocityFieldRegistrationFilterBase
 * \brief Common base of the log-domain demons filters: inputs, stop request, Gaussian
 * smoothing of the velocity and update fields, and the two exponentials.
 *
 * Input 0 is an optional initial velocity field, input 1 the fixed image, input 2 the
 * moving image; the output is the stationary velocity field v on the fixed grid, in world
 * units. The velocity-field and update-field standard deviations share one units flag
 * (world units or voxels), set by whichever world-unit or voxel-unit setter ran last.
 * Fields are smoothed in place, axis by axis, with a discrete Gaussian kernel, through
 * one scratch field kept between iterations (regularisation type 0 only). TExponentiator computes
 * exp(v), and exp(-v) in its second instance. The similarity force, the composition of
 * the update with v and the iteration count rule belong to the derived filters.
 *
 * \sa LCCDeformableRegistrationFilter, LogDomainDeformableRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
class ITK_TEMPLATE_EXPORT VelocityFieldRegistrationFilterBase : public DenseFiniteDifferenceImageFilter<TField, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VelocityFieldRegistrationFilterBase);

  using Self         = VelocityFieldRegistrationFilterBase;
  using Superclass   = DenseFiniteDifferenceImageFilter<TField, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkTypeMacro(VelocityFieldRegistrationFilterBase, DenseFiniteDifferenceImageFilter);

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
  using FiniteDifferenceFunctionType = typename Superclass::FiniteDifferenceFunctionType;
  using PDEDeformableRegistrationFunctionType =
    PDEDeformableRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;

  using ExponentiatorType    = TExponentiator;
  using ExponentiatorPointer = typename ExponentiatorType::Pointer;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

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

  /** Velocity field smoothing: SetStandardDeviations, SetStandardDeviationsWorldUnit and
   * SetStandardDeviationsVoxelUnit. The plain forms leave the units flag alone; the
   * one-value plain form is deprecated and prints a warning. */
  itkSetStandardDeviationsMacro(StandardDeviations, m_StandardDeviations);
  itkGetVectorMacro(StandardDeviations, const double, ImageDimension);

  /** Smooth the update field before it is composed (regularisation type 0). */
  itkSetMacro(SmoothUpdateField, bool);
  itkGetConstMacro(SmoothUpdateField, bool);
  itkBooleanMacro(SmoothUpdateField);

  /** Update field smoothing, with the same forms as the velocity field's. */
  itkSetStandardDeviationsMacro(UpdateFieldStandardDeviations, m_UpdateFieldStandardDeviations);
  itkGetVectorMacro(UpdateFieldStandardDeviations, const double, ImageDimension);

  /** True when the standard-deviation triples are in world units, false for voxels. */
  itkGetConstMacro(UseWorldUnits, bool);

  /** Ends the running update at its next Halt() check. */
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

  /** Exponentiator of the velocity field, exp(v). */
  itkSetObjectMacro(Exponentiator, ExponentiatorType);

  // Regularisation, written directly by the multi-resolution driver: type 0 smooths the
  // fields with the Gaussian kernels above; the weights are kept for the derived filters.
  int   m_RegularizationType{ 1 };
  float m_HarmonicWeight{ 1e-4f };
  float m_BendingWeight{ 1e-5f };

protected:
  VelocityFieldRegistrationFilterBase();
  ~VelocityFieldRegistrationFilterBase() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Lets a derived filter list its own standard deviations next to the two triples. */
  virtual void
  PrintOtherStandardDeviations(std::ostream &, Indent) const
  {
  }

  /** One PrintSelf entry: the label, then the object printed in full at indent 0, or "(null)". */
  static void
  PrintObjectOrNull(std::ostream & os, Indent indent, const char * label, const LightObject * object);

  /** One PrintSelf entry: the label, then the triple as "[a, b, c]". */
  static void
  PrintTriple(std::ostream & os, Indent indent, const char * label, const double * triple);

  /** The moving image is requested whole; the fixed image and initial field over the
   * output's requested region. */
  void
  GenerateInputRequestedRegion() override;

  /** Output grid from the initial field when given, else from the fixed image. */
  void
  GenerateOutputInformation() override;

  /** Starts from input 0 when given, otherwise from a zero field (the identity). */
  void
  CopyInputToOutput() override;

  /** A stop request, then the finite-difference rule (iterations and RMS change). */
  bool
  Halt() override;

  /** Clears the stop request; gives both exponentials and the smoothing one scratch field. */
  void
  Initialize() override;

  /** Releases the scratch field of the smoothing. */
  void
  PostProcessOutput() override;

  /** The derived filters' InitializeIteration: gives the registration function the fixed
   * and moving images; functionTypeName names the expected function in the error. */
  void
  GiveImagesToRegistrationFunction(const char * functionTypeName);

  itkGetConstMacro(StopRegistrationFlag, bool);

  /** Smooths output 0 in place with the velocity field deviations (type 0 regularisation
   * and the switch on). */
  virtual void
  SmoothVelocityField();

  /** Smooths the update buffer in place with the update field deviations (type 0
   * regularisation); callers test the switch. */
  virtual void
  SmoothUpdateField();

  /** Smooths a field in place with standard deviations sd, in the units of the flag. */
  virtual void
  SmoothGivenField(VelocityFieldType * field, const double * sd) = 0;

  /** Smooths a field in place, one Gaussian pass per axis with the given variances in
   * voxels^2, through the scratch field it shares with the exponentials. With an addend, field + addend is
   * smoothed, the sum formed inside the first pass. */
  void
  SmoothFieldWithVariances(VelocityFieldType *       field,
                           const double *            variances,
                           const VelocityFieldType * addend = nullptr);

  /** The setters of the standard deviation families: the triple is copied when a component
   * differs (exact comparison), marking the object modified; the units flag is left alone. */
  void
  SetDeviations(double * member, const double * values);

  /** The same, then the shared units flag: world units (true) or voxels (false). */
  void
  SetDeviations(double * member, const double * values, bool worldUnits);

  /** The deprecated one-value form: warns on standard output, then sets the three axes. */
  void
  SetDeprecatedDeviations(double * member, double value);

  /** The scratch field the exponentials and the smoothing share, allocated over the
   * output's buffered region, as scalars (their count in scalars): memory idle from the
   * exponentials' end to the smoothing. Null when there is no shared field. */
  typename VelocityFieldType::PixelType::ValueType *
  IdleScratchMemory(SizeValueType & scalars);

  ExponentiatorPointer m_Exponentiator;
  ExponentiatorPointer m_InverseExponentiator;

private:
  double                                                     m_StandardDeviations[ImageDimension];
  double                                                     m_UpdateFieldStandardDeviations[ImageDimension];
  bool                                                       m_UseWorldUnits{ true };
  bool                                                       m_SmoothVelocityField{ true };
  bool                                                       m_SmoothUpdateField{ false };
  typename GaussianFieldSmoother<VelocityFieldType>::Pointer m_Smoother;
  typename VelocityFieldType::Pointer                        m_SharedScratchField;
  double                                                     m_MaximumError{ 0.1 };
  unsigned int                                               m_MaximumKernelWidth{ 30 };
  bool                                                       m_StopRegistrationFlag{ false };
};
} // namespace itk

// Each engine instantiates this class for its own exponentiator, next to its filter.

#endif
