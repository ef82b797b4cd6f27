/*
 * Checks the search for the largest squared norm in a run of scaled vectors, first directly
 * against a plain loop, then through the exponential of a vector field. The fields hold small
 * vectors and one large one, moved through chosen places, so that a target which overlooks a voxel
 * gets a different maximum. The direct test allows a few ulp; the exponentials must agree bit for
 * bit between targets and thread counts.
 */
#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "simd/itkLineReductions.h"
#include "zemSimdTargets.h"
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

/** exp(factor * v), or its inverse, copied out. */
std::vector<double>
Exponential(const VectorField * v, double factor, bool inverse)
{
  // A new filter for each call, so nothing computed under another target or thread count is
  // reused. The values are copied out because the output belongs to the filter, which is released
  // on return.
  auto filter = ExpFilter::New();
  filter->SetInput(v);
  filter->SetMultiplicativeFactor(factor);
  filter->SetComputeInverse(inverse);
  filter->Update();
  const auto *      out = reinterpret_cast<const double *>(filter->GetOutput()->GetBufferPointer());
  const std::size_t n   = 3 * filter->GetOutput()->GetBufferedRegion().GetNumberOfPixels();
  return std::vector<double>(out, out + n);
}

/** The largest squared norm of factor * v, one vector at a time, NaN norms passed over. */
double
OneAtATime(const double * v, std::size_t count, double factor, double start)
{
  // With no vectors the result is start itself, which the kernel has to match.
  double largest = start;
  for (std::size_t x = 0; x < count; ++x)
  {
    const double a = v[3 * x] * factor;
    const double b = v[3 * x + 1] * factor;
    const double c = v[3 * x + 2] * factor;
    const double n = (a * a + b * b) + c * c;
    // A comparison with NaN is false, so a NaN norm leaves largest as it was. Written the other
    // way round, as largest > n ? largest : n, the NaN would be taken.
    largest        = n > largest ? n : largest;
  }
  return largest;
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
                              // Relies on MakeField calling the function once per voxel in buffer
                              // order, since large is an index into the buffer.
                              const std::size_t k = voxel++;
                              if (k == large)
                              {
                                // 0.36 + 0.64 = 1, so the norm is length up to rounding. The third
                                // component is a plain zero, not a multiple of length: zero times
                                // an infinite length would be NaN, and the norm would be passed
                                // over instead of being infinite.
                                return zemtest::Vec(0.6 * length, -0.8 * length, 0.0);
                              }
                              // The squared norm stays below 3 * 0.05 * 0.05 = 0.0075, far under
                              // the 2.25 of the shortest large vector, so no small vector can hide
                              // a missed one.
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

struct Case
{
  zemtest::Grid grid;
  double        length;
  bool          notANumber;
};

std::vector<Case>
Cases()
{
  std::vector<Case> cases(4);
  // A line of 16 fills blocks of eight exactly; the lines of 19, 21 and 17 leave three, five and
  // one voxel over.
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
  // An infinite norm also has to come out alike on all targets, together with the NaN components
  // scattered over the same field.
  cases[3].length       = std::numeric_limits<double>::infinity();
  cases[3].notANumber   = true;
  return cases;
}

// The large vector in each lane of a block of up to eight, in a line's last voxels (past
// the blocks when the length is not a multiple of the lanes) and at the very end.
std::vector<std::size_t>
LargePlaces(const zemtest::Grid & g)
{
  const std::size_t n  = std::size_t{ g.size[0] } * g.size[1] * g.size[2];
  const std::size_t nx = g.size[0];
  // Needs lines of at least eight voxels and eight lines, which the grids above have. With nx = 16
  // and 4096 voxels the places are 0, 81, 114, 35, 69, 103, 47 and 4095.
  return { 0, 5 * nx + 1, 7 * nx + 2, 2 * nx + 3, 4 * nx + 5, 6 * nx + 7, 3 * nx - 1, n - 1 };
}

TEST(LineReductions, TheLargestNormOfEveryTargetIsTheOneVoxelLoops)
{
  for (const Case & c : Cases())
  {
    for (const std::size_t large : LargePlaces(c.grid))
    {
      // The seed follows the place, and the exponential test uses the same formula, so both tests
      // see the same fields.
      const auto v = OneLargeVector(c.grid, large, c.length, c.notANumber, static_cast<unsigned int>(large + 7));
      const auto * data = reinterpret_cast<const double *>(v->GetBufferPointer());
      const std::size_t voxels = v->GetBufferedRegion().GetNumberOfPixels();
      zemtest::ForEachSimdTarget(
        [&](const std::string &)
        {
          for (const double factor : { 1.0, -0.7 })
          {
            // Every line length from none to a whole image, and a start above every norm.
            for (const std::size_t count : { std::size_t{ 0 }, std::size_t{ 1 }, std::size_t{ 3 }, std::size_t{ c.grid.size[0] }, voxels })
            {
              // A start of 1e300 must come back unchanged from finite norms, while the infinite
              // vector, once it is inside the count, replaces even that. Runs of up to one line
              // contain the large vector only when it is at voxel 0; the other places are reached
              // by the whole-image run.
              for (const double start : { 0.0, 1e300 })
              {
                const double expected = OneAtATime(data, count, factor, start);
                const double actual   = itk::simd::MaxSquaredNormOfScaledVectors(data, count, factor, start);
                EXPECT_LE(zemtest::UlpDistance(actual, expected), 4u)
                  << "large vector at " << large << ", " << count << " vectors, factor " << factor << ": " << actual
                  << " against " << expected;
              }
            }
          }
        });
    }
  }
}

TEST(LineReductions, EveryTargetGivesTheSameExponentialAtAnyThreadCount)
{
  for (const Case & c : Cases())
  {
    for (const std::size_t large : LargePlaces(c.grid))
    {
      const auto v = OneLargeVector(c.grid, large, c.length, c.notANumber, static_cast<unsigned int>(large + 7));
      for (const double factor : { 1.0, -0.7 })
      {
        for (const bool inverse : { false, true })
        {
          // Filled by the first run and then the reference for the remaining targets and thread
          // counts; it starts empty again for each factor and direction.
          std::vector<double> first;
          const int           targets = zemtest::ForEachSimdTarget(
            [&](const std::string & name)
            {
              for (unsigned int threads : { 1u, 3u })
              {
                // Must stay a named variable: a temporary would be destroyed at the end of this
                // statement, before the filter runs.
                const zemtest::WorkUnitScope scope(threads);
                const std::vector<double>    exponential = Exponential(v, factor, inverse);
                if (first.empty())
                {
                  first = exponential;
                }
                // Guards the memcmp below, which reads first.size() values from both vectors.
                ASSERT_EQ(exponential.size(), first.size());
                // Bytes are compared because NaN components in the input may leave NaNs in the
                // result, and these are unequal to themselves under ==.
                EXPECT_EQ(std::memcmp(exponential.data(), first.data(), first.size() * sizeof(double)), 0)
                  << name << ", large vector at " << large << ", " << threads << " threads, factor " << factor;
              }
            });
          // Fails if no target ran, in which case the lambda would have checked nothing.
          EXPECT_GE(targets, 1);
        }
      }
    }
  }
}
} // namespace
