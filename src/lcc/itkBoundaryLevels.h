#ifndef itkBoundaryLevels_h
#define itkBoundaryLevels_h

#include "itkSmartPointer.h"

/** \file
 * \brief The boundary treatment of the smoothed local moments: the range of an image, the
 * level at 7% of that range, and the map that lifts the voxels at or below it. */

namespace itk
{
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
itk::BoundarySmoothing<ScalarImage>(const ScalarImage::Pointer &, bool);
extern template itk::BoundaryLevels
itk::ComputeBoundaryLevels<ScalarImage>(const ScalarImage *, double, double);
extern template void
itk::ComputeRange<ScalarImage>(const ScalarImage *, double &, double &);

#endif
