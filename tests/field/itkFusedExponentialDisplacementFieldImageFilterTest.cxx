/*
 * Compares the fused exponential of a vector field with the library's filter. Both are driven
 * through the one template Exponential with the same Settings, so a difference comes from the
 * filters and not from how they were set up. The fields are functions of the physical point,
 * chosen for the number of squarings they need and for where their vectors lead, and are laid on
 * plain, rotated and tall grids. Further tests update one filter again after its input has
 * changed, since it keeps memory between updates.
 */
#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"
#include "zemCloseValues.h"
#include "zemTestImages.h"

#include "itkExponentialDisplacementFieldImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace
{
using LibraryExponential = itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
using FusedExponential   = itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
using FieldFunction      = std::function<VectorField::PixelType(const VectorField::PointType &)>;

// An aggregate that the case tables fill by position: { true, false, 6 } means inverse, fixed
// number, six squarings and the default work units, and empty braces mean all defaults. The
// maximum has two roles: it caps the automatic count, and it is the count itself when automatic is
// false.
struct Settings
{
  bool         inverse{ false };
  bool         automatic{ true };
  unsigned int maximum{ 20 };
  unsigned int workUnits{ 0 };
};

template<typename TFilter>
VectorField::Pointer
Exponential(const VectorField * v, const Settings & s, TFilter * filter)
{
  filter->SetInput(v);
  filter->SetComputeInverse(s.inverse);
  filter->SetAutomaticNumberOfIterations(s.automatic);
  filter->SetMaximumNumberOfIterations(s.maximum);
  if (s.workUnits > 0)
  {
    filter->SetNumberOfWorkUnits(s.workUnits);
  }
  filter->UpdateLargestPossibleRegion();
  // Graft shares the filter's pixel buffer and takes over its geometry without copying pixels, so
  // the result is free of the pipeline and stays valid when the caller's filter is destroyed.
  VectorField::Pointer out = VectorField::New();
  out->Graft(filter->GetOutput());
  return out;
}

VectorField::Pointer
LibraryResult(const VectorField * v, const Settings & s)
{
  auto filter = LibraryExponential::New();
  return Exponential(v, s, filter.GetPointer());
}

VectorField::Pointer
FusedResult(const VectorField * v, const Settings & s)
{
  auto filter = FusedExponential::New();
  return Exponential(v, s, filter.GetPointer());
}

// Same grid and the same bits at every voxel (so -0 differs from +0).
::testing::AssertionResult
SameBits(const VectorField * a, const VectorField * b)
{
  // The loop takes its count from a and indexes b with it too, so the regions have to match first.
  if (a->GetBufferedRegion() != b->GetBufferedRegion())
  {
    return ::testing::AssertionFailure() << "different buffered regions";
  }
  const std::size_t count = a->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    if (std::memcmp(&a->GetBufferPointer()[i], &b->GetBufferPointer()[i], sizeof(VectorField::PixelType)) != 0)
    {
      return ::testing::AssertionFailure()
             << "voxel " << i << ": " << a->GetBufferPointer()[i] << " against " << b->GetBufferPointer()[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Spacing, origin and rotation all differ from the plain grid, so a displacement in physical units
// is not the same as one in voxels. A filter that mixed up the two could still pass on the unit
// grid.
zemtest::Grid
SkewedGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 17, 14, 12 } };
  grid.spacing = { { 0.5, 1.0, 1.5 } };
  grid.origin  = { { 3.0, -6.0, 1.0 } };
  grid.rotated = true;
  return grid;
}

zemtest::Grid
TallGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 9, 45, 7 } };
  grid.spacing = { { 1.0, 0.7, 1.3 } };
  grid.origin  = { { -1.0, 2.0, 0.5 } };
  return grid;
}

