#ifndef itkMultiResolutionLogDomainDeformableRegistration_h
#define itkMultiResolutionLogDomainDeformableRegistration_h

#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"
#include "registration/itkMultiResolutionVelocityFieldRegistrationBase.h"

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
 * each finished level. The exponentiator offered to callers is by default the fused
 * form of the library's exponential (FusedExponentialDisplacementFieldImageFilter).
 *
 * \sa LogDomainDemonsRegistrationFilter, SymmetricLogDomainDemonsRegistrationFilter
 * \sa MultiResolutionVelocityFieldRegistrationBase
 */
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
class ITK_TEMPLATE_EXPORT MultiResolutionLogDomainDeformableRegistration
  : public MultiResolutionVelocityFieldRegistrationBase<
      TFixedImage,
      TMovingImage,
      TField,
      TRealType,
      LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiResolutionLogDomainDeformableRegistration);

  using Self       = MultiResolutionLogDomainDeformableRegistration;
  using Superclass = MultiResolutionVelocityFieldRegistrationBase<
    TFixedImage,
    TMovingImage,
    TField,
    TRealType,
    LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(MultiResolutionLogDomainDeformableRegistration, MultiResolutionVelocityFieldRegistrationBase);

  // The image, field, pyramid and filter types are those of the base.
  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  using Superclass::GetFixedImage;
  using Superclass::GetMovingImage;

  /** The smoothing deviations as set, and whether they are in world units. */
  using Superclass::GetStandardDeviations;
  using Superclass::GetUpdateFieldStandardDeviations;
  using Superclass::GetUseWorldUnits;

protected:
  MultiResolutionLogDomainDeformableRegistration();
  ~MultiResolutionLogDomainDeformableRegistration() override;
  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** The initial field is requested over the output's requested region. */
  void
  GenerateInputRequestedRegion() override;
  /** The grid of input 0 when given, else the fixed image's. */
  void
  GenerateOutputInformation() override;

  /** In world units, the deviations scaled by the level's downsampling ratio. */
  void
  ConfigureLevel(unsigned int movingLevel) override;

  /** Watches the filter's last planned iteration of the last level, whose displacement
   * field is the exponential of the final velocity field. */
  void
  ConfigureRegistrationFilter(unsigned int movingLevel) override;

  /** Keeps that displacement field as the final one when it belongs to this very field
   * and an exponentiator equal to GetExponentiator() formed it. */
  void
  GraftLastField(TField * field) override;

private:
  void
  StopWatchingFilter();

  typename Superclass::DisplacementFieldType::Pointer m_LastIterationDisplacement;
  const TField *                                      m_LastIterationField{ nullptr };
  unsigned long                                       m_ObserverTag{ 0 };
  bool                                                m_Watching{ false };
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::MultiResolutionVelocityFieldRegistrationBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  double,
  itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>>;
extern template class itk::
  MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;

#endif
