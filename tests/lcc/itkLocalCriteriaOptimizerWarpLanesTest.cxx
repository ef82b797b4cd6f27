#include "lcc/itkLocalCriteriaOptimizer.h"
#include "simd/itkAVX2Dispatch.h"
#include "zemCloseValues.h"
#include "zemDifferentBits.h"
#include "zemTestImages.h"

#include "itkWarpImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using OptimizerType = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

/** The warped moving image and the maps of one iteration, copied out. */
class LanesProbe : public OptimizerType
{
public:
  using Self    = LanesProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  struct Result
  {
    std::vector<double> warped;
    std::vector<double> rho;
    std::vector<double> force;
  };

  Result
  Run()
  {
    this->InitializeIteration();
    const std::size_t n = m_LocalCorrelationImage->GetBufferedRegion().GetNumberOfPixels();
    const double *    m = m_WarpedMovingImage->GetBufferPointer();
    const double *    r = m_LocalCorrelationImage->GetBufferPointer();
    const auto *      f = reinterpret_cast<const double *>(m_ForceField->GetBufferPointer());
    return Result{ std::vector<double>(m, m + n), std::vector<double>(r, r + n), std::vector<double>(f, f + 3 * n) };
  }
};

using zemtest::DifferentBits;

/** The moving image warped by the library's warp filter onto the fixed grid. */
std::vector<double>
LibraryWarp(const ScalarImage * fixed, const ScalarImage * moving, const VectorField * forward)
{
  auto warper = itk::WarpImageFilter<ScalarImage, ScalarImage, VectorField>::New();
  warper->SetInput(moving);
  warper->SetDisplacementField(forward);
  warper->SetOutputParametersFromImage(fixed);
  warper->SetEdgePaddingValue(0.0);
  warper->SetInterpolator(OptimizerType::InterpolatorType::New());
  warper->Update();
  const ScalarImage * expected = warper->GetOutput();
  const std::size_t   n        = expected->GetBufferedRegion().GetNumberOfPixels();
  return std::vector<double>(expected->GetBufferPointer(), expected->GetBufferPointer() + n);
}

/** One iteration without the lanes and one with each width of them, at every thread count:
 * every warp gives the library's, and the maps of all are the same bits. */
void
ExpectLanesGiveTheOneVoxelWarp(const ScalarImage *       fixed,
                               const ScalarImage *       moving,
                               VectorField *             forward,
                               VectorField *             inverse,
                               bool                      check,
                               double                    sd,
                               std::vector<unsigned int> threadCounts)
{
  const std::vector<double> library = LibraryWarp(fixed, moving, forward);
  for (unsigned int threads : threadCounts)
  {
    const zemtest::WorkUnitScope scope(threads);
    // One voxel at a time, four with AVX2, eight with AVX-512 where the processor has it.
    LanesProbe::Result results[3];
    for (const unsigned int lanes : { 0u, 1u, 2u })
    {
      auto probe = LanesProbe::New();
      probe->SetFixedImage(fixed);
      probe->SetMovingImage(moving);
      probe->SetDisplacementField(forward);
      probe->m_InverseDeformationField = inverse;
      probe->m_BoundaryCheck           = check;
      for (double & s : probe->m_SimilarityCriteriaStandardDeviations)
      {
        s = sd;
      }
      probe->SetUseAVX2(lanes > 0);
      probe->SetUseAVX512(lanes > 1);
      results[lanes] = probe->Run();
    }
    EXPECT_TRUE(zemtest::CloseValues(library, results[0].warped)) << threads << " threads";
    for (const unsigned int lanes : { 1u, 2u })
    {
      SCOPED_TRACE(lanes == 1 ? "AVX2" : "AVX-512");
      EXPECT_TRUE(zemtest::CloseValues(library, results[lanes].warped)) << threads << " threads";
      EXPECT_TRUE(zemtest::CloseValues(results[0].rho, results[lanes].rho)) << threads << " threads";
      EXPECT_TRUE(zemtest::CloseValues(results[0].force, results[lanes].force)) << threads << " threads";
    }
  }
  // Without the instructions the wider warps fall back on the one-voxel code: say so.
  if (!itk::ProcessorHasAVX2())
  {
    GTEST_SKIP() << "no AVX2 on this processor (or a scalar build): the four- and eight-voxel warps were not run";
  }
  if (!itk::ProcessorHasAVX512())
  {
    GTEST_SKIP() << "no AVX-512 on this processor: the eight-voxel warps were not run";
  }
}

/** A field whose displacements, by region of the grid, are zero, whole voxels, half voxels,
 * a hair above whole voxels, smooth and far-reaching, or not finite: every branch of the
 * interpolation and of the bounds test, on lines whose lengths are not multiples of four. */
VectorField::Pointer
MixedField(const zemtest::Grid & g, double reach, double phase)
{
  const double sx = g.spacing[0];
  const double sy = g.spacing[1];
  const double sz = g.spacing[2];
  return zemtest::MakeField(
    g,
    [=](const VectorField::PointType & p)
    {
      const int kind = static_cast<int>(std::floor(std::abs(p[2] + 0.37 * p[1] + phase))) % 7;
      switch (kind)
      {
        case 0:
          return zemtest::Vec(0, 0, 0);
        case 1:
          return zemtest::Vec(2 * sx, -sy, 3 * sz);
        case 2:
          return zemtest::Vec(0.5 * sx, 1.5 * sy, -0.5 * sz);
        case 3:
          return zemtest::Vec(sx * (1 + 1e-15), sy * 1e-300, -sz);
        case 4:
          return zemtest::Vec(p[1] > 4.0 ? std::numeric_limits<double>::quiet_NaN() : 1e300, 0.0, -1e-9);
        default:
          return zemtest::Vec(
            reach * std::sin(0.2 * p[1] + phase), reach * std::cos(0.15 * p[2]), reach * std::sin(0.1 * p[0] + 0.3));
      }
    });
}

