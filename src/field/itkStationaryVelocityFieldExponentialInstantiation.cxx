#include "field/itkStationaryVelocityFieldExponential.hxx"

template class itk::StationaryVelocityFieldExponential<VectorField, VectorField>;
