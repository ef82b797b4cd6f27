/*
 * Compiles the filter's template code for VectorField input and output.
 */
#include "itkExponentialDeformationFieldImageFilter.hxx"

template class itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;
