// Step count, divisor and map of the log-Jacobian computation on small synthetic fields.

#include "ferrowLogJacobian.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkMacro.h"
#include "itkImageRegionConstIterator.h"
#include "itkMultiThreaderBase.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>
#include <string>

namespace
{
using FloatVector = FloatVectorField::PixelType;

// 16 voxels a side with anisotropic spacing: the smallest spacing h is 1.5, on axis 1.
zemtest::Grid
TestGrid()
{
  zemtest::Grid grid;
  // The helpers below rely on these numbers: kH repeats the 1.5 and kLength0 uses the 2.0, so a
  // change here has to be carried over to both constants.
  grid.spacing = { { 2.0, 1.5, 3.0 } };
  return grid;
}

constexpr double kH       = 1.5;
constexpr double kLength0 = 15 * 2.0; // extent of axis 0 between the first and last voxel centres

FloatVector
FVec(double x, double y, double z)
{
  FloatVector v;
  v[0] = static_cast<float>(x);
  v[1] = static_cast<float>(y);
  v[2] = static_cast<float>(z);
  return v;
}

// v = (r h x0 / kLength0, 0, 0): the largest norm r h is reached on the last slice of axis 0,
// and the divergence is r h / kLength0 everywhere (half of it on the two end slices, whose
// derivative is one-sided with zero flux).
FloatVectorField::Pointer
Ramp(double ratio)
{
  return zemtest::MakeImage<FloatVectorField>(
    TestGrid(), [ratio](const FloatVectorField::PointType & p) { return FVec(ratio * kH * (p[0] / kLength0), 0, 0); });
}

// A constant field has zero divergence, so its log-Jacobian is 0 however many steps are taken;
// that isolates the step count from the map.
FloatVectorField::Pointer
Uniform(double x, double y, double z)
{
  return zemtest::MakeImage<FloatVectorField>(TestGrid(),
                                              [=](const FloatVectorField::PointType &) { return FVec(x, y, z); });
}

// The cut is a physical coordinate along axis 0, not an index, and is inclusive: with a spacing of
// 2, lastInsideX0 = 6 still takes in the slice of index 3.
FloatScalarImage::Pointer
Mask(double inside, double outside, double lastInsideX0)
{
  return zemtest::MakeImage<FloatScalarImage>(TestGrid(),
                                              [=](const FloatScalarImage::PointType & p)
                                              { return static_cast<float>(p[0] <= lastInsideX0 ? inside : outside); });
}

// Rebuilds the plan from the separate functions, since computeLogJacobian returns a map and not
// its step count. The factor is applied before the norm is taken, so a factor of 2 doubles m/h,
// and a factor of -1 leaves it unchanged.
ferrow::StepPlan
PlanFor(const FloatVectorField * velocity, const FloatScalarImage * mask, float factor, bool forwardEuler)
{
  const FloatVectorField::Pointer scaled = ferrow::scaleField(velocity, factor);
  return ferrow::planSteps(ferrow::largestSquaredNorm(scaled, mask), ferrow::smallestSpacing(scaled), forwardEuler);
}

// Returns the description of an ITK exception, or an empty string if nothing was thrown. Searching
// the empty string for a message finds nothing, so a missing error fails the caller's check.
// Exceptions of other types pass through and fail the test.
std::string
ErrorOf(const FloatVectorField * velocity, const FloatScalarImage * mask, float factor, bool forwardEuler)
{
  try
  {
    ferrow::computeLogJacobian(velocity, mask, factor, forwardEuler);
  }
  catch (const itk::ExceptionObject & error)
  {
    return error.GetDescription();
  }
  return "";
}

double
LargestDifference(const FloatScalarImage * map, const std::function<double(const FloatScalarImage::IndexType &)> & f)
{
  double                                                   largest = 0.0;
  itk::ImageRegionConstIteratorWithIndex<FloatScalarImage> it(map, map->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    largest = std::max(largest, std::abs(it.Get() - f(it.GetIndex())));
  }
  return largest;
}

// Looked for as a substring of the exception's description, so text around it does not matter but
// the wording itself has to match.
const char * const kZeroDivisor = "The constant value used as denominator should not be set to zero";
} // namespace

