/*
 * Generates the DisplacementFieldSquaring code for VectorField input and output.
 */
#include "field/itkDisplacementFieldSquaring.hxx"

template class itk::DisplacementFieldSquaring<VectorField, VectorField>;
