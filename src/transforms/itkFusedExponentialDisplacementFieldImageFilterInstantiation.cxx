/*
 * Compiles the filter's template members here, with VectorField for both arguments.
 */
#include "itkFusedExponentialDisplacementFieldImageFilter.hxx"

template class itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
