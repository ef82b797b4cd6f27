/*
 * Checks that the optimizer's update stage gives the same numbers however it is run: on each SIMD
 * target, with 1, 2 or 5 work units, and voxel by voxel through ComputeUpdate. A probe subclass is
 * handed random force and rho maps, and a mask in some cases, so the stage runs without an
 * iteration before it. Each run returns one flat vector, three doubles per voxel followed by two
 * sums, and the comparisons depend on that layout. Within a target the updates must match bit for
 * bit, while between targets a few ulps are allowed.
 */
#include "lcc/itkLocalCriteriaOptimizer.h"
#include "zemAwkwardValues.h"
#include "zemCloseValues.h"
#include "zemDifferentBits.h"
#include "zemSimdTargets.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using OptimizerType = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

/** Sets the force, rho and mask maps directly, then forms the update field. */
class UpdateProbe : public OptimizerType
{
public:
  using Self    = UpdateProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void
  SetMaps(VectorField * force, ScalarImage * rho, MaskMapType * mask)
  {
    m_ForceField            = force;
    m_LocalCorrelationImage = rho;
    m_MaskOnFixedGrid       = mask;
  }
};

struct Case
{
  zemtest::Grid grid;
  bool          masked;
  float         sigmaI;
};

/** Lines of sixteen, and of lengths that leave a rest after the vectors of every target. */
std::vector<Case>
Cases()
{
  std::vector<Case> cases(4);
  cases[0].grid.size = { { 16, 16, 16 } };
  cases[0].masked    = false;
  cases[0].sigmaI    = 0.15f;
  // With vectors of eight doubles, a line of 19 is two vectors and a rest of three; 23 leaves
  // seven and 18 leaves two.
  cases[1].grid.size = { { 19, 17, 18 } };
  cases[1].masked    = true;
  cases[1].sigmaI    = 0.15f;
  cases[2].grid.size = { { 23, 16, 17 } };
  cases[2].masked    = false;
  cases[2].sigmaI    = 2.5f;
  cases[3].grid.size = { { 18, 21, 16 } };
  cases[3].masked    = true;
  cases[3].sigmaI    = 0.0f;
  return cases;
}

// Each call makes a new probe, so no sums carry over from an earlier run.
UpdateProbe::Pointer
Probe(const Case & c, VectorField * force, ScalarImage * rho, OptimizerType::MaskMapType * mask)
{
  auto probe      = UpdateProbe::New();
  probe->m_SigmaI = c.sigmaI;
  probe->SetMaps(force, rho, mask);
  return probe;
}

/** The update field, then the metric and the RMS change. */
std::vector<double>
UpdateField(const Case & c, VectorField * force, ScalarImage * rho, OptimizerType::MaskMapType * mask)
{
  auto probe  = Probe(c, force, rho, mask);
  auto update = VectorField::New();
  update->SetRegions(rho->GetBufferedRegion());
  update->Allocate();
  probe->ComputeUpdateField(update);
  // Reads the pixels as a plain run of doubles, which holds only while a pixel is exactly three
  // packed doubles.
  const auto *        u = reinterpret_cast<const double *>(update->GetBufferPointer());
  std::vector<double> out(u, u + 3 * update->GetBufferedRegion().GetNumberOfPixels());
  out.push_back(probe->GetMetric());
  out.push_back(probe->GetRMSChange());
  return out;
}

/** The same one voxel at a time, through the finite-difference interface. */
std::vector<double>
VoxelUpdates(const Case & c, VectorField * force, ScalarImage * rho, OptimizerType::MaskMapType * mask)
{
  auto                            probe  = Probe(c, force, rho, mask);
  void *                          record = probe->GetGlobalDataPointer();
  // Visits the voxels in buffer order, so voxel k lands at 3k to 3k + 2, as in UpdateField.
  OptimizerType::NeighborhoodType it(probe->GetRadius(), force, force->GetBufferedRegion());
  std::vector<double>             out;
  for (; !it.IsAtEnd(); ++it)
  {
    const VectorField::PixelType u = probe->ComputeUpdate(it, record);
    out.insert(out.end(), { u[0], u[1], u[2] });
  }
  // Release comes before the getters: ITK's registration functions fold the sums gathered in such
  // a record into their totals at this point.
  probe->ReleaseGlobalDataPointer(record);
  out.push_back(probe->GetMetric());
  out.push_back(probe->GetRMSChange());
  return out;
}

