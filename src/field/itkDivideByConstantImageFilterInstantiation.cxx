/*
 * Provides the two filter instantiations that the header declares extern.
 */
#include "field/itkDivideByConstantImageFilter.hxx"

template class itk::DivideByConstantImageFilter<VectorField, double, VectorField>;
template class itk::DivideByConstantImageFilter<FloatVectorField, float, FloatVectorField>;
