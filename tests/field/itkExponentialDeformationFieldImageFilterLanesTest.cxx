#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
using ExpFilter = itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;

/** exp(factor * v), or its inverse, with the largest norm found four voxels at a time or one
 * at a time, copied out. */
std::vector<double>
Exponential(const VectorField * v, double factor, bool inverse, bool lanes)
{
  auto filter = ExpFilter::New();
  filter->SetInput(v);
  filter->SetMultiplicativeFactor(factor);
  filter->SetComputeInverse(inverse);
  filter->SetUseAVX2(lanes);
  filter->Update();
  const auto *      out = reinterpret_cast<const double *>(filter->GetOutput()->GetBufferPointer());
  const std::size_t n   = 3 * filter->GetOutput()->GetBufferedRegion().GetNumberOfPixels();
  return std::vector<double>(out, out + n);
}

/** Small vectors everywhere but at one voxel, whose vector alone sets the number of
 * squarings; with some NaN and signed-zero components, which the largest norm passes over. */
VectorField::Pointer
OneLargeVector(const zemtest::Grid & g, std::size_t large, double length, bool notANumber, unsigned int seed)
{
  std::mt19937 random(seed);
  std::size_t  voxel = 0;
  return zemtest::MakeField(g,
                            [&](const VectorField::PointType &)
                            {
                              const std::size_t k = voxel++;
                              if (k == large)
                              {
                                return zemtest::Vec(0.6 * length, -0.8 * length, 0.0);
                              }
                              std::uniform_real_distribution<double> small(-0.05, 0.05);
                              switch (std::uniform_int_distribution<int>(0, 9)(random))
                              {
                                case 0:
                                  return zemtest::Vec(-0.0, 0.0, -0.0);
                                case 1:
                                  return zemtest::Vec(small(random),
                                                      notANumber ? std::numeric_limits<double>::quiet_NaN() : 0.0,
                                                      small(random));
                                default:
                                  return zemtest::Vec(small(random), small(random), small(random));
                              }
                            });
}

TEST(ExponentialDeformationFieldImageFilterLanes, TheFourVoxelLargestNormGivesTheOneVoxelExponential)
{
  struct Case
  {
    zemtest::Grid grid;
    double        length;
    bool          notANumber;
  };
  std::vector<Case> cases(4);
  cases[0].grid.size    = { { 16, 16, 16 } };
  cases[0].length       = 3.0;
  cases[0].notANumber   = false;
  cases[1].grid.size    = { { 19, 17, 16 } };
  cases[1].grid.spacing = { { 0.75, 1.25, 1.0 } };
  cases[1].length       = 9.0;
  cases[1].notANumber   = true;
  cases[2].grid.size    = { { 21, 16, 18 } };
  cases[2].length       = 1.5;
  cases[2].notANumber   = false;
  cases[3].grid.size    = { { 17, 18, 17 } };
  cases[3].grid.spacing = { { 2.0, 1.0, 0.5 } };
  cases[3].length       = std::numeric_limits<double>::infinity();
  cases[3].notANumber   = true;

  for (const Case & c : cases)
  {
    const std::size_t n  = std::size_t{ c.grid.size[0] } * c.grid.size[1] * c.grid.size[2];
    const std::size_t nx = c.grid.size[0];
    // The large vector in each lane of a block of four, in a line's last voxels (past the
    // blocks when the length is not a multiple of four) and at the very end.
    for (const std::size_t large : { std::size_t{ 0 }, 5 * nx + 1, 7 * nx + 2, 2 * nx + 3, 3 * nx - 1, n - 1 })
    {
      const auto v = OneLargeVector(c.grid, large, c.length, c.notANumber, static_cast<unsigned int>(large + nx));
      for (unsigned int threads : { 1u, 3u })
      {
        const zemtest::WorkUnitScope scope(threads);
        for (const double factor : { 1.0, -0.7 })
        {
          for (const bool inverse : { false, true })
          {
            const std::vector<double> one  = Exponential(v, factor, inverse, false);
            const std::vector<double> four = Exponential(v, factor, inverse, true);
            ASSERT_EQ(one.size(), four.size());
            EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0)
              << "large vector at " << large << ", " << threads << " threads, factor " << factor;
          }
        }
      }
    }
  }
}
} // namespace