TEST(FerrowSteps, PlanFollowsTheRatioOfLargestNormToSmallestSpacing)
{
  // N = trunc(log2(m/h) + 2.5) and d = 2^N; forward Euler N = floor(2 m/h + 0.5) and d = N.
  struct Case
  {
    // The ratios sit on both sides of a change in N. For 0.2, log2 gives -2.32 + 2.5 = 0.18,
    // truncated to 0, and Euler gives floor(0.9) = 0. For 0.25, squaring still gives trunc(0.5) =
    // 0, but Euler reaches floor(1.0) = 1. A ratio of zero has no finite logarithm, yet has to
    // give 0 steps.
    const char * name;
    double       ratio; // m / h
    unsigned int squaringSteps;
    float        squaringDivisor;
    unsigned int eulerSteps;
  };
  const Case cases[] = {
    { "zero", 0.0, 0, 1.0f, 0 },
    { "m/h = 0.2", 0.2, 0, 1.0f, 0 },
    { "m/h = 0.25", 0.25, 0, 1.0f, 1 },
    { "m/h = 1", 1.0, 2, 4.0f, 2 },
    { "m/h = 2", 2.0, 3, 8.0f, 4 },
    { "m/h = 3", 3.0, 4, 16.0f, 6 },
    { "m/h = 2^29", std::ldexp(1.0, 29), 31, std::ldexp(1.0f, 31), 1u << 30 },
  };
  const double spacings[] = { 1.0, 1.5, 2.0 };
  for (const Case & c : cases)
  {
    for (const double h : spacings)
    {
      SCOPED_TRACE(std::string(c.name) + ", h = " + std::to_string(h));
      // planSteps takes the squared norm, hence the squares of both ratio and h. Repeating a ratio
      // with several h shows that the plan depends on m/h and not on either length alone.
      const float            m2       = static_cast<float>(c.ratio * c.ratio * h * h);
      const ferrow::StepPlan squaring = ferrow::planSteps(m2, h, false);
      EXPECT_EQ(squaring.numberOfSteps, c.squaringSteps);
      EXPECT_EQ(squaring.divisor, c.squaringDivisor);
      const ferrow::StepPlan euler = ferrow::planSteps(m2, h, true);
      EXPECT_EQ(euler.numberOfSteps, c.eulerSteps);
      EXPECT_EQ(euler.divisor, static_cast<float>(c.eulerSteps));
    }
  }
}

TEST(FerrowSteps, NonFiniteRatioIsRefused)
{
  const float infinite = std::numeric_limits<float>::infinity();
  for (const bool forwardEuler : { false, true })
  {
    EXPECT_THROW(ferrow::planSteps(infinite, 1.0, forwardEuler), std::runtime_error);
    // Both arguments are finite here, but the ratio is not representable as a float: the root of
    // 3.4e38 is about 1.8e19, and divided by 1e-30 it gives about 1.8e49.
    EXPECT_THROW(ferrow::planSteps(std::numeric_limits<float>::max(), 1e-30, forwardEuler), std::runtime_error);
  }
}