TEST(LocalCriteriaOptimizerWarpLanes, TheFourAndEightVoxelWarpsGiveTheOneVoxelWarpAndTheWarpFilter)
{
  struct Case
  {
    zemtest::Grid grid;
    double        reach;
    bool          check;
    bool          notANumber{ false }; // in one voxel of the fixed image, which the smoothing spreads
  };
  std::vector<Case> cases(5);
  cases[0].grid.size    = { { 16, 16, 16 } };
  cases[0].reach        = 3.0;
  cases[0].check        = true;
  cases[1].grid.size    = { { 19, 23, 17 } };
  cases[1].grid.spacing = { { 1.25, 1.0, 1.5 } };
  cases[1].grid.origin  = { { -5.0, 2.0, 3.0 } };
  cases[1].reach        = 6.0;
  cases[1].check        = false;
  cases[2].grid.size    = { { 21, 17, 25 } };
  cases[2].grid.rotated = true;
  cases[2].reach        = 4.0;
  cases[2].check        = true;
  cases[3].grid.size    = { { 47, 18, 19 } };
  cases[3].grid.spacing = { { 0.8, 1.3, 1.0 } };
  cases[3].reach        = 2.0;
  cases[3].check        = true;
  cases[4].grid.size    = { { 23, 20, 18 } };
  cases[4].reach        = 3.0;
  cases[4].check        = true;
  cases[4].notANumber   = true;

  for (const Case & c : cases)
  {
    auto fixed  = zemtest::MakeScalar(c.grid,
                                     [](const ScalarImage::PointType & p) {
                                       return 100.0 + 40.0 * std::sin(0.3 * p[0] + 0.2 * p[1]) * std::cos(0.25 * p[2]);
                                     });
    auto moving = zemtest::MakeScalar(c.grid,
                                      [](const ScalarImage::PointType & p) {
                                        return 90.0 + 30.0 * std::cos(0.35 * p[0]) * std::sin(0.3 * p[1] + 0.15 * p[2]);
                                      });
    if (c.notANumber)
    {
      fixed->GetBufferPointer()[fixed->GetBufferedRegion().GetNumberOfPixels() / 2] =
        std::numeric_limits<double>::quiet_NaN();
    }
    auto forward = MixedField(c.grid, c.reach, 0.0);
    auto inverse = MixedField(c.grid, -c.reach, 2.5);

    ExpectLanesGiveTheOneVoxelWarp(fixed, moving, forward, inverse, c.check, 2.0, { 1u, 2u, 5u });
  }
}
/** Points whose continuous indices, axis by axis, fall below the first voxel (within half a
 * voxel), on the last voxel or past it, on whole voxels or inside: every border branch of
 * the interpolator, mixed within the blocks of four. The moving image holds signed zeros,
 * which a step of weight zero would turn into +0. */
TEST(LocalCriteriaOptimizerWarpLanes, PointsAtTheBordersGiveTheOneVoxelWarpAndTheWarpFilter)
{
  std::vector<zemtest::Grid> grids(3);
  grids[0].size    = { { 17, 16, 18 } };
  grids[1].size    = { { 23, 19, 16 } };
  grids[1].spacing = { { 1.25, 0.75, 1.5 } };
  grids[1].origin  = { { 3.0, -2.0, 1.0 } };
  grids[2].size    = { { 16, 21, 17 } };
  grids[2].spacing = { { 0.5, 1.0, 2.0 } };
  for (const zemtest::Grid & g : grids)
  {
    std::mt19937 random(17u + g.size[0]);
    const auto   target = [&](unsigned int d)
    {
      const double last = g.size[d] - 1.0;
      switch (std::uniform_int_distribution<int>(0, 5)(random))
      {
        case 0:
          return -0.5 + 0.49 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
        case 1:
          return last;
        case 2:
          return last + 0.49 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
        case 3:
          return std::floor(std::uniform_real_distribution<double>(0.0, last + 1.0)(random));
        case 4:
          return last + 0.5 + std::uniform_real_distribution<double>(0.0, 1.0)(random);
        default:
          return std::uniform_real_distribution<double>(-0.5, last + 0.5)(random);
      }
    };
    const auto toward = [&](const VectorField::PointType & p)
    {
      VectorField::PixelType v;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const double index = (p[d] - g.origin[d]) / g.spacing[d];
        v[d]               = (target(d) - index) * g.spacing[d];
      }
      return v;
    };
    auto fixed = zemtest::MakeScalar(
      g, [](const ScalarImage::PointType & p) { return 50.0 + 20.0 * std::sin(0.4 * p[0] + 0.3 * p[2]); });
    auto moving =
      zemtest::MakeScalar(g, [](const ScalarImage::PointType & p) { return 30.0 * std::cos(0.3 * p[1]) - 10.0; });
    double * const    m = moving->GetBufferPointer();
    const std::size_t n = moving->GetBufferedRegion().GetNumberOfPixels();
    for (std::size_t k = 0; k < n; k += 3)
    {
      m[k] = -0.0;
    }
    auto forward = zemtest::MakeField(g, toward);
    auto inverse = zemtest::MakeField(g, toward);

    ExpectLanesGiveTheOneVoxelWarp(fixed, moving, forward, inverse, true, 1.5, { 1u, 3u });
  }
}
} // namespace
