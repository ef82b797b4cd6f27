// The squaring's line kernel against the library's warp and adder, bit for bit, where its
// vector groups, chunks, masks and hand-overs to the voxel code are put to the test: lines
// shorter than a group of four or just around a chunk, oblique and anisotropic grids,
// fields that leave the grid or stay still, tiny displacements, and values that are not
// finite.

#include "field/itkDisplacementFieldSquaring.h"
#include "zemCloseValues.h"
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

/** A field on a grid whose direction is a rotation by angle (radians) about the third axis
 * followed by a small tilt of the third axis, so that every matrix entry is nonzero. */
VectorField::Pointer
MakeField(const std::array<unsigned, 3> & size,
          const std::array<double, 3> &   spacing,
          double                          angle,
          const FieldFunction &           f)
{
  zemtest::Grid grid;
  grid.size    = size;
  grid.spacing = spacing;
  grid.origin  = { { -1.5, 2.25, 0.75 } };
  auto v       = zemtest::MakeField(grid, f);
  if (angle != 0.0)
  {
    VectorField::DirectionType direction;
    const double               c = std::cos(angle);
    const double               s = std::sin(angle);
    const double               t = 0.1;
    direction[0][0]              = c;
    direction[0][1]              = -s;
    direction[0][2]              = t * s;
    direction[1][0]              = s;
    direction[1][1]              = c;
    direction[1][2]              = -t * c;
    direction[2][0]              = t * s;
    direction[2][1]              = t * c;
    direction[2][2]              = 1.0;
    v->SetDirection(direction);
    // The values stay those of the unrotated points: only the geometry changes.
  }
  return v;
}

void
ExpectLibraryBits(const VectorField * v, Squaring::SourceScaling scaling, double factor, double scale)
{
  const auto expected = zemtest::LibrarySquaring(v, scaling, factor, scale);
  for (const auto & way : zemtest::SquaringWays())
  {
    for (const itk::ThreadIdType workUnits : { 1u, 2u, 7u })
    {
      const auto result = zemtest::KernelSquaring(v, scaling, factor, scale, workUnits, way);
      EXPECT_TRUE(zemtest::CloseValues(expected.GetPointer(), result.GetPointer()))
        << workUnits << " work units, " << way.name;
    }
  }
}

const double nan      = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

const struct FieldCase
{
  const char *  name;
  FieldFunction f;
} fieldCases[] = {
  { "zero", [](const VectorField::PointType &) { return zemtest::Vec(0.0, 0.0, 0.0); } },
  // A still background around a moving middle, as in a registration's first squaring.
  { "still background",
    [](const VectorField::PointType & p)
    {
      const bool moving = std::abs(p[0] - 4.0) < 3.0 && std::abs(p[1] - 6.0) < 4.0;
      return moving ? zemtest::Vec(0.3 * std::sin(p[1]), -0.45 * std::cos(p[0]), 0.2 * p[2]) : zemtest::Vec(0.0, 0.0, 0.0);
    } },
  { "tiny",
    [](const VectorField::PointType & p)
    { return zemtest::Vec(1e-7 * std::sin(p[1]), -3e-12 * std::cos(p[0] + p[2]), 1e-300 * p[0]); } },
  // Distances of exactly zero, one half and whole voxels along some axes, not others.
  { "grid steps",
    [](const VectorField::PointType & p)
    { return zemtest::Vec(std::fmod(std::abs(p[1]), 3.0) < 1.0 ? 0.5 : 0.0, std::floor(0.5 * p[0]), -0.25 * std::floor(p[2])); } },
  // Points beyond every face of the grid, and in its last cells.
  { "outwards",
    [](const VectorField::PointType & p)
    { return zemtest::Vec(1.7 * p[0] - 4.0, 9.0 * std::sin(p[1]), 2.0 * p[2] + 1.0); } },
  { "not finite",
    [](const VectorField::PointType & p)
    {
      const double s = std::sin(3.0 * p[0] + 2.0 * p[1] + p[2]);
      const double a = s > 0.95 ? nan : s < -0.95 ? infinity : s < -0.9 ? -infinity : 0.6 * s;
      const double b = std::abs(s) < 0.02 ? 1e300 : 0.3;
      return zemtest::Vec(a, b, std::abs(s) > 0.97 ? -infinity : 0.25 * std::cos(p[1]));
    } },
};

const struct ScalingCase
{
  const char *            name;
  Squaring::SourceScaling scaling;
  double                  factor;
  double                  scale;
} scalingCases[] = {
  { "as read", Squaring::SourceScaling::None, 1.0, 1.0 },
  { "scaled", Squaring::SourceScaling::Scale, 1.0, 1.0 / 1024.0 },
  { "factor then scale", Squaring::SourceScaling::FactorThenScale, -1.0, 0.375 },
};

void
ExpectLibraryBitsOnEveryField(const std::array<unsigned, 3> & size, const std::array<double, 3> & spacing, double angle)
{
  for (const FieldCase & f : fieldCases)
  {
    const auto v = MakeField(size, spacing, angle, f.f);
    for (const ScalingCase & s : scalingCases)
    {
      SCOPED_TRACE(std::string(f.name) + ", " + s.name);
      ExpectLibraryBits(v, s.scaling, s.factor, s.scale);
    }
  }
}
} // namespace

TEST(DisplacementFieldSquaringLines, ShortAndOddLinesGiveTheLibrarysValues)
{
  // Lines of one to three voxels (shorter than a group of four), odd lengths, and lengths
  // around the end of a chunk of the line.
  for (const unsigned length : { 1u, 2u, 3u, 5u, 7u, 31u, 63u, 64u, 65u, 67u })
  {
    SCOPED_TRACE("line length " + std::to_string(length));
    ExpectLibraryBitsOnEveryField({ { length, 17, 16 } }, { { 1.0, 1.0, 1.0 } }, 0.0);
  }
}

TEST(DisplacementFieldSquaringLines, ObliqueAndAnisotropicGridsGiveTheLibrarysValues)
{
  const struct
  {
    const char *            name;
    std::array<unsigned, 3> size;
    std::array<double, 3>   spacing;
    double                  angle;
  } grids[] = {
    { "anisotropic", { { 19, 16, 17 } }, { { 0.6, 1.3, 2.1 } }, 0.0 },
    { "oblique", { { 21, 17, 16 } }, { { 1.0, 1.0, 1.0 } }, 0.5 },
    { "oblique, anisotropic, short lines", { { 3, 18, 16 } }, { { 1.7, 0.8, 1.1 } }, -1.1 },
  };
  for (const auto & g : grids)
  {
    SCOPED_TRACE(g.name);
    ExpectLibraryBitsOnEveryField(g.size, g.spacing, g.angle);
  }
}
