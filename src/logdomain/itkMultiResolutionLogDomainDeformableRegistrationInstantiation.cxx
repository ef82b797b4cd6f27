#include "itkMultiResolutionLogDomainDeformableRegistration.hxx"

template class itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
