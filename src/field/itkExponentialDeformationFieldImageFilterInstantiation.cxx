#include "field/itkExponentialDeformationFieldImageFilter.hxx"

template class itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;
