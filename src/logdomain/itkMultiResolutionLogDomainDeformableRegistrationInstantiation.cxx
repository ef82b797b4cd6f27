/*
 * Compiles the log-domain pyramid driver and its base class for the shared image types; the
 * driver's header declares both instantiations extern.
 */
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.hxx"
#include "registration/itkMultiResolutionVelocityFieldRegistrationBase.hxx"

template class itk::MultiResolutionVelocityFieldRegistrationBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  double,
  itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>>;
template class itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
