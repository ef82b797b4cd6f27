#include "lcc/itkLCCFieldHelpers.hxx"
#include "simd/itkGaussianLanes.h"
#include "zemCloseValues.h"
#include "zemReferenceSmoothing.h"
#include "zemSimdTargets.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

// The lane kernels on every target the SIMD library compiled and this processor runs:
// against the library's own filter through the whole smoothing, and against the scalar
// target lane by lane.

namespace
{
/** A few units in the last place of the largest term of a step of the recursions, where a
 * fused multiply-add moves a rounding, as the feedback carries it on over ln samples:
 * relative to the largest value of a bundle, the sum of the magnitudes of the
 * coefficients times that of the feedback's impulse response, both passes. */
double
FewUlps(const itk::simd::GaussianCoefficients & k, itk::SizeValueType ln)
{
  const double terms = std::abs(k.N0) + std::abs(k.N1) + std::abs(k.N2) + std::abs(k.N3) + std::abs(k.D1) +
                       std::abs(k.D2) + std::abs(k.D3) + std::abs(k.D4);
  std::vector<double> h(ln + 4, 0.0); // four zeros, then the impulse response
  double              carried = 0.0;
  for (itk::SizeValueType i = 4; i < h.size(); ++i)
  {
    h[i] = (i == 4 ? 1.0 : 0.0) - (k.D1 * h[i - 1] + k.D2 * h[i - 2] + k.D3 * h[i - 3] + k.D4 * h[i - 4]);
    carried += std::abs(h[i]);
  }
  return 4 * DBL_EPSILON * terms * 2 * carried;
}

/** The scalar target of the SIMD library: what the other targets are held to. */
bool
IsScalarTarget(const std::string & name)
{
  return name == "EMU128" || name == "SCALAR";
}
} // namespace

TEST(LCCGaussianLanes, SmoothingIsTheLibrarysGaussianOnEveryShapeAndThreadCount)
{
  // Lengths below, at and above a bundle of lanes, odd ones, and a partial last bundle.
  struct Case
  {
    std::array<unsigned int, 3> size;
    std::array<double, 3>       spacing;
    std::array<double, 3>       sigma;
  };
  const Case cases[] = {
    { { { 16, 16, 16 } }, { { 1.0, 1.0, 1.0 } }, { { 3.0, 3.0, 3.0 } } },
    { { { 17, 5, 23 } }, { { 0.5, 1.3, 2.0 } }, { { 1.5, 2.0, 0.8 } } },
    { { { 4, 33, 9 } }, { { 1.0, 0.7, 1.1 } }, { { 2.5, 1.0, 4.0 } } },
    { { { 47, 19, 6 } }, { { 2.0, 1.0, 0.9 } }, { { 0.6, 3.0, 1.2 } } },
  };
  for (const Case & c : cases)
  {
    zemtest::Grid grid;
    grid.size    = c.size;
    grid.spacing = c.spacing;
    SCOPED_TRACE(::testing::Message() << c.size[0] << "x" << c.size[1] << "x" << c.size[2]);
    const auto wave = [](const ScalarImage::PointType & p)
    { return std::sin(0.7 * p[0] + 0.3 * p[1] * p[2]) + 0.01 * p[2]; };
    const auto waves = [](const VectorField::PointType & p)
    { return zemtest::Vec(std::cos(p[0] - p[1]), 3.0 * std::sin(0.2 * p[2]), p[0] * 0.1 - p[1] * p[2] * 0.01); };
    auto       image         = zemtest::MakeScalar(grid, wave);
    auto       field         = zemtest::MakeField(grid, waves);
    const auto expectedImage = zemtest::ReferenceSmoothing(image.GetPointer(), c.sigma.data());
    const auto expectedField = zemtest::ReferenceSmoothing(field.GetPointer(), c.sigma.data());
    zemtest::ForEachSimdTarget(
      [&](const std::string &)
      {
        for (const int threads : { 1, 2, 5 })
        {
          SCOPED_TRACE(threads);
          const int saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
          itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
          const auto smoothImage = itk::SmoothGivenField(image, c.sigma.data());
          const auto smoothField = itk::SmoothGivenField(field, c.sigma.data());
          itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
          EXPECT_TRUE(zemtest::CloseValues(expectedImage.GetPointer(), smoothImage.GetPointer()));
          EXPECT_TRUE(zemtest::CloseValues(expectedField.GetPointer(), smoothField.GetPointer()));
        }
      });
  }
}

