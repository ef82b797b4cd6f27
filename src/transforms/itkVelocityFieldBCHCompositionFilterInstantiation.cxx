/*
 * Compiles the VectorField instantiation that the header declares extern.
 */
#include "itkVelocityFieldBCHCompositionFilter.hxx"

template class itk::VelocityFieldBCHCompositionFilter<VectorField, VectorField>;
