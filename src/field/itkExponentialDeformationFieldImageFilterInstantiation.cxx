/*
 * Instantiates the exponential filter; its computation comes from the base class.
 */
#include "field/itkVelocityFieldExponential.hxx"
#include "field/itkExponentialDeformationFieldImageFilter.h"

template class itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;
