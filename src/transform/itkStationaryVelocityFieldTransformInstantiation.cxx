/*
 * Compiles the transform's template members for double in three dimensions.
 */
#include "transform/itkStationaryVelocityFieldTransform.hxx"

template class itk::StationaryVelocityFieldTransform<double, 3>;
