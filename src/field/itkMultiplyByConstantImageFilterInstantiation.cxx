/*
 * Instantiates the filter for VectorField with double and float constants.
 */
#include "field/itkMultiplyByConstantImageFilter.hxx"

template class itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>;
template class itk::MultiplyByConstantImageFilter<VectorField, float, VectorField>;
