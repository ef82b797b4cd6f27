/*
 * Checks the fixed-point inversion of a displacement field against results known in advance:
 * closed formulas for linear and constant fields, and composition with the forward field for a
 * smooth one. Several tests build a field from a function of the physical point, invert it through
 * the shared Invert helper, and turn each output index back into a point to evaluate the formula
 * there. An iteration count of n stands for n + 1 passes of v <- -u(y + v), starting from zero.
 * The others cover a separate output grid, the error for a missing input and the printed text.
 */
#include "field/itkFixedPointInverseDisplacementFieldImageFilter.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkVectorLinearInterpolateImageFunction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace
{
using InverseFilterType = itk::FixedPointInverseDisplacementFieldImageFilter<VectorField, VectorField>;

// Gives the filter the field's own origin, spacing and size for its output. Zero work units leaves
// the filter's default count in place. The returned smart pointer keeps the image alive after the
// local filter is gone.
VectorField::Pointer
Invert(const VectorField * field, unsigned int iterations, unsigned int workUnits = 0)
{
  auto filter = InverseFilterType::New();
  filter->SetInput(field);
  filter->SetOutputOrigin(field->GetOrigin());
  filter->SetOutputSpacing(field->GetSpacing());
  filter->SetSize(field->GetLargestPossibleRegion().GetSize());
  filter->SetNumberOfIterations(iterations);
  if (workUnits > 0)
  {
    filter->SetNumberOfWorkUnits(workUnits);
  }
  filter->UpdateLargestPossibleRegion();
  return filter->GetOutput();
}

// Tells whether an index lies at least margin voxels inside a grid whose indices start at zero.
// With size 32 and margin 4, indices 4 to 27 are accepted on each axis. The size is cast to a
// signed type before the subtraction, so a margin larger than the size gives a negative limit and
// not a huge unsigned one.
bool
Interior(const VectorField * field, const VectorField::IndexType & index, long margin)
{
  const auto size = field->GetLargestPossibleRegion().GetSize();
  for (unsigned int d = 0; d < 3; ++d)
  {
    if (index[d] < margin || index[d] >= static_cast<long>(size[d]) - margin)
    {
      return false;
    }
  }
  return true;
}
} // namespace

// u(x) = (a x0, 0, 0) is interpolated exactly, so the passes follow v <- -a (y + v) from v = 0:
// after P passes v0(y) = -a y0 (1 - (-a)^P) / (1 + a).
TEST(FixedPointInverseDisplacementFieldImageFilter, PassesOfTheIterationOnALinearField)
{
  struct Case
  {
    const char *  name;
    zemtest::Grid grid;
    unsigned int  iterations;
  };
  zemtest::Grid anisotropicRotated;
  anisotropicRotated.size    = { { 16, 20, 12 } };
  anisotropicRotated.spacing = { { 0.5, 1.5, 2.0 } };
  anisotropicRotated.rotated = true;
  const Case   cases[]       = { { "no iteration: one pass", zemtest::Grid{}, 0 },
                                 { "one iteration: two passes", zemtest::Grid{}, 1 },
                                 { "default five iterations: six passes", zemtest::Grid{}, 5 },
                                 { "twenty iterations: twenty-one passes", zemtest::Grid{}, 20 },
                                 { "rotated anisotropic grid, five iterations", anisotropicRotated, 5 } };
  // With a = 0.5 one pass gives v0 = -0.5 y0 and two give -0.5 (y0 - 0.5 y0) = -0.25 y0; the
  // values swing around the exact inverse, -y0 / 3. Even at twenty-one passes, one pass more or
  // less changes the factor by over 2e-7, far above the 1e-9 allowed below.
  const double a             = 0.5;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto field =
      zemtest::MakeField(c.grid, [a](const VectorField::PointType & p) { return zemtest::Vec(a * p[0], 0, 0); });
    auto filter = InverseFilterType::New();
    EXPECT_EQ(filter->GetNumberOfIterations(), 5u);
    auto inverse = Invert(field, c.iterations);

    const double                                        passes = c.iterations + 1.0;
    const double                                        factor = -a * (1.0 - std::pow(-a, passes)) / (1.0 + a);
    itk::ImageRegionConstIteratorWithIndex<VectorField> it(inverse, inverse->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      VectorField::PointType y;
      inverse->TransformIndexToPhysicalPoint(it.GetIndex(), y);
      ASSERT_NEAR(it.Get()[0], factor * y[0], 1e-9) << "at " << it.GetIndex();
      ASSERT_EQ(it.Get()[1], 0.0);
      ASSERT_EQ(it.Get()[2], 0.0);
    }
  }
}

