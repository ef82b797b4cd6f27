#ifndef zemCloseValues_h
#define zemCloseValues_h

// The one comparison of two ways of computing the same values (a kernel and the library's
// filters, the vector lanes and the one-voxel code): equal but for the roundings that a
// fused multiply-add or another order of a sum moves.
//
// Rule: a NaN matches any NaN (which NaN a sum keeps follows the operand order); an
// infinity must be matched exactly; a finite value e may be off by tolerance times the
// largest finite |e| of the whole buffer (at least 1e-300), since a rounding in a term of a
// sum moves the sum by a unit of that term, not of the sum.

#include "itkSmartPointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <vector>

namespace zemtest
{
/** A few units in the last place of the largest values, over a few steps of sums. */
constexpr double roundings = 1e-13;

inline ::testing::AssertionResult
CloseValues(const double * expected, const double * actual, std::size_t count, double tolerance = roundings)
{
  double largest = 1e-300;
  for (std::size_t i = 0; i < count; ++i)
  {
    if (std::isfinite(expected[i]))
    {
      largest = std::max(largest, std::abs(expected[i]));
    }
  }
  std::size_t far   = 0;
  std::size_t first = count;
  for (std::size_t i = 0; i < count; ++i)
  {
    const double e  = expected[i];
    const double a  = actual[i];
    const bool   ok = std::isnan(e)      ? std::isnan(a)
                      : !std::isfinite(e) ? a == e
                                          : std::abs(a - e) <= tolerance * largest;
    if (!ok)
    {
      ++far;
      first = std::min(first, i);
    }
  }
  if (far == 0)
  {
    return ::testing::AssertionSuccess();
  }
  std::ostringstream message;
  message.precision(17);
  message << far << " of " << count << " values off by more than " << tolerance << " of " << largest
          << "; the first, value " << first << ": " << actual[first] << " instead of " << expected[first];
  return ::testing::AssertionFailure() << message.str();
}

inline ::testing::AssertionResult
CloseValues(const std::vector<double> & expected, const std::vector<double> & actual, double tolerance = roundings)
{
  if (expected.size() != actual.size())
  {
    return ::testing::AssertionFailure() << actual.size() << " values instead of " << expected.size();
  }
  return CloseValues(expected.data(), actual.data(), expected.size(), tolerance);
}

/** The buffers of two images of doubles (scalar or vector pixels) over the same region. */
template<typename TImage>
::testing::AssertionResult
CloseValues(const TImage * expected, const TImage * actual, double tolerance = roundings)
{
  if (expected->GetBufferedRegion() != actual->GetBufferedRegion())
  {
    return ::testing::AssertionFailure() << "the buffered regions differ";
  }
  constexpr std::size_t components = sizeof(typename TImage::PixelType) / sizeof(double);
  return CloseValues(reinterpret_cast<const double *>(expected->GetBufferPointer()),
                     reinterpret_cast<const double *>(actual->GetBufferPointer()),
                     components * expected->GetBufferedRegion().GetNumberOfPixels(),
                     tolerance);
}

template<typename TImage>
::testing::AssertionResult
CloseValues(const itk::SmartPointer<TImage> & expected, const TImage * actual, double tolerance = roundings)
{
  return CloseValues(expected.GetPointer(), actual, tolerance);
}

template<typename TImage>
::testing::AssertionResult
CloseValues(const itk::SmartPointer<TImage> & expected,
            const itk::SmartPointer<TImage> & actual,
            double                            tolerance = roundings)
{
  return CloseValues(expected.GetPointer(), actual.GetPointer(), tolerance);
}
} // namespace zemtest

#endif