TEST(LocalCriteriaOptimizerUpdateLanes, EveryTargetGivesTheScalarTargetsUpdateAtEveryThreadCount)
{
  for (const Case & c : Cases())
  {
    SCOPED_TRACE(testing::Message() << c.grid.size[0] << " voxels a line" << (c.masked ? ", masked" : ""));
    // The seed follows the line length, 16 giving 19, so a failing case can be repeated. All maps
    // are drawn before the targets are looped over, so every target gets the same input.
    std::mt19937 random(3u + c.grid.size[0]);
    auto         force = zemtest::MakeField(c.grid,
                                    [&](const VectorField::PointType &)
                                    {
                                      return zemtest::Vec(zemtest::AwkwardValue(random, 5.0),
                                                          zemtest::AwkwardValue(random, 5.0),
                                                          zemtest::AwkwardValue(random, 5.0));
                                    });
    auto         rho =
      zemtest::MakeScalar(c.grid, [&](const ScalarImage::PointType &) { return zemtest::AwkwardValue(random, 1.0); });
    // Stays null in the unmasked cases.
    OptimizerType::MaskMapType::Pointer mask;
    if (c.masked)
    {
      mask = OptimizerType::MaskMapType::New();
      mask->SetRegions(rho->GetBufferedRegion());
      mask->Allocate();
      const std::size_t n = rho->GetBufferedRegion().GetNumberOfPixels();
      for (std::size_t k = 0; k < n; ++k)
      {
        // Gives 0, 85, 170 or 255, so zero, full and in-between mask values all occur.
        mask->GetBufferPointer()[k] = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 3)(random) * 85);
      }
    }

    const auto results = zemtest::ResultsOnEverySimdTarget(
      [&]
      {
        std::vector<double> one;
        for (unsigned int threads : { 1u, 2u, 5u })
        {
          const zemtest::WorkUnitScope scope(threads);
          const std::vector<double>    field = UpdateField(c, force, rho, mask);
          // The run with one thread must come first, since it fills the reference for the others.
          if (threads == 1)
          {
            one = field;
          }
          // The sums run line by line in scan order: the same bits at any thread count.
          EXPECT_EQ(zemtest::DifferentBits(one, field), 0u) << threads << " threads";
        }
        // One voxel at a time gives the same updates; its sums, in one run over the grid,
        // round otherwise than those merged line by line.
        const std::vector<double> voxels = VoxelUpdates(c, force, rho, mask);
        // Leaves out the two sums at the end: 16 x 16 x 16 voxels give 12290 values, of which
        // 12288 are compared.
        EXPECT_EQ(zemtest::DifferentBits(one.data(), voxels.data(), one.size() - 2), 0u);
        for (std::size_t k = one.size() - 2; k < one.size(); ++k)
        {
          // The tolerance scales with the sum, so a sum of zero must be matched exactly.
          EXPECT_NEAR(voxels[k], one[k], zemtest::roundings * std::abs(one[k]));
        }
        // The largest double is itself finite, so isfinite alone would let a metric of that value
        // pass.
        EXPECT_TRUE(std::isfinite(one[one.size() - 2]) && one[one.size() - 2] < std::numeric_limits<double>::max());
        return one;
      });
    for (const auto & result : results)
    {
      // The last result is the reference, and the metric and RMS change fall under the same limit
      // as the updates.
      EXPECT_LE(zemtest::FarthestUlps(results.back().second, result.second), 4u) << "target " << result.first;
    }
  }
}
} // namespace