TEST(FixedPointInverseDisplacementFieldImageFilter, ZeroAndConstantFields)
{
  struct Case
  {
    const char *           name;
    VectorField::PixelType c;
  };
  const Case    cases[] = { { "zero field", zemtest::Vec(0, 0, 0) },
                            { "sub-voxel translation", zemtest::Vec(0.3, -0.45, 0.2) },
                            { "translation by several voxels", zemtest::Vec(3.5, 0, -2.25) } };
  zemtest::Grid grid;
  // Unequal spacings make an offset a different number of voxels on each axis: -2.25 along the
  // last axis is 1.125 voxels at spacing 2.
  grid.spacing = { { 1.0, 0.5, 2.0 } };
  grid.origin  = { { -3.0, 2.0, 1.0 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto field = zemtest::MakeField(grid, [&c](const VectorField::PointType &) { return c.c; });
    // On the field's own grid the first pass reads u at y itself, so -c is found everywhere,
    // and later passes either read the same constant or leave the value alone.
    auto                                                inverse = Invert(field, 5);
    itk::ImageRegionConstIteratorWithIndex<VectorField> it(inverse, inverse->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      for (unsigned int d = 0; d < 3; ++d)
      {
        ASSERT_NEAR(it.Get()[d], -c.c[d], 1e-12) << "at " << it.GetIndex();
      }
    }
  }
}

// An output grid wider than the input: voxels whose point lies outside the input never move.
TEST(FixedPointInverseDisplacementFieldImageFilter, OutputGridWiderThanTheField)
{
  zemtest::Grid grid;
  const auto    c     = zemtest::Vec(0.75, -0.5, 0.25);
  auto          field = zemtest::MakeField(grid, [&c](const VectorField::PointType &) { return c; });

  auto filter = InverseFilterType::New();
  filter->SetInput(field);
  const double origin[3]  = { -4.0, -4.0, -4.0 };
  const double spacing[3] = { 1.0, 1.0, 1.0 };
  filter->SetOutputOrigin(origin);
  filter->SetOutputSpacing(spacing);
  // Output points run from -4 to 19 on each axis while the field's voxel centres run from 0 to 15,
  // which leaves a border of four voxels on every side that the field does not cover.
  InverseFilterType::SizeType size = { { 24, 24, 24 } };
  filter->SetSize(size);
  filter->UpdateLargestPossibleRegion();
  VectorField::Pointer inverse = filter->GetOutput();

  EXPECT_EQ(inverse->GetLargestPossibleRegion().GetSize(), size);
  EXPECT_EQ(inverse->GetLargestPossibleRegion().GetIndex(), VectorField::IndexType({ { 0, 0, 0 } }));
  EXPECT_EQ(inverse->GetOrigin(), VectorField::PointType(origin));
  EXPECT_EQ(inverse->GetSpacing(), VectorField::SpacingType(spacing));
  EXPECT_EQ(filter->GetOutputSpacing(), VectorField::SpacingType(spacing));
  EXPECT_EQ(filter->GetSize(), size);

  unsigned int                                        inside = 0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(inverse, inverse->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    VectorField::PointType y;
    inverse->TransformIndexToPhysicalPoint(it.GetIndex(), y);
    bool yInside = true;
    for (unsigned int d = 0; d < 3; ++d)
    {
      yInside = yInside && y[d] >= -0.5 && y[d] < 15.5;
    }
    inside += yInside ? 1 : 0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // Equality can be exact because 0.75, -0.5 and 0.25, and the interpolation weights they lead
      // to, are short binary fractions. A voxel whose later passes read outside the field, such as
      // y0 = 0 moved to -0.75, must keep the -c found in its first pass.
      ASSERT_EQ(it.Get()[d], yInside ? -c[d] : 0.0) << "at " << it.GetIndex();
    }
  }
  // Makes sure that the branch for covered points was really taken, once for each voxel of the
  // field.
  EXPECT_EQ(inside, 16u * 16u * 16u);
}