// On the unit grid the last component reaches 0.05 * 15 * 15 = 11.25 and the norm stays below
// 11.7, so 2 + log2 of it is about 5.5 and six squarings are made.
const FieldFunction wavy = [](const VectorField::PointType & p)
{ return zemtest::Vec(2.5 * std::sin(0.4 * p[1]), 1.7 * std::cos(0.2 * p[0] + p[2]), 0.05 * p[0] * p[1]); };
// Up to 9 mm outwards, so that many warped points fall outside the grid.
const FieldFunction outwards = [](const VectorField::PointType & p)
{ return zemtest::Vec(0.6 * p[0] + 0.5, -0.4 * p[1] + 1.0, 0.3 * p[2] * std::cos(p[0])); };
// A few vectors far beyond any grid, and many rows: the voxel code and the vector code
// meet in one field, over several bands of lines.
const FieldFunction farAway = [](const VectorField::PointType & p)
{
  // The sine exceeds 0.98 in size over about an eighth of its period, which scatters the far
  // vectors among ordinary ones. With the smallest spacing of 0.7, 2 + log2(3e10 / 0.7) is about
  // 37, so the default maximum of 20 sets the count.
  const bool far = std::abs(std::sin(7.0 * p[0] + 3.0 * p[1] + p[2])) > 0.98;
  return zemtest::Vec(far ? 3e10 : 0.7 * std::sin(p[1]), far ? -2e9 : 0.4, 0.5 * std::cos(p[2]));
};
const FieldFunction zero = [](const VectorField::PointType &) { return zemtest::Vec(0.0, 0.0, 0.0); };
// Largest norm between a quarter and a half of the spacing: one squaring.
const FieldFunction quarter = [](const VectorField::PointType & p)
{ return zemtest::Vec(0.3 * std::sin(0.5 * p[2]), 0.1 * std::cos(p[0]), 0.05); };
// On the unit grid the norm is at most about 0.015, and 2 + log2(0.015) is about -4, which gives
// no squaring.
const FieldFunction tiny = [](const VectorField::PointType & p) { return zemtest::Vec(1e-3 * p[0], 0.0, -1e-3); };
} // namespace

