/*
 * Instantiates the fused exponential filter for VectorField input and output.
 */
#include "field/itkVelocityFieldExponential.hxx"
#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"

template class itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
