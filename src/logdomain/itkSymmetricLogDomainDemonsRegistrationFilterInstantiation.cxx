/*
 * Explicitly instantiates the symmetric filter for ScalarImage inputs and VectorField velocities.
 */
#include "itkSymmetricLogDomainDemonsRegistrationFilter.hxx"

template class itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
