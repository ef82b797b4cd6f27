#ifndef itkLogDomainDeformableRegistrationFilter_h
#define itkLogDomainDeformableRegistrationFilter_h

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "registration/itkVelocityFieldRegistrationFilterBase.h"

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
 * \sa VelocityFieldRegistrationFilterBase
 */
template<typename TFixedImage, typename TMovingImage, typename TField>
class ITK_TEMPLATE_EXPORT LogDomainDeformableRegistrationFilter
  : public VelocityFieldRegistrationFilterBase<TFixedImage,
                                               TMovingImage,
                                               TField,
                                               ExponentialDisplacementFieldImageFilter<TField, TField>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LogDomainDeformableRegistrationFilter);

  using Self         = LogDomainDeformableRegistrationFilter;
  using Superclass   = VelocityFieldRegistrationFilterBase<TFixedImage,
                                                         TMovingImage,
                                                         TField,
                                                         ExponentialDisplacementFieldImageFilter<TField, TField>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(LogDomainDeformableRegistrationFilter, VelocityFieldRegistrationFilterBase);

  // The image, field and function types are those of VelocityFieldRegistrationFilterBase;
  // velocity fields and displacement fields share one image type.
  using VelocityFieldType         = typename Superclass::VelocityFieldType;
  using DeformationFieldType      = typename Superclass::DeformationFieldType;
  using TimeStepType              = typename Superclass::TimeStepType;
  using FieldExponentiatorType    = typename Superclass::ExponentiatorType;
  using FieldExponentiatorPointer = typename Superclass::ExponentiatorPointer;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Input 0, the optional initial velocity field. */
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

  /** Similarity value of the last iteration; this base has no force and returns a marker value. */
  virtual double
  GetMetric() const
  {
    return 12345.6789;
  }

  itkGetModifiableObjectMacro(Exponentiator, FieldExponentiatorType);

  /** exp(v) of the current velocity field, recomputed at each call. */
  DeformationFieldType *
  GetDeformationField();
  /** exp(-v) of the current velocity field, recomputed at each call. */
  DeformationFieldType *
  GetInverseDisplacementField();

protected:
  LogDomainDeformableRegistrationFilter();
  ~LogDomainDeformableRegistrationFilter() override = default;
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  ApplyUpdate(const TimeStepType & dt) override;
  /** A stop request, then the iteration count, then the RMS change as the derived filter
   * reports it. */
  bool
  Halt() override;
  /** Gives the difference function the fixed and moving images, then initialises it. */
  void
  InitializeIteration() override;

  /** Separable Gaussian smoothing of a field in place, through the scratch field. */
  void
  SmoothGivenField(VelocityFieldType * field, const double * StandardDeviations) override;

  /** The velocity field becomes the smoothed v + update, as adding the update in place and
   * then smoothing the velocity field would make it, the addition inside the first pass. */
  void
  AddUpdateAndSmoothVelocityField(const VelocityFieldType * update);

private:
  /** Variances in voxels^2 of the standard deviations, in the units of the flag. */
  void
  ComputeVariances(const VelocityFieldType * field, const double * StandardDeviations, double * variances) const;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::VelocityFieldRegistrationFilterBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>>;
extern template class itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