TEST(LCCGaussianLanes, EveryTargetAgreesWithTheScalarTargetLaneByLane)
{
  // Runs from the shortest the filter takes (all start-up) to long ones, with rows a whole
  // bundle apart and rows apart by an odd number of doubles (no register's alignment).
  struct Case
  {
    double             sigma;
    itk::SizeValueType ln;
    itk::SizeValueType extra; // doubles between one row of the bundle and the next
  };
  const Case cases[] = { { 0.7, 4, 0 }, { 2.0, 5, 3 }, { 6.5, 16, 1 }, { 2.0, 37, 3 }, { 0.7, 64, 0 }, { 6.5, 37, 9 } };
  using itk::simd::GaussianLanes;
  constexpr unsigned int                 L = GaussianLanes;
  std::mt19937_64                        random(11);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  for (const Case & c : cases)
  {
    SCOPED_TRACE(::testing::Message() << "sigma " << c.sigma << ", " << c.ln << " samples, rows " << L + c.extra
                                      << " apart");
    auto                                 reader = itk::LCCFieldHelpersDetail::GaussianCoefficientReader<ScalarImage>::New();
    const itk::simd::GaussianCoefficients k      = reader->Read(c.sigma, 1.0);
    const itk::SizeValueType             stride = L + c.extra;
    std::vector<double>                  data(c.ln * stride);
    for (double & d : data)
    {
      d = value(random);
    }
    // Per target: the kernel through the scratch rows and the one for rows in the cache,
    // each into a separate bundle and in place (read back as a bundle).
    std::map<std::string, std::vector<std::vector<double>>> results;
    const int targets = zemtest::ForEachSimdTarget(
      [&](const std::string & name)
      {
        std::vector<double> causal(c.ln * L), anti(c.ln * L);
        for (const auto filter : { itk::simd::FilterLanes, itk::simd::FilterLanesInCache })
        {
          std::vector<double> apart(c.ln * L);
          filter(k, itk::simd::LaneRun{ data.data(), stride, apart.data(), L, causal.data(), anti.data(), c.ln });
          std::vector<double> inPlace = data;
          filter(k,
                 itk::simd::LaneRun{ inPlace.data(), stride, inPlace.data(), stride, causal.data(), anti.data(), c.ln });
          std::vector<double> inPlaceBundle(c.ln * L);
          for (itk::SizeValueType i = 0; i < c.ln; ++i)
          {
            std::copy_n(&inPlace[i * stride], L, &inPlaceBundle[i * L]);
            // The doubles between the rows are not the kernel's to write.
            for (itk::SizeValueType e = L; e < stride; ++e)
            {
              EXPECT_EQ(inPlace[i * stride + e], data[i * stride + e]);
            }
          }
          results[name].push_back(apart);
          results[name].push_back(inPlaceBundle);
        }
      });
    const auto scalar = std::find_if(results.begin(), results.end(), [](const auto & r) { return IsScalarTarget(r.first); });
    ASSERT_NE(scalar, results.end()) << "no scalar target among " << targets;
    const std::vector<double> & reference = scalar->second.front();
    for (const auto & [name, ways] : results)
    {
      SCOPED_TRACE(name);
      const double tolerance = FewUlps(k, c.ln);
      for (std::size_t w = 0; w < ways.size(); ++w)
      {
        // On one target the ways are the same operations: the same bits.
        EXPECT_EQ(ways[w], ways.front()) << "way " << w;
        EXPECT_TRUE(zemtest::CloseValues(reference, ways[w], tolerance)) << "way " << w;
      }
    }
  }
}
