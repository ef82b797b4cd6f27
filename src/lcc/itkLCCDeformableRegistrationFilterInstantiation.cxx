/*
 * Compiles the base class and the LCC filter for ScalarImage and VectorField, matching the
 * header's extern template declarations.
 */
#include "lcc/itkLCCDeformableRegistrationFilter.hxx"
#include "registration/itkVelocityFieldRegistrationFilterBase.hxx"

template class itk::VelocityFieldRegistrationFilterBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>>;
template class itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
