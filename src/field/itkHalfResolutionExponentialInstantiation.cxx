/*
 * Instantiates the half-resolution exponential for VectorField, matching the header's extern
 * declaration.
 */
#include "field/itkHalfResolutionExponential.hxx"

template class itk::HalfResolutionExponential<VectorField>;
