/*
 * Rescales image intensities so that a robust low value maps to 0 and a robust high value to 1.
 * robustIntensityRange gathers the voxel values, all of them or those under the mask, and takes
 * percentiles of them; standardizeIntensities applies the resulting linear map to a new image. The
 * mask only decides the range, so voxels outside it are mapped too.
 */
#include "framework/zemIntensityStandardization.h"

#include "lcc/itkLCCOptimizerBuffers.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace zem
{
namespace
{
// The value at fraction q of the sorted values, interpolated between neighbours: a
// monotone affine map of the values maps the percentile the same way.
double
percentile(std::vector<double> & values, double q)
{
  // Needs a non-empty list, since size() - 1 would wrap. For 10, 20, 30, 40, 50 and q = 0.99 the
  // position is 3.96, giving 40 + 0.96 * 10 = 49.6.
  const double      position = q * static_cast<double>(values.size() - 1);
  const std::size_t below    = static_cast<std::size_t>(std::floor(position));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
  const double low = values[below];
  if (below + 1 >= values.size())
  {
    return low;
  }
  // After nth_element nothing behind the chosen element is smaller than it, so the least of the
  // tail is the next value in order, without a full sort.
  const double high = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
  return low + (position - static_cast<double>(below)) * (high - low);
}
} // namespace

IntensityRange
robustIntensityRange(const ScalarImage * image, const ScalarImage * mask)
{
  const ScalarImage::RegionType & region = image->GetLargestPossibleRegion();
  std::vector<double>             values;
  values.reserve(region.GetNumberOfPixels());
  itk::ImageRegionConstIterator<ScalarImage> it(image, region);
  if (mask)
  {
    // The mask looked up at each voxel's point, as the LCC rule looks it up: it may lie on
    // a grid of its own.
    using MaskMap                     = itk::Image<unsigned char, 3>;
    const MaskMap::Pointer insideMask = itk::LocalCriteriaOptimizerDetail::MaskOnGrid<MaskMap>(mask, image);
    itk::ImageRegionConstIterator<MaskMap> inside(insideMask, region);
    for (; !it.IsAtEnd(); ++it, ++inside)
    {
      if (inside.Get() > 0)
      {
        values.push_back(it.Get());
      }
    }
  }
  else
  {
    for (; !it.IsAtEnd(); ++it)
    {
      values.push_back(it.Get());
    }
  }
  if (values.empty())
  {
    throw std::runtime_error("The mask selects no voxel of the images: the intensities cannot be standardized.");
  }
  IntensityRange range;
  range.low                = percentile(values, 0.01);
  // Taken before the erase below, which can empty the list.
  const double largest     = *std::max_element(values.begin(), values.end());
  // The strict comparison drops a background equal to low, so many zeros do not pull the high
  // percentile down.
  const auto foregroundEnd = std::partition(values.begin(), values.end(), [&range](double v) { return v > range.low; });
  values.erase(foregroundEnd, values.end());
  range.high = values.empty() ? largest : percentile(values, 0.99);
  // A constant image of 7 gets low 7 and high 8, which spares standardizeIntensities a division by
  // zero.
  if (!(range.high > range.low))
  {
    range.high = range.low + 1.0;
  }
  return range;
}

ScalarImage::Pointer
standardizeIntensities(const ScalarImage * image, const ScalarImage * mask)
{
  const IntensityRange range  = robustIntensityRange(image, mask);
  const double         scale  = 1.0 / (range.high - range.low);
  auto                 result = ScalarImage::New();
  result->CopyInformation(image);
  result->SetRegions(image->GetLargestPossibleRegion());
  result->Allocate();
  itk::ImageRegionConstIterator<ScalarImage> in(image, image->GetLargestPossibleRegion());
  itk::ImageRegionIterator<ScalarImage>      out(result, result->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    // Not clamped: with low 100 and high 300, 350 becomes 1.25 and 50 becomes -0.25.
    out.Set((in.Get() - range.low) * scale);
  }
  return result;
}
} // namespace zem
