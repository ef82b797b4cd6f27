/*
 * Instantiates the fixed-point inverse filter for VectorField input and output.
 */
#include "field/itkFixedPointInverseDisplacementFieldImageFilter.hxx"

template class itk::FixedPointInverseDisplacementFieldImageFilter<VectorField, VectorField>;
