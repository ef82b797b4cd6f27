/*
 * Compiles the voxel-wise operations for ScalarImage and VectorField. The header declares these
 * same instantiations as extern templates, so code that includes the header alone links against
 * the ones made here. Another combination of types needs its own instantiation from the .hxx
 * definitions.
 */
#include "lcc/itkVoxelWiseOperations.hxx"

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
