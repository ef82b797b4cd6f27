/*
 * Explicitly instantiates the command for the LCC filter and its multi-resolution driver, emitting
 * its member code here.
 */
#include "monitor/itkDemonsCommandIterationUpdate.hxx"

template class itk::DemonsCommandIterationUpdate<
  itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>,
  itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>,
  double,
  3>;
