/*
 * Compiles the voxel-wise arithmetic, smoothing and boundary functions for the scalar and vector
 * image types. Code that sees only the declarations can link to the combinations of types listed
 * here, so a combination not yet compiled needs its own instantiation.
 */
#include "lcc/itkLCCFieldHelpers.hxx"

template ScalarImage::Pointer
itk::Operation<ScalarImage, ScalarImage>(const ScalarImage::Pointer &, const ScalarImage::Pointer &, int);
template VectorField::Pointer
itk::Operation<VectorField, ScalarImage>(const VectorField::Pointer &, const ScalarImage::Pointer &, int);
template VectorField::Pointer
itk::OperationV<VectorField, VectorField>(const VectorField::Pointer &,
                                          const VectorField::Pointer &,
                                          int,
                                          unsigned int);
template ScalarImage::Pointer
itk::Division<ScalarImage, ScalarImage>(const ScalarImage::Pointer &, const ScalarImage::Pointer &);
template VectorField::Pointer
itk::DivisionV<VectorField, ScalarImage>(const VectorField::Pointer &, const ScalarImage::Pointer &, unsigned int);
template ScalarImage::Pointer
itk::Sqrt<ScalarImage>(const ScalarImage::Pointer &);
template ScalarImage::Pointer
itk::SmoothGivenField<ScalarImage>(const ScalarImage::Pointer &, const double *);
template VectorField::Pointer
itk::SmoothGivenField<VectorField>(const VectorField::Pointer &, const double *);
template ScalarImage::Pointer
itk::BoundarySmoothing<ScalarImage>(const ScalarImage::Pointer &, bool);
// The pointers in the list are const but the images are not: the results overwrite the images
// passed in, unlike the forms above that return a pointer.
template void
itk::SmoothGivenFieldsInPlace<ScalarImage>(ScalarImage * const *, unsigned int, const double *);
template void
itk::SmoothGivenFieldsInPlace<VectorField>(VectorField * const *, unsigned int, const double *);
template itk::BoundaryLevels
itk::ComputeBoundaryLevels<ScalarImage>(const ScalarImage *, double, double);
// The two references receive the range, which callers pass on to ComputeBoundaryLevels, so this
// one runs first.
template void
itk::ComputeRange<ScalarImage>(const ScalarImage *, double &, double &);
