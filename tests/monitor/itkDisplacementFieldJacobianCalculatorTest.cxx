/*
 * Compares a calculator of harmonic energy, Jacobian determinants and their statistics with the
 * library's separate classes and with a plain scan written here. A field is sampled from a
 * formula, the library supplies the reference energy and determinants, and PlainScan derives
 * minimum, maximum, folded count and ordered values from those determinants. Nearly everything is
 * compared bit for bit, so a change in the order of floating-point operations can fail these
 * tests. On the calculator, SetField and Compute have to come before its results are read.
 */
#include "monitor/itkDisplacementFieldJacobianCalculator.h"
#include "zemTestImages.h"

#include "itkDisplacementFieldJacobianDeterminantFilter.h"
#include "itkWarpHarmonicEnergyCalculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
using Calculator    = itk::DisplacementFieldJacobianCalculator<VectorField, double>;
using FieldFunction = std::function<VectorField::PixelType(const VectorField::PointType &)>;

// Reference results for one field, copied out so that they outlive the filters that produced them.
struct LibraryValues
{
  double              harmonicEnergy;
  std::vector<double> determinants; // buffer order
};

LibraryValues
FromTheLibrary(const VectorField * field)
{
  auto harmonic = itk::WarpHarmonicEnergyCalculator<VectorField>::New();
  harmonic->SetImage(field);
  harmonic->Compute();
  auto jacobian = itk::DisplacementFieldJacobianDeterminantFilter<VectorField, double, ScalarImage>::New();
  // Derivatives are taken per physical unit and not per voxel, which matters on the grids whose
  // spacing is not 1.
  jacobian->UseImageSpacingOn();
  jacobian->SetInput(field);
  jacobian->UpdateLargestPossibleRegion();
  const ScalarImage * out = jacobian->GetOutput();
  const double *      p   = out->GetBufferPointer();
  // The determinants are copied because the output buffer goes away with the filter on return.
  // Updating the largest region beforehand makes the buffer cover the whole grid.
  return { harmonic->GetHarmonicEnergy(), std::vector<double>(p, p + out->GetBufferedRegion().GetNumberOfPixels()) };
}

// The statistics as a plain scan computes them; the values at the positions come from a
// full sort, or, with NaNs (which leave no order to sort by), from one partial selection
// after another in buffer order, as the observer has always taken them.
struct PlainStatistics
{
  // Here ordered[i] belongs to positions[i], and folded counts determinants at or below zero.
  double              min;
  double              max;
  std::size_t         folded;
  std::vector<double> ordered;
};

// Takes the values by copy because both branches reorder them. The list must not be empty, since
// the scan starts from its first value.
PlainStatistics
PlainScan(std::vector<double> values, const std::vector<itk::SizeValueType> & positions, bool hasNaNs = false)
{
  PlainStatistics s{ values[0], values[0], 0, {} };
  for (const double v : values)
  {
    // With a NaN as v the comparison is false and the running value stays. A NaN in values[0] is
    // kept to the end for the same reason, so the result depends on where the NaNs lie.
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    // Zero counts as folded, a NaN does not.
    s.folded += (v <= 0);
  }
  if (!hasNaNs)
  {
    std::sort(values.begin(), values.end());
    for (const itk::SizeValueType position : positions)
    {
      // A position past the end reads the largest value.
      s.ordered.push_back(values[std::min<std::size_t>(position, values.size() - 1)]);
    }
    return s;
  }
  double * begin = values.data();
  double * end   = begin + values.size();
  double * lower = begin;
  for (const itk::SizeValueType position : positions)
  {
    double * nth = begin + std::min<std::size_t>(position, values.size() - 1);
    // Everything before lower is already in its final place, so the selection needs just the rest.
    // A position below lower, such as a repeated one, is read without another selection.
    if (nth >= lower)
    {
      std::nth_element(lower, nth, end);
      lower = nth + 1;
    }
    s.ordered.push_back(*nth);
  }
  return s;
}