TEST(FusedExponentialDisplacementFieldImageFilter, TheLibraryExponentialUpToRoundings)
{
  struct Case
  {
    const char *  name;
    zemtest::Grid grid;
    FieldFunction field;
    Settings      settings;
  };
  const zemtest::Grid unit;
  const Case          cases[] = {
             { "wavy on a unit grid", unit, wavy, {} },
             { "wavy on a unit grid, inverse", unit, wavy, { true } },
             { "wavy on a skewed grid", SkewedGrid(), wavy, {} },
             { "wavy on a skewed grid, inverse", SkewedGrid(), wavy, { true } },
             { "outwards, extrapolated", SkewedGrid(), outwards, {} },
             { "outwards, extrapolated, inverse", SkewedGrid(), outwards, { true } },
             { "some vectors far away, many rows", TallGrid(), farAway, {} },
             { "some vectors far away, many rows, inverse", TallGrid(), farAway, { true } },
             { "zero field: one squaring", SkewedGrid(), zero, {} },
             { "zero field: one squaring, inverse", SkewedGrid(), zero, { true } },
             { "quarter voxel: one squaring", unit, quarter, {} },
             { "quarter voxel: one squaring, inverse", unit, quarter, { true } },
             { "small field: no squaring", unit, tiny, {} },
             { "small field: no squaring, inverse", unit, tiny, { true } },
             { "fixed number of squarings", SkewedGrid(), wavy, { false, false, 5 } },
             { "fixed, inverse", SkewedGrid(), wavy, { true, false, 6 } },
             { "automatic number capped", SkewedGrid(), outwards, { false, true, 2 } },
             { "fixed zero squarings", SkewedGrid(), wavy, { true, false, 0 } },
             { "one work unit", SkewedGrid(), wavy, { false, true, 20, 1 } },
             { "seven work units", SkewedGrid(), wavy, { true, true, 20, 7 } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const VectorField::Pointer v = zemtest::MakeField(c.grid, c.field);
    // Vectors of up to 2.5e10 move their sampled points by units in the last place of their
    // own length, which the field's slope over the sampled cells carries into the sums: up
    // to 1e5 times the roundings of a sum, 1e-8 of the largest value, measured below 5e-10.
    EXPECT_TRUE(
      zemtest::CloseValues(LibraryResult(v, c.settings), FusedResult(v, c.settings), 1e5 * zemtest::roundings));
  }
}

TEST(FusedExponentialDisplacementFieldImageFilter, NumberOfSquaringsFollowsTheLibraryRule)
{
  // m / h = 1: 2 + log2(1) = 2, so 3 squarings; m / h = 4: 5 squarings; m / h = 1/16:
  // 2 - 4 < 0, none; a zero field: the library takes the smallest double as the
  // estimate, so one squaring.
  zemtest::Grid grid;
  // The smallest spacing, 0.5, is the h of the rule. A length of 2.0 gives m / h = 4 and 2 +
  // log2(4) = 4, and the count is one more than the whole part: 5.
  grid.spacing              = { { 2.0, 0.5, 1.0 } };
  auto           filter     = FusedExponential::New();
  const double   lengths[]  = { 0.5, 2.0, 1.0 / 32.0, 0.0 };
  const unsigned expected[] = { 3, 5, 0, 1 };
  for (unsigned int i = 0; i < 4; ++i)
  {
    const double length = lengths[i];
    // Only points beyond 10 on the first axis carry the vector, so the largest norm has to be
    // searched for over the field and cannot be read from its first voxels.
    const auto   v      = zemtest::MakeField(
      grid, [length](const VectorField::PointType & p) { return zemtest::Vec(p[0] > 10.0 ? length : 0.0, 0.0, 0.0); });
    EXPECT_EQ(filter->ComputeNumberOfSquarings(v), expected[i]) << "largest norm " << length;
  }
  // With the automatic count off, the maximum is returned as it is, even for the zero field that
  // gave 1 above.
  filter->AutomaticNumberOfIterationsOff();
  filter->SetMaximumNumberOfIterations(7);
  EXPECT_EQ(filter->ComputeNumberOfSquarings(zemtest::MakeField(grid, zero)), 7u);
}

TEST(FusedExponentialDisplacementFieldImageFilter, ReusedFilterFollowsItsInput)
{
  // The output and the scratch field keep their memory from one update to the next, and
  // the parity of the squarings changes with the field.
  const zemtest::Grid        grid     = SkewedGrid();
  const VectorField::Pointer v        = zemtest::MakeField(grid, wavy);
  const VectorField::Pointer original = zemtest::MakeField(grid, wavy);
  auto                       filter   = FusedExponential::New();
  filter->SetInput(v);
  // Doubling the field raises log2 of its norm by one, so 2.0 needs one squaring more than 1.0,
  // while 0.0 comes down to a single one. The return to 1.0 checks that nothing of the earlier
  // fields remains.
  const double factors[] = { 1.0, 0.3, 2.0, 0.0, 1.0 };
  for (const double factor : factors)
  {
    SCOPED_TRACE(factor);
    itk::ImageRegionIterator<VectorField>      it(v, v->GetBufferedRegion());
    itk::ImageRegionConstIterator<VectorField> in(original, v->GetBufferedRegion());
    for (; !it.IsAtEnd(); ++it, ++in)
    {
      // Scaled from the untouched original, so the factors do not multiply up.
      it.Set(in.Get() * factor);
    }
    // Writing pixels through an iterator leaves the image's time stamp alone. Without Modified the
    // next Update would find the output up to date and do nothing.
    v->Modified();
    filter->Update();
    EXPECT_TRUE(zemtest::CloseValues(LibraryResult(v, {}), filter->GetOutput()));
  }
  // The next update has to work without the memory it could reuse so far. The input's pixels are
  // unchanged, so Modified is what makes that update run.
  filter->ReleaseScratchField();
  v->Modified();
  filter->Update();
  EXPECT_TRUE(zemtest::CloseValues(LibraryResult(v, {}), filter->GetOutput()));
}

TEST(FusedExponentialDisplacementFieldImageFilter, DisconnectedOutputKeepsItsValues)
{
  // The scratch field is the filter's own; an output taken away keeps what it holds.
  const VectorField::Pointer v      = zemtest::MakeField(SkewedGrid(), wavy);
  auto                       filter = FusedExponential::New();
  filter->SetInput(v);
  filter->Update();
  VectorField::Pointer kept = filter->GetOutput();
  // From here the filter has a new output object, so GetOutput after the second update no longer
  // returns kept.
  kept->DisconnectPipeline();
  const VectorField::Pointer first = LibraryResult(v, {});

  itk::ImageRegionIterator<VectorField> it(v, v->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(it.Get() * 0.5);
  }
  v->Modified();
  filter->Update();
  EXPECT_TRUE(SameBits(first, kept));
  EXPECT_TRUE(zemtest::CloseValues(LibraryResult(v, {}), filter->GetOutput()));
}

TEST(FusedExponentialDisplacementFieldImageFilter, GridWithAnOffsetStartIndex)
{
  const VectorField::Pointer v      = zemtest::MakeField(SkewedGrid(), wavy);
  VectorField::RegionType    region = v->GetBufferedRegion();
  // Only the start index changes, not the size, so the allocated buffer still fits and no pixel
  // moves in memory. The origin stays as it was, so each value now sits at another physical point,
  // but both filters get the same shifted image.
  region.SetIndex({ { 4, -3, 2 } });
  v->SetRegions(region);
  for (const bool inverse : { false, true })
  {
    Settings s;
    s.inverse = inverse;
    EXPECT_TRUE(zemtest::CloseValues(LibraryResult(v, s), FusedResult(v, s))) << "inverse " << inverse;
  }
}

TEST(FusedExponentialDisplacementFieldImageFilter, PrintsTheLibraryLinesAndItsScratchField)
{
  auto               filter = FusedExponential::New();
  std::ostringstream os;
  filter->Print(os);
  EXPECT_NE(os.str().find("MaximumNumberOfIterations:   20"), std::string::npos);
  EXPECT_NE(os.str().find("ScratchField: "), std::string::npos);
  EXPECT_STREQ(filter->GetNameOfClass(), "FusedExponentialDisplacementFieldImageFilter");
}
