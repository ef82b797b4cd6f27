/*
 * Checks the squaring kernel against a reference built from ITK's own vector warp and adder.
 * Grids, displacement fields and scalings are crossed; for each combination the reference is
 * computed once, then the kernel runs in each way that SquaringWays lists and with three work-unit
 * counts. The regions must agree before values are compared, and the comparison allows for
 * rounding instead of asking for identical bits.
 */
#include "field/itkDisplacementFieldSquaring.h"
#include "zemCloseValues.h"
#include "zemLibrarySquaringStep.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
using Squaring      = itk::DisplacementFieldSquaring<VectorField, VectorField>;
using FieldFunction = std::function<VectorField::PixelType(const VectorField::PointType &)>;

/** The library's step: u = (v * factor) * scale as its multipliers form it (each only when
 * asked), then u + u o (Id + u) by its vector warp and its adder. */
using zemtest::KernelSquaring;
using zemtest::LibrarySquaring;

} // namespace

TEST(DisplacementFieldSquaring, TheLibrarysWarpAndSumUpToRoundings)
{
  struct GridCase
  {
    const char *              name;
    std::array<unsigned, 3>   size;
    std::array<double, 3>     spacing;
    std::array<double, 3>     origin;
    bool                      rotated;
    // Zero keeps the index the field was made with. Another value starts the first axis there and
    // the second at twice that, while the third starts at 3: -5 gives (-5, -10, 3).
    itk::IndexValueType       start;
  };
  const GridCase grids[] = {
    { "cube", { { 16, 16, 16 } }, { { 1.0, 1.0, 1.0 } }, { { 0.0, 0.0, 0.0 } }, false, 0 },
    { "odd lengths, unequal spacings", { { 17, 23, 19 } }, { { 0.5, 1.25, 2.0 } }, { { 3.0, -6.0, 1.0 } }, false, 0 },
    { "rotated axes", { { 21, 16, 18 } }, { { 0.7, 1.0, 1.3 } }, { { -1.0, 2.0, 0.5 } }, true, 0 },
    { "long lines, offset start", { { 47, 17, 16 } }, { { 1.0, 0.9, 1.1 } }, { { 0.0, 1.0, 2.0 } }, false, -5 },
  };
  struct FieldCase
  {
    const char *  name;
    FieldFunction f;
  };
  const FieldCase fields[] = {
    { "smooth, a few voxels",
      [](const VectorField::PointType & p)
      { return zemtest::Vec(2.5 * std::sin(0.4 * p[1]), 1.7 * std::cos(0.2 * p[0] + p[2]), 0.05 * p[0] * p[1]); } },
    // Many warped points beyond the grid: the border clamps and the nearest voxel count.
    { "outwards",
      [](const VectorField::PointType & p)
      { return zemtest::Vec(0.6 * p[0] + 0.5, -0.4 * p[1] + 1.0, 0.3 * p[2] * std::cos(p[0])); } },
    // Whole-voxel moves: weights of zero and one, skipped terms and early stops.
    { "whole voxels",
      [](const VectorField::PointType & p)
      { return zemtest::Vec(std::floor(std::sin(p[1])), 0.0, std::fmod(std::abs(p[0]), 2.0) < 1.0 ? 1.0 : -2.0); } },
    { "far away",
      [](const VectorField::PointType & p)
      {
        // With evenly spread phases about one voxel in eight passes this threshold, so far vectors
        // sit among ordinary ones. 3e10 exceeds the largest 32-bit integer, about 2.1e9, and still
        // does after the scaling by -0.25.
        const bool far = std::abs(std::sin(7.0 * p[0] + 3.0 * p[1] + p[2])) > 0.98;
        return zemtest::Vec(far ? 3e10 : 0.7 * std::sin(p[1]), far ? -2e9 : 0.4, 0.5 * std::cos(p[2]));
      } },
  };
  struct ScalingCase
  {
    const char *            name;
    Squaring::SourceScaling scaling;
    double                  factor;
    double                  scale;
  };
  // The unused factors are 1, so v * factor * scale describes each row: 1, -0.25 and 1.5 * 0.5 =
  // 0.75 times the field.
  const ScalingCase scalings[] = {
    { "as read", Squaring::SourceScaling::None, 1.0, 1.0 },
    { "scaled", Squaring::SourceScaling::Scale, 1.0, -0.25 },
    { "factor then scale", Squaring::SourceScaling::FactorThenScale, 1.5, 0.5 },
  };
  for (const GridCase & g : grids)
  {
    zemtest::Grid grid;
    grid.size    = g.size;
    grid.spacing = g.spacing;
    grid.origin  = g.origin;
    grid.rotated = g.rotated;
    for (const FieldCase & f : fields)
    {
      auto v = zemtest::MakeField(grid, f.f);
      if (g.start != 0)
      {
        // The same values on a grid whose index starts elsewhere.
        auto region = v->GetBufferedRegion();
        // The new region has the same size, so the buffer and its values still fit. The origin is
        // the position of index zero, so the voxels' physical points move with the index.
        region.SetIndex({ { g.start, 2 * g.start, 3 } });
        v->SetRegions(region);
      }
      for (const ScalingCase & s : scalings)
      {
        SCOPED_TRACE(std::string(g.name) + ", " + f.name + ", " + s.name);
        const auto expected = LibrarySquaring(v, s.scaling, s.factor, s.scale);
        for (const auto & way : zemtest::SquaringWays())
        {
          for (const itk::ThreadIdType workUnits : { 1u, 3u, 8u })
          {
            const auto result = KernelSquaring(v, s.scaling, s.factor, s.scale, workUnits, way);
            // A value comparison needs matching regions, hence the fatal check here and the
            // non-fatal one below, which lets the remaining combinations run.
            ASSERT_EQ(result->GetBufferedRegion(), expected->GetBufferedRegion());
            EXPECT_TRUE(zemtest::CloseValues(expected.GetPointer(), result.GetPointer()))
              << workUnits << " work units, " << way.name;
          }
        }
      }
    }
  }
}