// Stricter than == in one way and looser in another: 0.0 and -0.0 differ, while a NaN equals a NaN
// with the same bits.
bool
SameBits(double a, double b)
{
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Ascending positions, as the selection in PlainScan expects. For the 19 * 16 * 13 = 3952 voxels
// of the skewed grid they are 7, 39, 1976, 3912, 3944 and 3957; the last lies past the end and
// must read the largest value, at 3951.
std::vector<itk::SizeValueType>
Positions(std::size_t count)
{
  const auto M = static_cast<double>(count);
  return {
    static_cast<itk::SizeValueType>(std::floor(0.002 * M)), static_cast<itk::SizeValueType>(std::floor(0.01 * M)),
    static_cast<itk::SizeValueType>(std::floor(0.5 * M)),   static_cast<itk::SizeValueType>(std::floor(0.99 * M)),
    static_cast<itk::SizeValueType>(std::floor(0.998 * M)), count + 5
  };
}

// Three different sizes and spacings plus a rotation, so that mixed-up axes or strides cannot go
// unnoticed as they might on a cube.
zemtest::Grid
SkewedGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 19, 16, 13 } };
  grid.spacing = { { 0.5, 1.0, 1.5 } };
  grid.origin  = { { 3.0, -6.0, 1.0 } };
  grid.rotated = true;
  return grid;
}

const FieldFunction wavy = [](const VectorField::PointType & p)
{ return zemtest::Vec(0.8 * std::sin(0.4 * p[1]), 0.6 * std::cos(0.3 * p[0] + p[2]), 0.02 * p[0] * p[1]); };
// Strong enough to fold: determinants at and below zero.
const FieldFunction folding = [](const VectorField::PointType & p)
{ return zemtest::Vec(4.0 * std::sin(0.9 * p[0]), 3.0 * std::cos(0.7 * p[1]) * std::sin(p[2]), -0.5 * p[2]); };
// All derivatives vanish, so every determinant is 1 and the energy is 0: each ordered statistic
// has to cope with nothing but ties.
const FieldFunction translation = [](const VectorField::PointType &) { return zemtest::Vec(1.5, -2.0, 0.25); };
// u_x = -x on a unit grid: the first row of Id + J vanishes, so every determinant is zero.
const FieldFunction flattening = [](const VectorField::PointType & p) { return zemtest::Vec(-p[0], 0.1, 0.0); };
} // namespace

TEST(DisplacementFieldJacobianCalculator, AgreesWithTheLibraryClasses)
{
  struct Case
  {
    const char *  name;
    zemtest::Grid grid;
    FieldFunction field;
  };
  const zemtest::Grid unit;
  const Case          cases[] = {
             { "wavy, unit grid", unit, wavy },
             { "wavy, skewed grid", SkewedGrid(), wavy },
             { "folding", SkewedGrid(), folding },
             { "translation: one value", SkewedGrid(), translation },
             { "all zero determinants", unit, flattening },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto          field     = zemtest::MakeField(c.grid, c.field);
    const LibraryValues library   = FromTheLibrary(field);
    const auto          positions = Positions(library.determinants.size());
    const auto          plain     = PlainScan(library.determinants, positions);

    auto calculator = Calculator::New();
    calculator->SetField(field);
    calculator->Compute();
    // The energy may differ by rounding from the library's sum. The tolerance is relative, so for
    // the translation, whose energy is 0, it shrinks to zero and the result must be exact.
    EXPECT_NEAR(calculator->GetHarmonicEnergy(), library.harmonicEnergy, 1e-13 * library.harmonicEnergy);

    const std::vector<double> & determinants = calculator->GetDeterminants();
    ASSERT_EQ(determinants.size(), library.determinants.size());
    // Counted and checked once, so a wrong formula gives one failure and not thousands.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < determinants.size(); ++i)
    {
      mismatches += !SameBits(determinants[i], library.determinants[i]);
    }
    EXPECT_EQ(mismatches, 0u);

    EXPECT_TRUE(SameBits(calculator->GetMinimumDeterminant(), plain.min));
    EXPECT_TRUE(SameBits(calculator->GetMaximumDeterminant(), plain.max));
    EXPECT_EQ(calculator->GetNumberOfFoldedVoxels(), plain.folded);
    const std::vector<double> ordered = calculator->ComputeOrderStatistics(positions);
    ASSERT_EQ(ordered.size(), plain.ordered.size());
    for (std::size_t i = 0; i < ordered.size(); ++i)
    {
      EXPECT_TRUE(SameBits(ordered[i], plain.ordered[i])) << "position " << positions[i];
    }
  }
}