TEST(FerrowSteps, EdgeCasesOfFieldFactorSchemeAndMask)
{
  enum class Map
  {
    Zero,       // zero everywhere
    Divergence, // the divergence of the scaled ramp, undivided, end slices included
    Ramp,       // log J = a inside, the exact value for the linear field a x0
    Refused     // the zero divisor is refused
  };
  struct Case
  {
    const char *              name;
    FloatVectorField::Pointer velocity;
    float                     factor;
    bool                      forwardEuler;
    FloatScalarImage::Pointer mask;
    // Keeps the sign of the factor and ignores the mask: the mask changes the number of steps,
    // while the expected map remains that of the whole ramp.
    double                    rampRatio; // of the scaled field, for the divergence
    unsigned int              steps;
    float                     divisor;
    Map                       map;
  };
  const FloatVectorField::Pointer zero    = Uniform(0, 0, 0);
  // Both values are 0, so the cut plays no part and no voxel counts. The largest norm is then 0,
  // and the plan equals that of a zero field although the velocity is not zero.
  const FloatScalarImage::Pointer noVoxel = Mask(0, 0, 1e9);
  // 0.5 up to x0 = 6 (the ramp is at most 0.8 h there), -1 beyond: only values above 0 count.
  const FloatScalarImage::Pointer firstQuarter = Mask(0.5, -1.0, 6.0);
  // The masked rows show the mask at work on Ramp(4.0). Unmasked, squaring takes trunc(2 + 2.5) =
  // 4 steps and Euler floor(8.5) = 8. Limited to 0.8 h, they take trunc(-0.32 + 2.5) = 2 and
  // floor(2.1) = 2.
  const Case                      cases[]      = {
                              { "zero field, squaring", zero, 1.0f, false, nullptr, 0, 0, 1.0f, Map::Zero },
                              { "zero field, Euler", zero, 1.0f, true, nullptr, 0, 0, 0.0f, Map::Refused },
                              { "m/h = 1, squaring", Ramp(1.0), 1.0f, false, nullptr, 1, 2, 4.0f, Map::Ramp },
                              { "m/h = 1, Euler", Ramp(1.0), 1.0f, true, nullptr, 1, 2, 2.0f, Map::Ramp },
                              { "m/h = 0.2, squaring", Ramp(0.2), 1.0f, false, nullptr, 0.2, 0, 1.0f, Map::Divergence },
                              { "m/h = 0.2, Euler", Ramp(0.2), 1.0f, true, nullptr, 0.2, 0, 0.0f, Map::Refused },
                              { "factor 0, squaring", Ramp(2.0), 0.0f, false, nullptr, 0, 0, 1.0f, Map::Zero },
                              { "factor 0, Euler", Ramp(2.0), 0.0f, true, nullptr, 0, 0, 0.0f, Map::Refused },
                              { "factor 2, squaring", Ramp(1.0), 2.0f, false, nullptr, 2, 3, 8.0f, Map::Ramp },
                              { "factor 2, Euler", Ramp(1.0), 2.0f, true, nullptr, 2, 4, 4.0f, Map::Ramp },
                              { "factor -1, squaring", Ramp(1.0), -1.0f, false, nullptr, -1, 2, 4.0f, Map::Ramp },
                              { "factor -1, Euler", Ramp(1.0), -1.0f, true, nullptr, -1, 2, 2.0f, Map::Ramp },
                              { "mask of no voxel, squaring", Ramp(2.0), 1.0f, false, noVoxel, 2, 0, 1.0f, Map::Divergence },
                              { "mask of no voxel, Euler", Ramp(2.0), 1.0f, true, noVoxel, 2, 0, 0.0f, Map::Refused },
                              { "no mask, m/h = 4, squaring", Ramp(4.0), 1.0f, false, nullptr, 4, 4, 16.0f, Map::Ramp },
                              { "masked to m/h = 0.8, squaring", Ramp(4.0), 1.0f, false, firstQuarter, 4, 2, 4.0f, Map::Ramp },
                              { "no mask, m/h = 4, Euler", Ramp(4.0), 1.0f, true, nullptr, 4, 8, 8.0f, Map::Ramp },
                              { "masked to m/h = 0.8, Euler", Ramp(4.0), 1.0f, true, firstQuarter, 4, 2, 2.0f, Map::Ramp },
                              { "uniform m/h = 1.5, squaring", Uniform(0, 2.25, 0), 1.0f, false, nullptr, 0, 3, 8.0f, Map::Zero },
                              // The last slices along axis 1 leave the image on the way: nothing is added for them.
                              { "uniform m/h = 1.5, Euler", Uniform(0, 2.25, 0), 1.0f, true, nullptr, 0, 3, 3.0f, Map::Zero },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const ferrow::StepPlan plan = PlanFor(c.velocity, c.mask, c.factor, c.forwardEuler);
    EXPECT_EQ(plan.numberOfSteps, c.steps);
    EXPECT_EQ(plan.divisor, c.divisor);
    // Zero Euler steps mean a divisor of 0, so the computation throws and there is no map to
    // compare.
    if (c.map == Map::Refused)
    {
      EXPECT_NE(ErrorOf(c.velocity, c.mask, c.factor, c.forwardEuler).find(kZeroDivisor), std::string::npos);
      continue;
    }
    const FloatScalarImage::Pointer map = ferrow::computeLogJacobian(c.velocity, c.mask, c.factor, c.forwardEuler);
    ASSERT_EQ(map->GetLargestPossibleRegion(), c.velocity->GetLargestPossibleRegion());
    EXPECT_EQ(map->GetSpacing(), c.velocity->GetSpacing());
    // For a ratio of 4 this is 4 * 1.5 / 30 = 0.2.
    const double rampDivergence = c.rampRatio * kH / kLength0;
    switch (c.map)
    {
      case Map::Zero:
        EXPECT_EQ(LargestDifference(map, [](const FloatScalarImage::IndexType &) { return 0.0; }), 0.0);
        break;
      case Map::Divergence:
        EXPECT_LT(LargestDifference(map,
                                    [rampDivergence](const FloatScalarImage::IndexType & i)
                                    { return (i[0] == 0 || i[0] == 15) ? 0.5 * rampDivergence : rampDivergence; }),
                  1e-6);
        break;
      default:
      {
        // exp of a x0 scales x0 by e^a: the log-Jacobian is a wherever the trajectories and the
        // samples they need stay clear of the two end slices.
        double                                                   largest = 0.0;
        itk::ImageRegionConstIteratorWithIndex<FloatScalarImage> it(map, map->GetLargestPossibleRegion());
        for (; !it.IsAtEnd(); ++it)
        {
          // The steepest ramp, a = 0.2, carries index 10 from x0 = 20 to 20 e^0.2 = 24.4, still
          // short of the last slice at 30.
          if (it.GetIndex()[0] >= 5 && it.GetIndex()[0] <= 10)
          {
            largest = std::max(largest, std::abs(it.Get() - rampDivergence));
          }
        }
        EXPECT_LT(largest, 1e-5);
        break;
      }
    }
  }
}

TEST(FerrowSteps, OneWorkUnitAndSeveralGiveTheSameMap)
{
  // The components vary along different axes, so the map is not constant along any simple split of
  // the image. Within the mask the norm is at most sqrt(1 + 0.25 + 0.04) = 1.14, about 0.76 h.
  const FloatVectorField::Pointer velocity = zemtest::MakeImage<FloatVectorField>(
    TestGrid(),
    [](const FloatVectorField::PointType & p)
    { return FVec(std::sin(p[1] / 5.0), 0.5 * std::cos(p[2] / 7.0), 0.3 * p[0] / kLength0); });
  const FloatScalarImage::Pointer mask = Mask(1.0, 0.0, 20.0);
  for (const bool forwardEuler : { false, true })
  {
    SCOPED_TRACE(forwardEuler ? "Euler" : "squaring");
    zemtest::ExpectSameForAnyWorkUnits(
      [&](unsigned int units)
      {
        // Has to be a named object: a temporary would be destroyed at the end of this statement,
        // before computeLogJacobian runs.
        const zemtest::WorkUnitScope scope(units);
        return ferrow::computeLogJacobian(velocity, mask, 1.0f, forwardEuler);
      });
  }
}
