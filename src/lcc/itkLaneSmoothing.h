#ifndef itkLaneSmoothing_h
#define itkLaneSmoothing_h

#include "itkSmartPointer.h"

/** \file
 * \brief The separable recursive Gaussian of the LCC criterion's moments: the image
 * library's zero-order filter along each axis, run on bundles of lines at once (the lane
 * kernels of simd/itkGaussianLanes.h). The result does not depend on the number of work
 * units. */

namespace itk
{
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

} // end namespace itk

#include "field/zemSharedTypes.h"

extern template ScalarImage::Pointer
itk::SmoothGivenField<ScalarImage>(const ScalarImage::Pointer &, const double *);
extern template VectorField::Pointer
itk::SmoothGivenField<VectorField>(const VectorField::Pointer &, const double *);
extern template void
itk::SmoothGivenFieldsInPlace<ScalarImage>(ScalarImage * const *, unsigned int, const double *);
extern template void
itk::SmoothGivenFieldsInPlace<VectorField>(VectorField * const *, unsigned int, const double *);

#endif
