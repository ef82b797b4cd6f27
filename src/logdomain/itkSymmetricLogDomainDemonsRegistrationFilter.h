#ifndef itkSymmetricLogDomainDemonsRegistrationFilter_h
#define itkSymmetricLogDomainDemonsRegistrationFilter_h

#include "itkAddImageFilter.h"
#include "itkESMDemonsRegistrationFunction.h"
#include "logdomain/itkFusedESMDemonsRegistrationFunction.h"
#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"
#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"
#include "itkMultiplyImageFilter.h"

#include <type_traits>

namespace itk
{
/** \class SymmetricLogDomainDemonsRegistrationFilter
 * \brief Symmetric log-domain demons registration with a sum-of-squared-differences force.
 *
 * Two ESM demons functions run at once: the forward one registers the moving image onto the
 * fixed image at exp(v), the backward one, with the images exchanged, registers the fixed
 * image onto the moving image at exp(-v). With 2 BCH terms the update 0.5 (u_f - u_b) is
 * formed voxel by voxel and added to v; with 3 or 4 terms
 * v <- 0.5 (BCH(v, u_f) - BCH(-v, u_b)). The fixed and moving images must share one grid
 * (size, spacing and origin). Fields are in world units.
 *
 * \sa LogDomainDemonsRegistrationFilter, LogDomainDeformableRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TField>
class ITK_TEMPLATE_EXPORT SymmetricLogDomainDemonsRegistrationFilter
  : public LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SymmetricLogDomainDemonsRegistrationFilter);

  using Self         = SymmetricLogDomainDemonsRegistrationFilter;
  using Superclass   = LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(SymmetricLogDomainDemonsRegistrationFilter, LogDomainDeformableRegistrationFilter);

  using FixedImageType               = typename Superclass::FixedImageType;
  using MovingImageType              = typename Superclass::MovingImageType;
  using VelocityFieldType            = typename Superclass::VelocityFieldType;
  using VelocityFieldPointer         = typename Superclass::VelocityFieldPointer;
  using DeformationFieldType         = typename Superclass::DeformationFieldType;
  using TimeStepType                 = typename Superclass::TimeStepType;
  using FiniteDifferenceFunctionType = typename Superclass::FiniteDifferenceFunctionType;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  static_assert(std::is_same<TFixedImage, TMovingImage>::value,
                "The backward function exchanges the two images, so they must have one type");

  using DemonsRegistrationFunctionType =
    ESMDemonsRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;
  using GradientType = typename DemonsRegistrationFunctionType::GradientEnum;
  /** The functions the constructor installs: the library's ESM function on buffer pointers. */
  using FusedRegistrationFunctionType =
    FusedESMDemonsRegistrationFunction<FixedImageType, MovingImageType, DeformationFieldType>;

  using ScalarImageType        = Image<typename VelocityFieldType::PixelType::ValueType, ImageDimension>;
  using MultiplyByConstantType = MultiplyImageFilter<VelocityFieldType, ScalarImageType, VelocityFieldType>;
  using AdderType              = AddImageFilter<VelocityFieldType, VelocityFieldType, VelocityFieldType>;
  /** The exponentials the constructor installs: the library's, in fewer passes. */
  using FusedExponentiatorType = FusedExponentialDisplacementFieldImageFilter<VelocityFieldType, DeformationFieldType>;

  /** Mean of the two functions' metrics of the last iteration. */
  double
  GetMetric() const override;

  /** Applied to both functions, forward first. */
  virtual void
  SetUseGradientType(GradientType gtype);
  /** The common value of both functions; an exception when they differ. */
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

  /** Number of terms of the BCH approximation: 2 (default), 3 or 4. */
  itkSetMacro(NumberOfBCHApproximationTerms, unsigned int);
  itkGetConstMacro(NumberOfBCHApproximationTerms, unsigned int);

  /** Backward update field; allocated only with more than 2 BCH terms. */
  virtual VelocityFieldType *
  GetBackwardUpdateBuffer()
  {
    return m_BackwardUpdateBuffer;
  }

  itkGetModifiableObjectMacro(BackwardDifferenceFunction, FiniteDifferenceFunctionType);
  itkSetObjectMacro(BackwardDifferenceFunction, FiniteDifferenceFunctionType);

  /** The forward and backward functions as ESM demons functions, or an exception. */
  DemonsRegistrationFunctionType *
  GetForwardRegistrationFunctionType();
  const DemonsRegistrationFunctionType *
  GetForwardRegistrationFunctionType() const;
  DemonsRegistrationFunctionType *
  GetBackwardRegistrationFunctionType();
  const DemonsRegistrationFunctionType *
  GetBackwardRegistrationFunctionType() const;

protected:
  SymmetricLogDomainDemonsRegistrationFilter();
  ~SymmetricLogDomainDemonsRegistrationFilter() override = default;
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Checks the term count and that the images share one grid. */
  void
  Initialize() override;
  void
  AllocateUpdateBuffer() override;
  virtual void
  AllocateBackwardUpdateBuffer();
  /** Gives the forward function exp(v) and the backward function the exchanged images and
   * exp(-v), and initialises both. */
  void
  InitializeIteration() override;
  /** Both updates at every voxel of the region; returns the mean of the two time steps. */
  TimeStepType
  ThreadedCalculateChange(const typename Superclass::ThreadRegionType & regionToProcess,
                          ThreadIdType                                  threadId) override;
  void
  ApplyUpdate(const TimeStepType & dt) override;
  /** Also frees the exponentials' scratch fields. */
  void
  PostProcessOutput() override;

  /** Smooths the backward update buffer with the update field standard deviations. */
  virtual void
  SmoothBackwardUpdateField();

private:
  /** Applies a setter of the ESM function to both functions, forward first. */
  template<typename TValue>
  void
  SetOnBoth(void (DemonsRegistrationFunctionType::*setter)(TValue), TValue value);
  /** The value a getter gives for both functions; an exception when they differ. */
  template<typename TValue>
  TValue
  GetFromBoth(TValue (DemonsRegistrationFunctionType::*getter)() const) const;

  /** Scales a field in place by a constant. */
  void
  MultiplyInPlace(VelocityFieldType * field, double factor);

  typename FiniteDifferenceFunctionType::Pointer m_BackwardDifferenceFunction;
  typename MultiplyByConstantType::Pointer       m_Multiplier;
  typename AdderType::Pointer                    m_Adder;
  unsigned int                                   m_NumberOfBCHApproximationTerms{ 2 };
  VelocityFieldPointer                           m_BackwardUpdateBuffer;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