// A smooth field of a few voxels: the inverse composed with the field is close to the identity
// both ways, with the field evaluated from its formula, not from the grid.
TEST(FixedPointInverseDisplacementFieldImageFilter, SmoothFieldComposedWithItsInverse)
{
  zemtest::Grid grid;
  grid.size       = { { 32, 32, 32 } };
  grid.spacing    = { { 1.0, 1.0, 1.0 } };
  grid.rotated    = true;
  const double pi = 3.14159265358979323846;
  // The amplitudes 2, 1.5 and 1 keep the norm below sqrt(7.25), about 2.7 voxels. The matrix of
  // partial derivatives has a norm of at most about 0.51, so a pass leaves roughly half of the
  // error at worst, and 21 passes bring it to about a millionth. What remains comes mainly from
  // interpolation on the grid.
  auto         u  = [pi](const VectorField::PointType & p)
  {
    return zemtest::Vec(2.0 * std::sin(2 * pi * p[1] / 32.0) * std::sin(pi * p[2] / 32.0),
                        -1.5 * std::sin(pi * p[0] / 32.0),
                        1.0 * std::cos(2 * pi * p[0] / 32.0) * std::sin(pi * p[1] / 32.0));
  };
  auto field   = zemtest::MakeField(grid, u);
  auto inverse = Invert(field, 20);

  double rightError = 0.0; // |v(y) + u(y + v(y))|
  double leftError  = 0.0; // |u(x) + v(x + u(x))|, v read at grid points only where x + u(x) is one
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(inverse, inverse->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // With displacements below 2.7 voxels, a margin of 4 keeps the displaced points inside the
    // grid, away from the border where values can no longer be interpolated.
    if (!Interior(inverse, it.GetIndex(), 4))
    {
      continue;
    }
    VectorField::PointType y;
    inverse->TransformIndexToPhysicalPoint(it.GetIndex(), y);
    const auto v = it.Get();
    rightError   = std::max(rightError, (v + u(y + v)).GetNorm());
  }
  // Left inverse, on the field's own points: v(x + u(x)) interpolated from the inverse.
  using InterpolatorType = itk::VectorLinearInterpolateImageFunction<VectorField, double>;
  auto interpolator      = InterpolatorType::New();
  interpolator->SetInputImage(inverse);
  for (it.GoToBegin(); !it.IsAtEnd(); ++it)
  {
    if (!Interior(inverse, it.GetIndex(), 4))
    {
      continue;
    }
    VectorField::PointType x;
    inverse->TransformIndexToPhysicalPoint(it.GetIndex(), x);
    const auto             ux = u(x);
    // x + ux generally lies between voxels, so v is interpolated here as well. This adds an error
    // that the first loop does not have, and leftError has the wider bound.
    const auto             vx = interpolator->Evaluate(x + ux);
    VectorField::PixelType sum;
    for (unsigned int d = 0; d < 3; ++d)
    {
      sum[d] = ux[d] + vx[d];
    }
    leftError = std::max(leftError, sum.GetNorm());
  }
  EXPECT_LT(rightError, 0.025);
  EXPECT_LT(leftError, 0.05);
  // EXPECT_LT does not end the test, so the measured errors reach the test report even when a
  // bound is missed.
  RecordProperty("rightError", std::to_string(rightError));
  RecordProperty("leftError", std::to_string(leftError));
}

TEST(FixedPointInverseDisplacementFieldImageFilter, OneWorkUnitAndSeveralAgree)
{
  zemtest::Grid grid;
  grid.size = { { 20, 18, 16 } };
  auto field =
    zemtest::MakeField(grid,
                       [](const VectorField::PointType & p) {
                         return zemtest::Vec(std::sin(p[1] / 3.0), std::cos(p[2] / 4.0), 0.5 * std::sin(p[0] / 5.0));
                       });
  zemtest::ExpectSameForAnyWorkUnits([&field](unsigned int units) { return Invert(field, 5, units); });
}

TEST(FixedPointInverseDisplacementFieldImageFilter, MissingInputIsRefused)
{
  auto filter = InverseFilterType::New();
  try
  {
    filter->Update();
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    // The description contains the filter's address, so the expected text can only be put together
    // at run time, from this very instance.
    std::ostringstream expected;
    expected << "ITK ERROR: FixedPointInverseDisplacementFieldImageFilter(" << filter.GetPointer()
             << "): \n Input is missing.";
    EXPECT_EQ(std::string(e.GetDescription()), expected.str());
  }
}

TEST(FixedPointInverseDisplacementFieldImageFilter, PrintsTheNumberOfIterations)
{
  auto filter = InverseFilterType::New();
  // 20 differs from the default of 5, so the printed value has to come from the setter. The
  // newline in the searched text rules out a longer number such as 200.
  filter->SetNumberOfIterations(20);
  std::ostringstream os;
  filter->Print(os);
  EXPECT_NE(os.str().find("Number of iterations: 20\n"), std::string::npos);
  EXPECT_STREQ(filter->GetNameOfClass(), "FixedPointInverseDisplacementFieldImageFilter");
}
