/*
 * Instantiates the negation filter with VectorField as input and output.
 */
#include "field/itkOppositeImageFilter.hxx"

template class itk::OppositeImageFilter<VectorField, VectorField>;
