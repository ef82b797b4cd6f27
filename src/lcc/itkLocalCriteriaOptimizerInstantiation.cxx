/*
 * Compiles LocalCriteriaOptimizer for scalar images and a vector field.
 */
#include "lcc/itkLocalCriteriaOptimizer.hxx"

template class itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;
