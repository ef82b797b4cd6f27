/*
 * Explicitly instantiates the command template for the log-domain filter pair, whose headers are
 * included because the template arguments name them.
 */
#include "itkDemonsCommandIterationUpdate.hxx"
#include "itkLogDomainDeformableRegistrationFilter.h"
#include "itkMultiResolutionLogDomainDeformableRegistration.h"

template class itk::DemonsCommandIterationUpdate<
  itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>,
  itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>,
  double,
  3>;
