#include "monitor/itkDisplacementFieldJacobianCalculator.hxx"

template class itk::DisplacementFieldJacobianCalculator<VectorField, double>;
