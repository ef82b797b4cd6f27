/*
 * Compiles the pyramid's members for ScalarImage, matching the header's extern declaration.
 */
#include "field/itkSeparableGaussianPyramidImageFilter.hxx"

template class itk::SeparableGaussianPyramidImageFilter<ScalarImage, ScalarImage>;