// Guards the other tests: were the folding field too weak, they would pass without having met a
// determinant at or below zero. Its first component has slopes up to 4 * 0.9 = 3.6, enough to push
// 1 + du_x/dx well below zero.
TEST(DisplacementFieldJacobianCalculator, FoldingFieldHasFoldedVoxelsAndANonPositiveMinimum)
{
  auto calculator = Calculator::New();
  calculator->SetField(zemtest::MakeField(SkewedGrid(), folding));
  calculator->Compute();
  EXPECT_GT(calculator->GetNumberOfFoldedVoxels(), 0u);
  EXPECT_LE(calculator->GetMinimumDeterminant(), 0.0);
  EXPECT_GT(calculator->GetMaximumDeterminant(), 1.0);
}

TEST(DisplacementFieldJacobianCalculator, OneWorkUnitAndSeveralGiveTheSameValues)
{
  const auto field = zemtest::MakeField(SkewedGrid(), folding);
  auto       one   = Calculator::New();
  one->SetNumberOfWorkUnits(1);
  one->SetField(field);
  one->Compute();
  auto several = Calculator::New();
  // Seven divides none of 19, 16 and 13, so the split is uneven along whichever axis it is made.
  several->SetNumberOfWorkUnits(7);
  several->SetField(field);
  several->Compute();
  // The energy adds its lines in order whatever the split, so even the sum agrees exactly.
  EXPECT_TRUE(SameBits(one->GetHarmonicEnergy(), several->GetHarmonicEnergy()));
  // Vector equality would fail on NaNs even if both runs agreed; the folding field has none.
  EXPECT_EQ(one->GetDeterminants(), several->GetDeterminants());
  const auto positions = Positions(one->GetDeterminants().size());
  EXPECT_EQ(one->ComputeOrderStatistics(positions), several->ComputeOrderStatistics(positions));
}

// With NaNs the results depend on the order in which values are visited, so agreement here means
// that the calculator keeps the plain scan's order.
TEST(DisplacementFieldJacobianCalculator, NaNsGiveWhatAScanInBufferOrderGives)
{
  const auto   field             = zemtest::MakeField(SkewedGrid(), wavy);
  const double nan               = std::numeric_limits<double>::quiet_NaN();
  // At the grid's corner the one-sided differences use the voxel's own value, so determinant 0
  // becomes NaN, and with it the minimum and maximum of the scan.
  field->GetBufferPointer()[0]   = zemtest::Vec(nan, 0.0, 0.0);
  // Voxel (17, 8, 2), off the faces: central differences skip the voxel itself, so the NaN shows
  // up in the determinants of its six neighbours.
  field->GetBufferPointer()[777] = zemtest::Vec(0.0, nan, 0.0);
  const LibraryValues library    = FromTheLibrary(field);
  const auto          positions  = Positions(library.determinants.size());
  const auto          plain      = PlainScan(library.determinants, positions, true);

  auto calculator = Calculator::New();
  calculator->SetField(field);
  calculator->Compute();
  EXPECT_TRUE(SameBits(calculator->GetMinimumDeterminant(), plain.min));
  EXPECT_TRUE(SameBits(calculator->GetMaximumDeterminant(), plain.max));
  const std::vector<double> ordered = calculator->ComputeOrderStatistics(positions);
  for (std::size_t i = 0; i < ordered.size(); ++i)
  {
    EXPECT_TRUE(SameBits(ordered[i], plain.ordered[i])) << "position " << positions[i];
  }
}

// Covers both ends of the calculator's life: Compute without a field must throw with this message,
// and after a successful run ReleaseDeterminants must leave the list empty.
TEST(DisplacementFieldJacobianCalculator, ReleaseAndMissingField)
{
  auto calculator = Calculator::New();
  EXPECT_EQ(zemtest::ItkErrorOf([&] { calculator->Compute(); }),
            zemtest::ItkError(calculator, "No field to compute the Jacobian of"));
  calculator->SetField(zemtest::MakeField(zemtest::Grid(), wavy));
  calculator->Compute();
  // The default grid has 16 voxels per axis. The check shows that there was something to release.
  EXPECT_EQ(calculator->GetDeterminants().size(), 16u * 16u * 16u);
  calculator->ReleaseDeterminants();
  EXPECT_TRUE(calculator->GetDeterminants().empty());
}
