#ifndef itkBoundaryLevels_hxx
#define itkBoundaryLevels_hxx

#include "lcc/itkBoundaryLevels.h"
#include "lcc/itkVoxelWiseOperations.hxx"
#include "simd/itkLineReductions.h"

#include "field/itkPassPieces.h"
#include "itkImageScanlineIterator.h"
#include "itkMath.h"
#include "itkNumericTraits.h"

#include <mutex>
#include <type_traits>

namespace itk
{
namespace LCCFieldHelpersDetail
{
/** Whether a voxel may become the boundary's smallest kept value: the test of
 * simd::SmallestAboveOfLine. */
inline bool
AboveBoundary(double value, double scale, double shift)
{
  // The library's clamp onto [0, 1] would not change the comparison.
  return value * scale + shift > 0.07;
}

/** Runs line(p, n) on every line of the piece of a whole buffer, in scan order. */
template<typename TImage, typename TLine>
void
ForEachLine(const TImage * image, const typename TImage::RegionType & piece, TLine && line)
{
  const double * const buffer = image->GetBufferPointer();
  const SizeValueType  n0     = piece.GetSize(0);
  for (ImageScanlineConstIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
  {
    line(buffer + image->ComputeOffset(it.GetIndex()), n0);
  }
}

/** The first voxel of the piece, in scan order, that is a zero for which keep holds, or
 * fallback when there is none: the zero a serial loop would have kept. */
template<typename TImage, typename TKeep>
double
FirstZero(const TImage * image, const typename TImage::RegionType & piece, TKeep && keep, double fallback)
{
  for (ImageScanlineConstIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
  {
    for (; !it.IsAtEndOfLine(); ++it)
    {
      const double value = it.Get();
      if (value == 0.0 && keep(value))
      {
        return value;
      }
    }
  }
  return fallback;
}
} // end namespace LCCFieldHelpersDetail

template<typename TImage>
void
ComputeRange(const TImage * image, double & minimum, double & maximum)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType  = typename TImage::PixelType;
  using RegionType = typename TImage::RegionType;
  static_assert(std::is_same<PixelType, double>::value, "images of doubles only");
  std::mutex lock;
  PixelType  low  = NumericTraits<PixelType>::max();
  PixelType  high = NumericTraits<PixelType>::NonpositiveMin();
  ParallelizeRegion(image->GetBufferedRegion(),
                    [image, &lock, &low, &high](const RegionType & piece)
                    {
                      double     localMinimum = NumericTraits<PixelType>::max();
                      double     localMaximum = NumericTraits<PixelType>::NonpositiveMin();
                      ForEachLine(image,
                                  piece,
                                  [&](const double * p, SizeValueType n)
                                  { simd::RangeOfLine(p, n, localMinimum, localMaximum); });
                      if (localMinimum == 0.0 || localMaximum == 0.0)
                      {
                        // A zero extreme: every zero of the piece is one, and the serial
                        // loop keeps the first.
                        const double zero = FirstZero(
                          image, piece, [](double) { return true; }, 0.0);
                        localMinimum = localMinimum == 0.0 ? zero : localMinimum;
                        localMaximum = localMaximum == 0.0 ? zero : localMaximum;
                      }
                      const std::lock_guard<std::mutex> guard(lock);
                      if (localMaximum > high)
                      {
                        high = localMaximum;
                      }
                      if (localMinimum < low)
                      {
                        low = localMinimum;
                      }
                    });
  minimum = low;
  maximum = high;
}

template<typename TImage>
BoundaryLevels
ComputeBoundaryLevels(const TImage * image, double minimum, double maximum)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TImage::PixelType;
  static_assert(std::is_same<PixelType, double>::value, "images of doubles only");
  using RegionType = typename TImage::RegionType;

  // The linear map onto [0, 1] of the library's intensity rescaling, without building the
  // rescaled image.
  constexpr double outputMinimum = 0.0;
  constexpr double outputMaximum = 1.0;
  BoundaryLevels   levels;
  if (Math::NotAlmostEquals(minimum, maximum))
  {
    levels.scale = (outputMaximum - outputMinimum) / (maximum - minimum);
  }
  else if (Math::NotAlmostEquals(maximum, NumericTraits<PixelType>::ZeroValue()))
  {
    levels.scale = (outputMaximum - outputMinimum) / maximum;
  }
  levels.shift = outputMinimum - minimum * levels.scale;

  // The smallest voxel above 7% of the range. Among equal minima (+0 and -0) the first in
  // scan order wins, as in a serial loop: work units are ranked by the buffer offset of
  // their first voxel.
  std::mutex      lock;
  PixelType       smallest     = 1e11;
  OffsetValueType smallestRank = NumericTraits<OffsetValueType>::max();
  const double    scale        = levels.scale;
  const double    shift        = levels.shift;
  ParallelizeRegion(image->GetBufferedRegion(),
                    [image, scale, shift, &lock, &smallest, &smallestRank](const RegionType & piece)
                    {
                      double     localSmallest = 1e11;
                      ForEachLine(image,
                                  piece,
                                  [&](const double * p, SizeValueType n)
                                  { simd::SmallestAboveOfLine(p, n, scale, shift, localSmallest); });
                      if (localSmallest == 0.0)
                      {
                        localSmallest = FirstZero(
                          image, piece, [scale, shift](double v) { return AboveBoundary(v, scale, shift); }, 0.0);
                      }
                      const OffsetValueType             rank = image->ComputeOffset(piece.GetIndex());
                      const std::lock_guard<std::mutex> guard(lock);
                      if (localSmallest < smallest || (localSmallest == smallest && rank < smallestRank))
                      {
                        smallest     = localSmallest;
                        smallestRank = rank;
                      }
                    });
  levels.smallest = smallest;
  return levels;
}

template<typename TImage>
typename TImage::Pointer
BoundarySmoothing(const SmartPointer<TImage> & image, bool flag)
{
  using namespace LCCFieldHelpersDetail;
  if (!flag)
  {
    return image;
  }
  CheckOperands(image.GetPointer(), image.GetPointer(), "BoundarySmoothing");
  double minimum = 0.0;
  double maximum = 0.0;
  ComputeRange(image.GetPointer(), minimum, maximum);
  const BoundaryLevels     levels = ComputeBoundaryLevels(image.GetPointer(), minimum, maximum);
  typename TImage::Pointer result = NewImageLike<TImage>(image.GetPointer());
  VoxelWise(
    result.GetPointer(), image.GetPointer(), image.GetPointer(), [levels](double v, double) { return levels(v); });
  return result;
}
} // end namespace itk

#endif
