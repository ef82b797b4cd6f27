/*
 * Emits the one compiled copy of the smoothing templates for scalar images and vector fields,
 * which the header's extern template declarations rely on.
 */
#include "lcc/itkLaneSmoothing.hxx"

template ScalarImage::Pointer
itk::SmoothGivenField<ScalarImage>(const ScalarImage::Pointer &, const double *);
template VectorField::Pointer
itk::SmoothGivenField<VectorField>(const VectorField::Pointer &, const double *);
// SmoothGivenField runs this too, on a copy of its input, when the lane engine applies.
template void
itk::SmoothGivenFieldsInPlace<ScalarImage>(ScalarImage * const *, unsigned int, const double *);
template void
itk::SmoothGivenFieldsInPlace<VectorField>(VectorField * const *, unsigned int, const double *);
