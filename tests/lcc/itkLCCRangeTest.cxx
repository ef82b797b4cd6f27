#include "lcc/itkLCCFieldHelpers.hxx"
#include "simd/itkLineReductions.h"
#include "zemSimdTargets.h"
#include "zemTestImages.h"

#include "itkRescaleIntensityImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

// The range of an image and the smallest value above the boundary level are found a
// register of voxels at a time by the SIMD line reductions. These tests hold the range to a serial loop over the buffer
// in scan order, bit for bit: NaNs left out, and the zero a serial loop keeps (+0 or -0);
// and the smallest kept value to the library's rescaling of the image.

namespace
{
using Line = std::function<double(std::mt19937 &, std::size_t)>;

/** Kinds of values: plain, with NaNs, signed zeros among negatives and positives, only
 * zeros of both signs, infinities, only NaNs. */
std::vector<std::pair<const char *, Line>>
ValueKinds()
{
  return {
    { "plain", [](std::mt19937 & g, std::size_t) { return std::uniform_real_distribution<double>(-3, 5)(g); } },
    { "NaNs",
      [](std::mt19937 & g, std::size_t i) {
        return i % 5 == 2 ? std::numeric_limits<double>::quiet_NaN() : std::uniform_real_distribution<double>(-1, 1)(g);
      } },
    { "signed zeros",
      [](std::mt19937 & g, std::size_t i)
      {
        const double u = std::uniform_real_distribution<double>(0, 1)(g);
        return i % 3 == 0 ? (u < 0.5 ? -0.0 : 0.0) : (i % 3 == 1 ? u + 0.5 : -u - 0.5);
      } },
    { "zeros only",
      [](std::mt19937 & g, std::size_t) { return std::uniform_int_distribution<int>(0, 1)(g) ? -0.0 : 0.0; } },
    { "zeros and positives",
      [](std::mt19937 & g, std::size_t i)
      {
        return i % 4 == 0 ? std::uniform_real_distribution<double>(1, 2)(g)
                          : (std::uniform_int_distribution<int>(0, 1)(g) ? -0.0 : 0.0);
      } },
    { "zeros and negatives",
      [](std::mt19937 & g, std::size_t i)
      {
        return i % 4 == 0 ? std::uniform_real_distribution<double>(-2, -1)(g)
                          : (std::uniform_int_distribution<int>(0, 1)(g) ? -0.0 : 0.0);
      } },
    { "infinities",
      [](std::mt19937 & g, std::size_t i)
      {
        return i % 7 == 3 ? (i % 2 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity())
                          : std::uniform_real_distribution<double>(-1, 1)(g);
      } },
    { "NaNs only", [](std::mt19937 &, std::size_t) { return std::numeric_limits<double>::quiet_NaN(); } },
  };
}

bool
SameBits(double a, double b)
{
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

/** The serial loops over the whole buffer in scan order. */
void
SerialRange(const std::vector<double> & v, double & low, double & high)
{
  low  = std::numeric_limits<double>::max();
  high = -std::numeric_limits<double>::max();
  for (const double x : v)
  {
    if (x > high)
    {
      high = x;
    }
    if (x < low)
    {
      low = x;
    }
  }
}

/** The smallest value the boundary treatment keeps, from its definition: the voxels whose
 * value the library rescales onto [0, 1] to above 7 % of the range; 1e11 when there is
 * none. */
double
LibrarySmallestAbove(const ScalarImage * image)
{
  constexpr double level    = 0.07;
  auto             rescaler = itk::RescaleIntensityImageFilter<ScalarImage, ScalarImage>::New();
  rescaler->SetInput(image);
  rescaler->SetOutputMinimum(0.0);
  rescaler->SetOutputMaximum(1.0);
  rescaler->Update();
  const double *    v        = image->GetBufferPointer();
  const double *    r        = rescaler->GetOutput()->GetBufferPointer();
  double            smallest = 1e11;
  const std::size_t n        = image->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < n; ++i)
  {
    if (r[i] > level && v[i] < smallest)
    {
      smallest = v[i];
    }
  }
  return smallest;
}

ScalarImage::Pointer
ImageOf(const std::array<unsigned int, 3> & size, const std::vector<double> & values)
{
  zemtest::Grid g;
  g.size                     = size;
  ScalarImage::Pointer image = zemtest::MakeScalar(g, [](const ScalarImage::PointType &) { return 0.0; });
  std::copy(values.begin(), values.end(), image->GetBufferPointer());
  return image;
}

TEST(LCCRange, LineKernelsAgreeWithTheSerialLoopsOnEveryLength)
{
  // The serial loops over the image, in scan order.
  const auto serialRange = [](const double * p, std::size_t n, double & low, double & high)
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      high = p[i] > high ? p[i] : high;
      low  = p[i] < low ? p[i] : low;
    }
  };
  const auto serialSmallest = [](const double * p, std::size_t n, double scale, double shift, double & smallest)
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      smallest = p[i] * scale + shift > 0.07 && p[i] < smallest ? p[i] : smallest;
    }
  };
  std::mt19937 g(7);
  for (const auto & kind : ValueKinds())
  {
    for (std::size_t n = 0; n < 27; ++n)
    {
      SCOPED_TRACE(::testing::Message() << kind.first << ", " << n << " values");
      std::vector<double> v(n);
      for (std::size_t i = 0; i < n; ++i)
      {
        v[i] = kind.second(g, i);
      }
      zemtest::ForEachSimdTarget(
        [&](const std::string &)
        {
          // Starting values already inside the range, as for the second line of a piece.
          for (const double start : { 1.0, std::numeric_limits<double>::max() })
          {
            double low = start, high = -start, fastLow = start, fastHigh = -start;
            serialRange(v.data(), n, low, high);
            itk::simd::RangeOfLine(v.data(), n, fastLow, fastHigh);
            // Only a zero may be the other zero.
            EXPECT_TRUE(low == 0.0 ? fastLow == 0.0 : SameBits(low, fastLow)) << low << " " << fastLow;
            EXPECT_TRUE(high == 0.0 ? fastHigh == 0.0 : SameBits(high, fastHigh)) << high << " " << fastHigh;
            for (const double scale : { 0.25, -0.5 })
            {
              double smallest = start, fastSmallest = start;
              serialSmallest(v.data(), n, scale, 0.1, smallest);
              itk::simd::SmallestAboveOfLine(v.data(), n, scale, 0.1, fastSmallest);
              EXPECT_TRUE(smallest == 0.0 ? fastSmallest == 0.0 : SameBits(smallest, fastSmallest))
                << smallest << " " << fastSmallest;
            }
          }
        });
    }
  }
}

