#include "lcc/itkLCCFieldHelpers.hxx"
#include "zemCloseValues.h"
#include "simd/itkGaussianLanes.h"
#include "zemReferenceSmoothing.h"
#include "zemSimdTargets.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The smoothing filters every z-plane along axes 0 and 1 and then bundles of lanes along
// axis 2; rows reach the lanes through register transposes. These tests hold each piece, on
// every target of the SIMD library, to the library's filter or to the layout of the lanes.

namespace
{
/** Smooths the images make() gives, all in one call, with several numbers of work units,
 * and compares each with the library's smoothing of the same image. */
template<typename TImage, typename TMake>
void
CheckSeveralAtOnce(TMake make, const double * sigma)
{
  std::vector<typename TImage::Pointer> expected;
  for (const auto & image : make())
  {
    expected.push_back(zemtest::ReferenceSmoothing(image.GetPointer(), sigma));
  }
  for (const unsigned int threads : { 1u, 3u, 8u })
  {
    zemtest::ForEachSimdTarget(
      [&](const std::string &)
      {
        const std::vector<typename TImage::Pointer> images = make();
        SCOPED_TRACE(::testing::Message() << threads << " work units, " << images.size() << " images");
        std::vector<TImage *> pointers;
        for (const auto & image : images)
        {
          pointers.push_back(image.GetPointer());
        }
        {
          const zemtest::WorkUnitScope scope(threads);
          itk::SmoothGivenFieldsInPlace(pointers.data(), static_cast<unsigned int>(pointers.size()), sigma);
        }
        for (std::size_t i = 0; i < images.size(); ++i)
        {
          EXPECT_TRUE(zemtest::CloseValues(expected[i].GetPointer(), images[i].GetPointer())) << "image " << i;
        }
      });
  }
}

} // namespace

TEST(LCCPlaneSmoothing, SeveralImagesAtOnceGiveTheLibrarysGaussianOnEveryShape)
{
  // Axes of four voxels (the shortest the filter takes, all start-up), rows a multiple of
  // four and not, row groups of exactly one bundle of lanes, one more, and fewer, and rows
  // and slices that leave a partial last bundle.
  const auto grid = [](unsigned int n0, unsigned int n1, unsigned int n2, double s0, double s1, double s2)
  {
    zemtest::Grid g;
    g.size    = { { n0, n1, n2 } };
    g.spacing = { { s0, s1, s2 } };
    return g;
  };
  const std::pair<zemtest::Grid, std::array<double, 3>> cases[] = {
    { grid(4, 4, 4, 1.0, 1.0, 1.0), { { 1.0, 1.0, 1.0 } } },
    { grid(16, 32, 5, 1.0, 1.0, 1.0), { { 2.0, 2.0, 2.0 } } },
    { grid(21, 17, 4, 0.8, 1.2, 2.5), { { 1.5, 3.0, 0.9 } } },
    { grid(5, 33, 18, 1.0, 0.6, 1.1), { { 0.7, 1.9, 3.5 } } },
    { grid(48, 7, 9, 2.0, 1.0, 0.5), { { 4.0, 0.8, 1.3 } } },
  };
  for (const auto & [g, sigma] : cases)
  {
    SCOPED_TRACE(::testing::Message() << g.size[0] << "x" << g.size[1] << "x" << g.size[2]);
    for (const unsigned int count : { 1u, 2u, 3u })
    {
      CheckSeveralAtOnce<ScalarImage>(
        [&g, count]()
        {
          std::vector<ScalarImage::Pointer> images;
          for (unsigned int i = 0; i < count; ++i)
          {
            const double a = 0.3 + 0.4 * i;
            images.push_back(
              zemtest::MakeScalar(g,
                                  [a](const ScalarImage::PointType & p)
                                  { return std::sin(a * p[0] + 0.2 * p[1]) * std::cos(0.5 * p[2] - a) + a; }));
          }
          return images;
        },
        sigma.data());
      CheckSeveralAtOnce<VectorField>(
        [&g, count]()
        {
          std::vector<VectorField::Pointer> fields;
          for (unsigned int i = 0; i < count; ++i)
          {
            const double a = 0.3 + 0.4 * i;
            fields.push_back(zemtest::MakeField(g,
                                                [a](const VectorField::PointType & p)
                                                {
                                                  return zemtest::Vec(std::cos(a * p[0] - p[1]),
                                                                      3.0 * std::sin(0.2 * p[2] + a),
                                                                      a * p[0] * 0.1 - p[1] * p[2] * 0.01);
                                                }));
          }
          return fields;
        },
        sigma.data());
    }
  }
}

