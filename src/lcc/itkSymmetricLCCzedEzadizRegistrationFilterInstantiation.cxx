/*
 * Compiles the filter's template definitions for ScalarImage inputs and a VectorField.
 */
#include "lcc/itkSymmetricLCCzedEzadizRegistrationFilter.hxx"

template class itk::SymmetricLCCzedEzadizRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
