/*
 * Emits the VectorField instantiation that the header declares as extern template.
 */
#include "field/itkVelocityFieldExponential.hxx"

template class itk::VelocityFieldExponential<VectorField, VectorField>;
