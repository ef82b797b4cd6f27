#ifndef itkLCCFieldHelpers_h
#define itkLCCFieldHelpers_h

#include "itkSmartPointer.h"

/** \file
 * \brief Whole-image arithmetic of the LCC criterion.
 *
 * Voxel-wise arithmetic on scalar images and vector fields, a square root, a separable
 * Gaussian smoothing and the boundary treatment of the smoothed local moments. Each
 * function returns a new image on the first argument's buffered region and geometry and
 * leaves its arguments untouched (BoundarySmoothing with the flag off returns its
 * argument). The voxel loops run in parallel over the image with the default number of
 * work units of the multi-threader; the result does not depend on that number.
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

/** Recursive Gaussian smoothing (order zero) along axes 0, 1 and 2 in turn, axis d with
 * standard deviation sigma[d] in world units. Vector fields are smoothed component-wise. */
template<typename TImage>
typename TImage::Pointer
SmoothGivenField(const SmartPointer<TImage> & image, const double * sigma);

/** Smooths count images in place, each as SmoothGivenField would (the same values, bit
 * for bit), several lines at a time and the images of one call together. All images must
 * share one buffered region and spacing. */
template<typename TImage>
void
SmoothGivenFieldsInPlace(TImage * const * images, unsigned int count, const double * sigma);

/** The boundary treatment of one image as a map of its values: v stays where
 * v * scale + shift > 0.07 and v is not zero; every other value becomes smallest. */
struct BoundaryLevels
{
  double scale{ 0.0 };
  double shift{ 0.0 };
  double smallest{ 1e11 };

  double
  operator()(double v) const
  {
    return (v * scale + shift > 0.07 && v != 0.0) ? v : smallest;
  }
};

/** The levels of BoundarySmoothing for an image whose smallest and largest values
 * (NaNs left out) are given: one pass over the image finds the smallest kept value. */
template<typename TImage>
BoundaryLevels
ComputeBoundaryLevels(const TImage * image, double minimum, double maximum);

/** Smallest and largest value of the image's buffer, NaNs left out (the largest double
 * and the most negative one when there is no other value). */
template<typename TImage>
void
ComputeRange(const TImage * image, double & minimum, double & maximum);

/** With flag off, returns image itself. Otherwise a new image in which every voxel at or
 * below 7% of the image's intensity range, and every exact zero, takes the smallest value
 * found above that level, or 1e11 when there is none: smoothed moments of a zero
 * background then give neither zero denominators nor spurious correlation. */
template<typename TImage>
typename TImage::Pointer
BoundarySmoothing(const SmartPointer<TImage> & image, bool flag);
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
extern template ScalarImage::Pointer
itk::SmoothGivenField<ScalarImage>(const ScalarImage::Pointer &, const double *);
extern template VectorField::Pointer
itk::SmoothGivenField<VectorField>(const VectorField::Pointer &, const double *);
extern template ScalarImage::Pointer
itk::BoundarySmoothing<ScalarImage>(const ScalarImage::Pointer &, bool);
extern template void
itk::SmoothGivenFieldsInPlace<ScalarImage>(ScalarImage * const *, unsigned int, const double *);
extern template void
itk::SmoothGivenFieldsInPlace<VectorField>(VectorField * const *, unsigned int, const double *);
extern template itk::BoundaryLevels
itk::ComputeBoundaryLevels<ScalarImage>(const ScalarImage *, double, double);
extern template void
itk::ComputeRange<ScalarImage>(const ScalarImage *, double &, double &);

#endif
