/*
 * Compiles the boundary treatment and range functions for ScalarImage, from the definitions in the
 * included .hxx.
 */
#include "lcc/itkBoundaryLevels.hxx"

template ScalarImage::Pointer
itk::BoundarySmoothing<ScalarImage>(const ScalarImage::Pointer &, bool);
template itk::BoundaryLevels
itk::ComputeBoundaryLevels<ScalarImage>(const ScalarImage *, double, double);
template void
itk::ComputeRange<ScalarImage>(const ScalarImage *, double &, double &);

