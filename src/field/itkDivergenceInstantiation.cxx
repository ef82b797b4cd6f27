/*
 * Provides the double and float Divergence instantiations that the header declares extern.
 */
#include "field/itkDivergence.hxx"

template ScalarImage::Pointer
Divergence<VectorField, ScalarImage>(const VectorField * field);
template FloatScalarImage::Pointer
Divergence<FloatVectorField, FloatScalarImage>(const FloatVectorField * field);
