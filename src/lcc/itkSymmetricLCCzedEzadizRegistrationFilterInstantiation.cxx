/*
 * Emits the symmetric filter's code for the types its header declares extern.
 */
#include "itkSymmetricLCCzedEzadizRegistrationFilter.hxx"

template class itk::SymmetricLCCzedEzadizRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