TEST(LCCPlaneSmoothing, RowGroupsReachTheLanesSampleBySampleAndBack)
{
  // A group of rows copied to its bundles must put sample i of component c of row l at
  // bundle c, place i * lanes + l, zero the lanes past the last row, and copy back every
  // sample of the rows it holds and nothing else; on every target, whether it copies
  // through register transposes or one sample at a time. Rows a multiple of four pixels
  // and not, groups of a whole bundle of rows and of fewer, a multiple of four or not.
  using itk::simd::GaussianLanes;
  using itk::simd::RowGroup;
  constexpr unsigned int L = GaussianLanes;
  struct Case
  {
    unsigned int       nc;
    itk::SizeValueType n0;
    unsigned int       rows;
  };
  std::vector<Case> cases;
  for (const unsigned int nc : { 1u, 3u })
  {
    for (const itk::SizeValueType n0 : { 4u, 5u, 7u, 16u, 23u })
    {
      for (const unsigned int rows : { L, 13u, 9u, 3u, 1u })
      {
        cases.push_back({ nc, n0, rows });
      }
    }
  }
  std::mt19937_64                        random(5);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  for (const Case & c : cases)
  {
    SCOPED_TRACE(::testing::Message() << c.nc << " components, " << c.n0 << " samples, " << c.rows << " rows");
    const itk::SizeValueType rowLen = c.nc * c.n0 + 2; // rows apart by more than their length
    std::vector<double>      original((L + 1) * rowLen);
    for (double & v : original)
    {
      v = value(random);
    }
    std::vector<double> written(c.nc * c.n0 * L);
    for (double & v : written)
    {
      v = value(random);
    }
    zemtest::ForEachSimdTarget(
      [&](const std::string &)
      {
        std::vector<double> plane = original;
        std::vector<double> bundles(c.nc * c.n0 * L, -1.0);
        const RowGroup      g{ plane.data(), rowLen, c.nc, c.n0, c.rows, bundles.data() };
        itk::simd::CopyRowGroup(g, true);
        bool laidOut = true;
        for (unsigned int k = 0; k < c.nc; ++k)
        {
          for (itk::SizeValueType i = 0; i < c.n0; ++i)
          {
            for (unsigned int l = 0; l < L; ++l)
            {
              const double expected = l < c.rows ? original[l * rowLen + i * c.nc + k] : 0.0;
              laidOut = laidOut && std::memcmp(&bundles[(k * c.n0 + i) * L + l], &expected, sizeof(double)) == 0;
            }
          }
        }
        EXPECT_TRUE(laidOut);
        EXPECT_EQ(plane, original) << "the copy into the bundles wrote the plane";

        // Back: new values in the bundles land where they were read from.
        bundles = written;
        itk::simd::CopyRowGroup(g, false);
        bool back = true;
        for (itk::SizeValueType p = 0; p < plane.size(); ++p)
        {
          const itk::SizeValueType l = p / rowLen;
          const itk::SizeValueType q = p % rowLen;
          const double             expected =
            (l < c.rows && q < c.nc * c.n0) ? written[((q % c.nc) * c.n0 + q / c.nc) * L + l] : original[p];
          back = back && std::memcmp(&plane[p], &expected, sizeof(double)) == 0;
        }
        EXPECT_TRUE(back);
      });
  }
}
