/*
 * Explicitly instantiates the command for the log-domain filter and its multi-resolution driver,
 * whose headers are included here to give the complete types.
 */
#include "monitor/itkDemonsCommandIterationUpdate.hxx"
#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"

template class itk::DemonsCommandIterationUpdate<
  itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>,
  itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>,
  double,
  3>;