TEST(LCCRange, RangeAndLevelsAreThoseOfTheSerialLoops)
{
  const std::array<unsigned int, 3> sizes[] = { { 16, 16, 16 }, { 17, 19, 23 }, { 31, 16, 21 }, { 5, 7, 9 } };
  std::mt19937                      g(11);
  for (const auto & size : sizes)
  {
    for (const auto & kind : ValueKinds())
    {
      std::vector<double> v(std::size_t{ size[0] } * size[1] * size[2]);
      for (std::size_t i = 0; i < v.size(); ++i)
      {
        v[i] = kind.second(g, i);
      }
      double low = 0.0, high = 0.0;
      SerialRange(v, low, high);
      const ScalarImage::Pointer image = ImageOf(size, v);
      for (const unsigned int threads : { 1u, 2u, 3u, 8u })
      {
        SCOPED_TRACE(::testing::Message() << kind.first << ", " << size[0] << "x" << size[1] << "x" << size[2] << ", "
                                          << threads << " work units");
        const zemtest::WorkUnitScope scope(threads);
        double                       fastLow = 0.0, fastHigh = 0.0;
        itk::ComputeRange(image.GetPointer(), fastLow, fastHigh);
        if (threads == 1)
        {
          EXPECT_TRUE(SameBits(low, fastLow)) << low << " " << fastLow;
          EXPECT_TRUE(SameBits(high, fastHigh)) << high << " " << fastHigh;
        }
        else
        {
          // Work units finish in any order; between equal extremes of two units (+0 and
          // -0) either may win.
          EXPECT_TRUE(low == fastLow || (std::isnan(low) && std::isnan(fastLow))) << low << " " << fastLow;
          EXPECT_TRUE(high == fastHigh) << high << " " << fastHigh;
        }
        // The levels of the serial range, so that they do not depend on which zero won;
        // the kept values are those the library's rescaling puts above the level.
        const itk::BoundaryLevels levels   = itk::ComputeBoundaryLevels(image.GetPointer(), low, high);
        const double              expected = LibrarySmallestAbove(image);
        EXPECT_TRUE(SameBits(expected, levels.smallest)) << expected << " " << levels.smallest;
      }
    }
  }
}
} // namespace
