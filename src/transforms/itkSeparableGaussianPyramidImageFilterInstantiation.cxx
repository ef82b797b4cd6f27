/*
 * Instantiates the pyramid filter for ScalarImage input and output.
 */
#include "itkSeparableGaussianPyramidImageFilter.hxx"

template class itk::SeparableGaussianPyramidImageFilter<ScalarImage, ScalarImage>;
