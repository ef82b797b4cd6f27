#include "lcc/itkLocalCriteriaOptimizer.h"
#include "simd/itkAVX2Dispatch.h"
#include "zemDifferentBits.h"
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

using zemtest::DifferentBits;

/** A value of the force or of rho: mostly ordinary, sometimes zero, signed zero, tiny, huge,
 * infinite or NaN, so that every way a voxel is kept or left out turns up inside the blocks
 * of four. */
double
AnyValue(std::mt19937 & random, double typical)
{
  const double inf = std::numeric_limits<double>::infinity();
  switch (std::uniform_int_distribution<int>(0, 15)(random))
  {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return 1e-300;
    case 3:
      return -1e200;
    case 4:
      return std::uniform_int_distribution<int>(0, 1)(random) ? inf : -inf;
    case 5:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return std::uniform_real_distribution<double>(-typical, typical)(random);
  }
}

TEST(LocalCriteriaOptimizerUpdateLanes, TheFourVoxelUpdateGivesTheOneVoxelUpdateAndItsSums)
{
  // Without AVX2 the four-voxel update falls back on the one-voxel code: nothing to compare.
  if (!itk::ProcessorHasAVX2())
  {
    GTEST_SKIP() << "no AVX2 on this processor (or a scalar build): the four-voxel update was not run";
  }
  struct Case
  {
    zemtest::Grid grid;
    bool          masked;
    float         sigmaI;
  };
  std::vector<Case> cases(4);
  cases[0].grid.size = { { 16, 16, 16 } };
  cases[0].masked    = false;
  cases[0].sigmaI    = 0.15f;
  cases[1].grid.size = { { 19, 17, 18 } };
  cases[1].masked    = true;
  cases[1].sigmaI    = 0.15f;
  cases[2].grid.size = { { 23, 16, 17 } };
  cases[2].masked    = false;
  cases[2].sigmaI    = 2.5f;
  cases[3].grid.size = { { 18, 21, 16 } };
  cases[3].masked    = true;
  cases[3].sigmaI    = 0.0f;

  for (const Case & c : cases)
  {
    std::mt19937 random(3u + c.grid.size[0]);
    auto         force =
      zemtest::MakeField(c.grid,
                         [&](const VectorField::PointType &)
                         { return zemtest::Vec(AnyValue(random, 5.0), AnyValue(random, 5.0), AnyValue(random, 5.0)); });
    auto rho = zemtest::MakeScalar(c.grid, [&](const ScalarImage::PointType &) { return AnyValue(random, 1.0); });
    OptimizerType::MaskMapType::Pointer mask;
    if (c.masked)
    {
      mask = OptimizerType::MaskMapType::New();
      mask->SetRegions(rho->GetBufferedRegion());
      mask->Allocate();
      const std::size_t n = rho->GetBufferedRegion().GetNumberOfPixels();
      for (std::size_t k = 0; k < n; ++k)
      {
        mask->GetBufferPointer()[k] = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 3)(random) * 85);
      }
    }

    for (unsigned int threads : { 1u, 2u, 5u })
    {
      const zemtest::WorkUnitScope scope(threads);
      std::vector<double>          updates[2];
      double                       metric[2];
      double                       change[2];
      for (bool lanes : { false, true })
      {
        auto probe      = UpdateProbe::New();
        probe->m_SigmaI = c.sigmaI;
        probe->SetMaps(force, rho, mask);
        probe->SetUseAVX2(lanes);
        auto update = VectorField::New();
        update->SetRegions(rho->GetBufferedRegion());
        update->Allocate();
        probe->ComputeUpdateField(update);
        const auto * u = reinterpret_cast<const double *>(update->GetBufferPointer());
        updates[lanes].assign(u, u + 3 * update->GetBufferedRegion().GetNumberOfPixels());
        metric[lanes] = probe->GetMetric();
        change[lanes] = probe->GetRMSChange();
      }
      EXPECT_EQ(DifferentBits(updates[1], updates[0]), 0u) << threads << " threads";
      EXPECT_EQ(DifferentBits(&metric[1], &metric[0], 1), 0u) << threads << " threads";
      EXPECT_EQ(DifferentBits(&change[1], &change[0], 1), 0u) << threads << " threads";
      EXPECT_TRUE(std::isfinite(metric[0]) && metric[0] < std::numeric_limits<double>::max());
    }
  }
}
} // namespace
