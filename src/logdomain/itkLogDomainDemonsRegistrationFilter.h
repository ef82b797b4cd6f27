#ifndef itkLogDomainDemonsRegistrationFilter_h
#define itkLogDomainDemonsRegistrationFilter_h

#include "itkESMDemonsRegistrationFunction.h"
#include "logdomain/itkFusedESMDemonsRegistrationFunction.h"
#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"
#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"
#include "itkMultiplyImageFilter.h"
#include "field/itkVelocityFieldBCHCompositionFilter.h"

namespace itk
{
/** \class LogDomainDemonsRegistrationFilter
 * \brief Log-domain demons registration with a sum-of-squared-differences force.
 *
 * Each iteration computes exp(v), lets the library's ESM demons function compute the update
 * field u (world units) from the fixed image, the moving image and exp(v), and replaces v by
 * the BCH composition of v and u, so that exp(new v) approximates exp(v) o exp(u). With the
 * default 2 BCH terms the new field is v + u. The time-step scaling and the composition run
 * in place on the filter's own buffers.
 *
 * \sa SymmetricLogDomainDemonsRegistrationFilter, LogDomainDeformableRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TField>
class ITK_TEMPLATE_EXPORT LogDomainDemonsRegistrationFilter
  : public LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LogDomainDemonsRegistrationFilter);

  using Self         = LogDomainDemonsRegistrationFilter;
  using Superclass   = LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(LogDomainDemonsRegistrationFilter, LogDomainDeformableRegistrationFilter);

  using FixedImageType       = typename Superclass::FixedImageType;
  using MovingImageType      = typename Superclass::MovingImageType;
  using VelocityFieldType    = typename Superclass::VelocityFieldType;
  using DeformationFieldType = typename Superclass::DeformationFieldType;
  using TimeStepType         = typename Superclass::TimeStepType;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  using DemonsRegistrationFunctionType =
    ESMDemonsRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;
  using GradientType = typename DemonsRegistrationFunctionType::GradientEnum;
  /** The function the constructor installs: the library's ESM function on buffer pointers. */
  using FusedRegistrationFunctionType =
    FusedESMDemonsRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;

  using ScalarImageType        = Image<typename VelocityFieldType::PixelType::ValueType, ImageDimension>;
  using MultiplyByConstantType = MultiplyImageFilter<VelocityFieldType, ScalarImageType, VelocityFieldType>;
  using BCHFilterType          = VelocityFieldBCHCompositionFilter<VelocityFieldType, VelocityFieldType>;
  /** The exponential the constructor installs: the library's, in fewer passes. */
  using FusedExponentiatorType = FusedExponentialDisplacementFieldImageFilter<VelocityFieldType, DeformationFieldType>;

  /** Metric and RMS change of the demons function's last iteration. */
  double
  GetMetric() const override;
  const double &
  GetRMSChange() const override;

  /** Forwarded to the ESM demons function. */
  virtual void
  SetUseGradientType(GradientType gtype);
  virtual GradientType
  GetUseGradientType() const;
  virtual void
  SetIntensityDifferenceThreshold(double threshold);
  virtual double
  GetIntensityDifferenceThreshold() const;
  /** World units; 0 means no limit. */
  virtual void
  SetMaximumUpdateStepLength(double step);
  virtual double
  GetMaximumUpdateStepLength() const;

  /** Forwarded to the BCH composition filter (2, 3 or 4 terms). */
  virtual void
  SetNumberOfBCHApproximationTerms(unsigned int numberOfTerms);
  virtual unsigned int
  GetNumberOfBCHApproximationTerms() const;

protected:
  LogDomainDemonsRegistrationFilter();
  ~LogDomainDemonsRegistrationFilter() override = default;
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Gives the demons function exp(v), then the base initialises it with the images. */
  void
  InitializeIteration() override;

  /** v <- BCH(v, dt u), with the optional smoothing of u before and of v after. */
  void
  ApplyUpdate(const TimeStepType & dt) override;
  /** With the installed function, its updates line by line; otherwise the library's loop. */
  TimeStepType
  ThreadedCalculateChange(const typename Superclass::ThreadRegionType & regionToProcess,
                          ThreadIdType                                  threadId) override;
  /** Also frees the exponential's scratch field. */
  void
  PostProcessOutput() override;

  /** Does nothing; the library's own (const) check that the inputs share one physical
   * space is unaffected and still runs before the first iteration. */
  using Superclass::VerifyInputInformation;
  virtual void
  VerifyInputInformation()
  {
  }

  /** The difference function as an ESM demons function, or an exception. */
  DemonsRegistrationFunctionType *
  DownCastDifferenceFunctionType();
  const DemonsRegistrationFunctionType *
  DownCastDifferenceFunctionType() const;

private:
  typename MultiplyByConstantType::Pointer m_Multiplier;
  typename BCHFilterType::Pointer          m_BCHFilter;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::LogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
