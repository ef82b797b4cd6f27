/*
 * Instantiates the smoother for VectorField from the template definitions included here.
 */
#include "field/itkGaussianFieldSmoother.hxx"

template class itk::GaussianFieldSmoother<VectorField>;
