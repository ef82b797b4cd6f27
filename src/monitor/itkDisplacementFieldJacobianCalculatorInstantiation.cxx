/*
 * Compiles the calculator's explicit instantiation, which its header declares extern.
 */
#include "itkDisplacementFieldJacobianCalculator.hxx"

template class itk::DisplacementFieldJacobianCalculator<VectorField, double>;
