/*
 * Compiles the log-domain demons filter for the shared image types.
 */
#include "logdomain/itkLogDomainDemonsRegistrationFilter.hxx"

template class itk::LogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
