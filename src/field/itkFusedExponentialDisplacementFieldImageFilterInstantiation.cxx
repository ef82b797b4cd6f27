#include "field/itkFusedExponentialDisplacementFieldImageFilter.hxx"

template class itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
