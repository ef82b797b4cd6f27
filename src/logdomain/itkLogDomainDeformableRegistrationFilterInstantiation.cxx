#include "itkLogDomainDeformableRegistrationFilter.hxx"

template class itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
