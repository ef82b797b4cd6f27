#include "itkMultiResolutionLCCDeformableRegistration.hxx"

template class itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
