#include "itkLCCDeformableRegistrationFilter.hxx"

template class itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
