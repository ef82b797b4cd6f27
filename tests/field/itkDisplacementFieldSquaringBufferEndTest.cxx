// The squaring's masked sums against the library's warp and adder, bit for bit, where
// they read corners as the straight sums do (cells away from the buffer's end) and where
// a corner of zero weight would lie beyond the buffer (cells in its last rows and slice):
// weights near 0 and 1, weights of exactly one, and points pushed beyond the upper faces,
// beside ordinary displacements in the same groups of four voxels.

#include "field/itkDisplacementFieldSquaring.h"
#include "zemLibrarySquaringStep.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{
using Squaring      = itk::DisplacementFieldSquaring<VectorField, VectorField>;
using FieldFunction = std::function<VectorField::PixelType(const VectorField::PointType &)>;

/** A displacement chosen by the voxel's index along the line, so that the voxels of one
 * group take different ways: tiny (weights near 0 and 1), none (a weight of one), out
 * beyond the upper faces, infinite, or ordinary. */
VectorField::PixelType
Mixed(const VectorField::PointType & p, double outwards)
{
  switch (static_cast<int>(std::lround(p[0])) % 6)
  {
    case 0:
      // Weights that add up to one before the last corner.
      return zemtest::Vec(1e-7 * std::sin(p[1]), -3e-12 * std::cos(p[2]), 1e-300 * (p[0] + 1.0));
    case 1:
      return zemtest::Vec(0.0, 0.0, 0.0);
    case 2:
      return zemtest::Vec(outwards, outwards, outwards);
    case 3:
      return zemtest::Vec(0.0, 0.35 * std::cos(p[2]), 0.0);
    case 4:
      // Read with weight zero by its neighbours: a term masked, not 0 times infinity.
      return zemtest::Vec(std::numeric_limits<double>::infinity(), 0.0, -std::numeric_limits<double>::infinity());
    default:
      return zemtest::Vec(0.3 * std::sin(p[1] + p[2]), -0.2, 0.45 * std::cos(p[0]));
  }
}

const struct FieldCase
{
  const char *  name;
  FieldFunction f;
} fieldCases[] = {
  { "mixed, in place", [](const VectorField::PointType & p) { return Mixed(p, 0.0); } },
  { "mixed, outwards", [](const VectorField::PointType & p) { return Mixed(p, 2.5); } },
  // Along one axis only: the others keep distances of exactly zero.
  { "mixed, outwards along the last axis",
    [](const VectorField::PointType & p)
    {
      auto v = Mixed(p, 0.0);
      v[2] += 1.75;
      return v;
    } },
};

const struct GridCase
{
  const char *            name;
  std::array<unsigned, 3> size;
  std::array<double, 3>   spacing;
} gridCases[] = {
  { "cube", { { 16, 16, 16 } }, { { 1.0, 1.0, 1.0 } } },
  { "odd lengths", { { 23, 17, 19 } }, { { 1.0, 1.0, 1.0 } } },
  { "long lines, anisotropic", { { 67, 16, 17 } }, { { 0.5, 1.0, 1.5 } } },
};
} // namespace

TEST(DisplacementFieldSquaringBufferEnd, MaskedSumsGiveTheLibrarysBitsInsideAndAtTheEnd)
{
  for (const GridCase & g : gridCases)
  {
    for (const FieldCase & f : fieldCases)
    {
      zemtest::Grid grid;
      grid.size    = g.size;
      grid.spacing = g.spacing;
      const auto v = zemtest::MakeField(grid, f.f);
      for (const auto scaling : { Squaring::SourceScaling::None, Squaring::SourceScaling::Scale })
      {
        const double scale    = scaling == Squaring::SourceScaling::None ? 1.0 : 0.5;
        const auto   expected = zemtest::LibrarySquaring(v, scaling, 1.0, scale);
        for (const auto & way : zemtest::SquaringWays())
        {
          for (const itk::ThreadIdType workUnits : { 1u, 3u })
          {
            SCOPED_TRACE(std::string(g.name) + ", " + f.name + ", " + std::to_string(workUnits) + " work units, " +
                         way.name);
            const auto        result = zemtest::KernelSquaring(v, scaling, 1.0, scale, workUnits, way);
            const std::size_t count  = v->GetBufferedRegion().GetNumberOfPixels();
            std::size_t       first  = count;
            // Which of two NaNs a sum keeps follows the compiler's operand order: any NaN is
            // taken for any other.
            for (std::size_t i = 0; i < count && first == count; ++i)
            {
              for (unsigned int c = 0; c < 3; ++c)
              {
                const double a = result->GetBufferPointer()[i][c];
                const double b = expected->GetBufferPointer()[i][c];
                if (std::memcmp(&a, &b, sizeof(double)) != 0 && !(std::isnan(a) && std::isnan(b)))
                {
                  first = i;
                }
              }
            }
            EXPECT_EQ(first, count) << "first different voxel";
          }
        }
      }
    }
  }
}
