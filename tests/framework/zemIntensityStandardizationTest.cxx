/*
 * Checks the robust intensity range and the standardization built on it, using a synthetic image
 * with a bright ball on a zero background. The expected percentiles are worked out here by
 * gathering voxels through a predicate on their position and sorting them all. The tests compare
 * these with the range from zem::robustIntensityRange, with and without a mask, and expect
 * standardized images to be unaffected by an offset or positive factor. A mask that selects no
 * voxel must raise an error.
 */
#include "framework/zemIntensityStandardization.h"

#include "zemTestImages.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// A texture with a background of zeros: the percentiles fall inside and outside it.
double
Texture(const ScalarImage::PointType & p)
{
  // Distance from (7.5, 7.5, 7.5). Within 6 of it z lies between 1.5 and 13.5, so the values stay
  // above 40 - 10 + 1.5 = 31.5 and never mix with the zeros outside.
  const double r = std::sqrt((p[0] - 7.5) * (p[0] - 7.5) + (p[1] - 7.5) * (p[1] - 7.5) + (p[2] - 7.5) * (p[2] - 7.5));
  return r < 6.0 ? 40.0 + 10.0 * std::sin(p[0]) * std::cos(0.7 * p[1]) + p[2] : 0.0;
}

// The value at fraction q of the sorted values, interpolated between neighbours: from a
// full sort, independently of the code's partial selection.
double
SortedPercentile(std::vector<double> values, double q)
{
  // The vector is taken by value, so sorting leaves the caller's copy in its order. It must not be
  // empty, as size() - 1 would wrap round.
  std::sort(values.begin(), values.end());
  const double      position = q * static_cast<double>(values.size() - 1);
  const std::size_t below    = static_cast<std::size_t>(std::floor(position));
  // For q = 1 or a single value there is no upper neighbour to interpolate with. Otherwise, with
  // 0, 10, 20, 30, 40 and q = 0.99, the position is 3.96 and the result 30 + 0.96 * 10 = 39.6.
  if (below + 1 >= values.size())
  {
    return values[below];
  }
  return values[below] + (position - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

// The predicate sees the physical point and not the index, so the same condition can describe a
// mask on another grid.
std::vector<double>
ValuesWhere(const ScalarImage * image, const std::function<bool(const ScalarImage::PointType &)> & keep)
{
  std::vector<double>                                 values;
  itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ScalarImage::PointType p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    if (keep(p))
    {
      values.push_back(it.Get());
    }
  }
  return values;
}
} // namespace

TEST(IntensityStandardization, RangeIsTheFirstPercentileAndThe99thOfTheForeground)
{
  const zemtest::Grid        grid;
  const ScalarImage::Pointer image = zemtest::MakeImage<ScalarImage>(grid, Texture);
  const auto                 all   = ValuesWhere(image, [](const ScalarImage::PointType &) { return true; });
  const double               low   = SortedPercentile(all, 0.01);
  std::vector<double>        above;
  // Strictly above: voxels equal to the low value, such as a background of zeros, are left out
  // before the upper percentile is taken.
  std::copy_if(all.begin(), all.end(), std::back_inserter(above), [low](double v) { return v > low; });

  const zem::IntensityRange range = zem::robustIntensityRange(image, nullptr);
  EXPECT_EQ(range.low, low);
  EXPECT_NEAR(range.high, SortedPercentile(above, 0.99), 1e-12 * range.high);
  EXPECT_GT(range.high, range.low);
}

