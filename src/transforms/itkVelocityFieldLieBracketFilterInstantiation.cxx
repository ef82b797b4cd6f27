/*
 * Compiles the VectorField bracket filter that its header declares extern.
 */
#include "itkVelocityFieldLieBracketFilter.hxx"

template class itk::VelocityFieldLieBracketFilter<VectorField, VectorField>;
