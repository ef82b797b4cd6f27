/*
 * Compiles the filter template for VectorField as both input and output.
 */
#include "field/itkVelocityFieldLieBracketFilter.hxx"

template class itk::VelocityFieldLieBracketFilter<VectorField, VectorField>;
