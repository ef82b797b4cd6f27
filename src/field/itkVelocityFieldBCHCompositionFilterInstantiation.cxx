/*
 * Compiles the composition filter for VectorField as input and output.
 */
#include "field/itkVelocityFieldBCHCompositionFilter.hxx"

template class itk::VelocityFieldBCHCompositionFilter<VectorField, VectorField>;
