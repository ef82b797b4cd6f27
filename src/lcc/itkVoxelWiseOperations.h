#ifndef itkVoxelWiseOperations_h
#define itkVoxelWiseOperations_h

#include "itkSmartPointer.h"

/** \file
 * \brief Voxel-wise arithmetic of the LCC criterion on scalar images and vector fields.
 *
 * Each function returns a new image on the first argument's buffered region and geometry
 * and leaves its arguments untouched. The voxel loops run in parallel over the image with
 * the default number of work units of the multi-threader; the result does not depend on
 * that number.
 *
 * Operation codes: 0 addition a + b, 1 subtraction a - b, 2 multiplication a * b. A
 * second operand must be buffered over the first operand's buffered region. */

namespace itk
{
/** result(x) = a(x) op b(x). With a vector field a and a scalar image b, every component
 * of a(x) is combined with b(x). */
template<typename TImageA, typename TImageB>
typename TImageA::Pointer
Operation(const SmartPointer<TImageA> & a, const SmartPointer<TImageB> & b, int op);

/** Component i of result(x) = a_i(x) op b_i(x) for i < n; the components from n on are
 * those of a(x). n must not exceed the number of components. */
template<typename TFieldA, typename TFieldB>
typename TFieldA::Pointer
OperationV(const SmartPointer<TFieldA> & a, const SmartPointer<TFieldB> & b, int op, unsigned int n);

/** result(x) = a(x) / b(x), unchecked: a zero divisor gives an infinity or NaN there. */
template<typename TImageA, typename TImageB>
typename TImageA::Pointer
Division(const SmartPointer<TImageA> & a, const SmartPointer<TImageB> & b);

/** Component i of result(x) = v_i(x) / s(x) for i < n, unchecked; the components from n on
 * are those of v(x). */
template<typename TField, typename TScalarImage>
typename TField::Pointer
DivisionV(const SmartPointer<TField> & v, const SmartPointer<TScalarImage> & s, unsigned int n);

/** result(x) = sqrt(a(x)) where a(x) > 0, otherwise 0 (also for NaN). */
template<typename TImage>
typename TImage::Pointer
Sqrt(const SmartPointer<TImage> & a);

} // end namespace itk

#include "field/zemSharedTypes.h"

extern template ScalarImage::Pointer
itk::Operation<ScalarImage, ScalarImage>(const ScalarImage::Pointer &, const ScalarImage::Pointer &, int);
extern template VectorField::Pointer
itk::Operation<VectorField, ScalarImage>(const VectorField::Pointer &, const ScalarImage::Pointer &, int);
extern template VectorField::Pointer
itk::OperationV<VectorField, VectorField>(const VectorField::Pointer &,
                                          const VectorField::Pointer &,
                                          int,
                                          unsigned int);
extern template ScalarImage::Pointer
itk::Division<ScalarImage, ScalarImage>(const ScalarImage::Pointer &, const ScalarImage::Pointer &);
extern template VectorField::Pointer
itk::DivisionV<VectorField, ScalarImage>(const VectorField::Pointer &, const ScalarImage::Pointer &, unsigned int);
extern template ScalarImage::Pointer
itk::Sqrt<ScalarImage>(const ScalarImage::Pointer &);

#endif
