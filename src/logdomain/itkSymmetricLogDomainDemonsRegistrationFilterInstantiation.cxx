/*
 * Explicitly instantiates the filter template for ScalarImage inputs and a VectorField.
 */
#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.hxx"

template class itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
