/*
 * Provides the compiled driver and base class that the header's extern template declarations refer
 * to, hence both definition headers.
 */
#include "lcc/itkMultiResolutionLCCDeformableRegistration.hxx"
#include "registration/itkMultiResolutionVelocityFieldRegistrationBase.hxx"

template class itk::MultiResolutionVelocityFieldRegistrationBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  double,
  itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>>;
template class itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
