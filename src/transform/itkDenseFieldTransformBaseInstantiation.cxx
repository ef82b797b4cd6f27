/*
 * Compiles the three-dimensional double version that the header declares extern.
 */
#include "transform/itkDenseFieldTransformBase.hxx"

template class itk::DenseFieldTransformBase<double, 3>;
