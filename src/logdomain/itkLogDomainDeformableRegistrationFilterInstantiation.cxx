/*
 * Compiles the base and log-domain filters for the types the header declares extern; both .hxx
 * files supply the definitions.
 */
#include "logdomain/itkLogDomainDeformableRegistrationFilter.hxx"
#include "registration/itkVelocityFieldRegistrationFilterBase.hxx"

template class itk::VelocityFieldRegistrationFilterBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>>;
template class itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
