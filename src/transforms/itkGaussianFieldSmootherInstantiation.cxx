/*
 * Compiles the smoother for VectorField here, matching the header's extern template declaration.
 */
#include "itkGaussianFieldSmoother.hxx"

template class itk::GaussianFieldSmoother<VectorField>;
