/*
 * Compiles the ESM demons function for scalar images and vector fields.
 */
#include "logdomain/itkFusedESMDemonsRegistrationFunction.hxx"

template class itk::FusedESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