TEST(IntensityStandardization, AnOffsetAndAPositiveFactorLeaveTheResultTheSame)
{
  const zemtest::Grid        grid;
  const ScalarImage::Pointer image     = zemtest::MakeImage<ScalarImage>(grid, Texture);
  const ScalarImage::Pointer reference = zem::standardizeIntensities(image, nullptr);
  struct Case
  {
    double factor;
    double offset;
  };
  // An offset alone, a factor alone, then both. A positive factor keeps the order of the values,
  // so the percentiles move with them: under the last case 0 becomes -17 and 50 becomes -16.
  for (const Case & c : { Case{ 1.0, 1000.0 }, Case{ 3.5, 0.0 }, Case{ 0.02, -17.0 } })
  {
    SCOPED_TRACE("factor " + std::to_string(c.factor) + ", offset " + std::to_string(c.offset));
    const ScalarImage::Pointer mapped = zemtest::MakeImage<ScalarImage>(
      grid, [&c](const ScalarImage::PointType & p) { return c.factor * Texture(p) + c.offset; });
    const ScalarImage::Pointer                 result = zem::standardizeIntensities(mapped, nullptr);
    itk::ImageRegionConstIterator<ScalarImage> a(reference, reference->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<ScalarImage> b(result, result->GetLargestPossibleRegion());
    double                                     largest = 0.0;
    for (; !a.IsAtEnd(); ++a, ++b)
    {
      largest = std::max(largest, std::abs(a.Get() - b.Get()));
    }
    // Roundings of the map and of the offset's cancellation only.
    EXPECT_LT(largest, 1e-9);
  }
}

TEST(IntensityStandardization, AMaskOnAGridOfItsOwnSelectsTheVoxelsAtItsPoints)
{
  const zemtest::Grid        grid;
  const ScalarImage::Pointer image = zemtest::MakeImage<ScalarImage>(grid, Texture);
  // The half x < 8 mm, on the image's grid and on a coarser, shifted grid over the same space.
  const auto    half    = [](const ScalarImage::PointType & p) { return p[0] < 8.0 ? 1.0 : 0.0; };
  // The coarse centres along x lie at 0.5, 2.5, 4.5 and 6.5 inside the half and from 8.5 on
  // outside it. A point at x = 7 is nearest to 6.5 and one at x = 8 to 8.5, so both masks agree
  // there.
  zemtest::Grid coarse  = grid;
  coarse.size           = { { 8, 8, 8 } };
  coarse.spacing        = { { 2.0, 2.0, 2.0 } };
  coarse.origin         = { { 0.5, 0.5, 0.5 } };
  const auto fineMask   = zemtest::MakeImage<ScalarImage>(grid, half);
  const auto coarseMask = zemtest::MakeImage<ScalarImage>(coarse, half);

  const auto   inside = ValuesWhere(image, [](const ScalarImage::PointType & p) { return p[0] < 8.0; });
  const double low    = SortedPercentile(inside, 0.01);
  for (const ScalarImage * mask : { fineMask.GetPointer(), coarseMask.GetPointer() })
  {
    SCOPED_TRACE(mask == fineMask.GetPointer() ? "mask on the image's grid" : "mask on a coarser grid");
    const zem::IntensityRange range = zem::robustIntensityRange(image, mask);
    EXPECT_EQ(range.low, low);
    const zem::IntensityRange whole = zem::robustIntensityRange(image, nullptr);
    // Without this, a function that ignored the mask could still pass the check on the low value,
    // which may be the same for the half and the whole image.
    EXPECT_NE(range.high, whole.high) << "the mask changed nothing";
  }
  EXPECT_EQ(zem::robustIntensityRange(image, fineMask).high, zem::robustIntensityRange(image, coarseMask).high);
}

TEST(IntensityStandardization, AMaskThatSelectsNothingIsRefused)
{
  const zemtest::Grid        grid;
  const ScalarImage::Pointer image = zemtest::MakeImage<ScalarImage>(grid, Texture);
  const ScalarImage::Pointer empty =
    zemtest::MakeImage<ScalarImage>(grid, [](const ScalarImage::PointType &) { return 0.0; });
  try
  {
    zem::robustIntensityRange(image, empty);
    // Reached only if nothing was thrown. FAIL records the failure and returns, so the handler
    // below does not see it; an exception of another type also fails the test.
    FAIL() << "an empty mask was accepted";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_NE(std::string(e.what()).find("selects no voxel"), std::string::npos) << e.what();
  }
}
