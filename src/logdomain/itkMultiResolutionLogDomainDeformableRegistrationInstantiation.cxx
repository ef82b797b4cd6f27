/*
 * Compiles the pyramid driver and its base for the types declared extern; instantiating the
 * derived class alone would not instantiate the base's members.
 */
#include "itkMultiResolutionLogDomainDeformableRegistration.hxx"
#include "itkMultiResolutionVelocityFieldRegistrationBase.hxx"

template class itk::MultiResolutionVelocityFieldRegistrationBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  double,
  itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>>;
template class itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
