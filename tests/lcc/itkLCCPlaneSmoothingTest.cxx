#include "lcc/itkLCCFieldHelpers.hxx"
#include "zemCloseValues.h"
#include "zemReferenceSmoothing.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

// The smoothing filters every z-plane along axes 0 and 1 and then bundles of lanes along
// axis 2; rows reach the lanes through register transposes. These tests hold each piece to
// the library's filter or to the one-sample-at-a-time code, bit for bit.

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
  }
}

#ifdef ITK_AVX2_DISPATCH
void
CopyThroughRegisters(const itk::LCCFieldHelpersDetail::RowGroup & g, bool toBundles)
{
  if (g.nc == 1)
  {
    itk::LCCFieldHelpersDetail::CopyRowGroupAVX2<1>(g, toBundles);
  }
  else
  {
    itk::LCCFieldHelpersDetail::CopyRowGroupAVX2<3>(g, toBundles);
  }
}
#endif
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
  // sample of the rows it holds and nothing else.
  using namespace itk::LCCFieldHelpersDetail;
  constexpr unsigned int                 L = GaussianLanes;
  std::mt19937_64                        random(5);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  for (const unsigned int nc : { 1u, 3u })
  {
    for (const itk::SizeValueType n0 : { 4u, 5u, 7u, 16u, 23u })
    {
      for (const unsigned int rows : { L, 13u, 9u, 3u, 1u })
      {
        SCOPED_TRACE(::testing::Message() << nc << " components, " << n0 << " samples, " << rows << " rows");
        const itk::SizeValueType rowLen = nc * n0 + 2; // rows apart by more than their length
        std::vector<double>      plane((L + 1) * rowLen);
        for (double & v : plane)
        {
          v = value(random);
        }
        const std::vector<double> original = plane;
        std::vector<double>       bundles(nc * n0 * L, -1.0);
        const RowGroup            g{ plane.data(), rowLen, nc, n0, rows, bundles.data() };
        CopyRowGroup(g, true);
        bool laidOut = true;
        for (unsigned int c = 0; c < nc; ++c)
        {
          for (itk::SizeValueType i = 0; i < n0; ++i)
          {
            for (unsigned int l = 0; l < L; ++l)
            {
              const double expected = l < rows ? original[l * rowLen + i * nc + c] : 0.0;
              laidOut = laidOut && std::memcmp(&bundles[(c * n0 + i) * L + l], &expected, sizeof(double)) == 0;
            }
          }
        }
        EXPECT_TRUE(laidOut);

        // Back: new values in the bundles land where they were read from.
        for (double & v : bundles)
        {
          v = value(random);
        }
        CopyRowGroup(g, false);
        bool back = true;
        for (itk::SizeValueType p = 0; p < plane.size(); ++p)
        {
          const itk::SizeValueType l = p / rowLen;
          const itk::SizeValueType q = p % rowLen;
          const double expected = (l < rows && q < nc * n0) ? bundles[((q % nc) * n0 + q / nc) * L + l] : original[p];
          back                  = back && std::memcmp(&plane[p], &expected, sizeof(double)) == 0;
        }
        EXPECT_TRUE(back);
      }
    }
  }
}

TEST(LCCPlaneSmoothing, RegisterTransposesAgreeWithTheSampleBySampleCopy)
{
#ifdef ITK_AVX2_DISPATCH
  if (!itk::ProcessorHasAVX2())
  {
    GTEST_SKIP() << "no AVX2 on this processor";
  }
  using namespace itk::LCCFieldHelpersDetail;
  constexpr unsigned int                 L = GaussianLanes;
  std::mt19937_64                        random(5);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  for (const unsigned int nc : { 1u, 3u })
  {
    for (const itk::SizeValueType n0 : { 4u, 5u, 7u, 16u, 23u })
    {
      for (const unsigned int rows : { L, 13u, 9u, 3u, 1u })
      {
        SCOPED_TRACE(::testing::Message() << nc << " components, " << n0 << " samples, " << rows << " rows");
        const itk::SizeValueType rowLen = nc * n0 + 2; // rows apart by more than their length
        std::vector<double>      plane((L + 1) * rowLen);
        for (double & v : plane)
        {
          v = value(random);
        }
        // Both ways: plane to bundles, then bundles to plane.
        std::vector<double> byTail(nc * n0 * L);
        std::vector<double> byVector(byTail.size());
        const RowGroup      tail{ plane.data(), rowLen, nc, n0, rows, byTail.data() };
        const RowGroup      vector{ plane.data(), rowLen, nc, n0, rows, byVector.data() };
        CopyRowGroupTail(tail, 0, 0, true);
        CopyThroughRegisters(vector, true);
        EXPECT_EQ(std::memcmp(byTail.data(), byVector.data(), byTail.size() * sizeof(double)), 0);
        std::vector<double> planeByTail(plane.size(), 0.5);
        std::vector<double> planeByVector(plane.size(), 0.5);
        const RowGroup      tailBack{ planeByTail.data(), rowLen, nc, n0, rows, byTail.data() };
        const RowGroup      vectorBack{ planeByVector.data(), rowLen, nc, n0, rows, byTail.data() };
        CopyRowGroupTail(tailBack, 0, 0, false);
        CopyThroughRegisters(vectorBack, false);
        EXPECT_EQ(std::memcmp(planeByTail.data(), planeByVector.data(), plane.size() * sizeof(double)), 0);
      }
    }
  }
#else
  GTEST_SKIP() << "no AVX2 kernels in this build";
#endif
}
