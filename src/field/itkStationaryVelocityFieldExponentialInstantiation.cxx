/*
 * Compiles the exponential for VectorField, using the base class's included definitions.
 */
#include "field/itkVelocityFieldExponential.hxx"
#include "field/itkStationaryVelocityFieldExponential.h"

template class itk::StationaryVelocityFieldExponential<VectorField, VectorField>;
