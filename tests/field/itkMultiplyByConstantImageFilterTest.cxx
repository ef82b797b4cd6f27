/*
 * Runs itk::MultiplyByConstantImageFilter over one rotated grid and compares each output
 * component, bit for bit in value, with a product computed here in double. MultiplyGrid and
 * VaryingVector build the input, and ExpectScaled does the comparison for double and float
 * constants, for separate and in-place output, and for different numbers of work units.
 * SetConstant has to mark the filter modified for the next Update to compute again, which the
 * tests that reuse one filter depend on.
 */
#include "field/itkMultiplyByConstantImageFilter.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The three sizes differ, so swapped axes would show, and the direction is rotated, so the
// direction check in ExpectScaled is not met by an identity matrix alone.
zemtest::Grid
MultiplyGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 17, 16, 19 } };
  grid.spacing = { { 0.75, 1.0, 1.5 } };
  grid.origin  = { { 1.0, -2.0, 0.5 } };
  grid.rotated = true;
  return grid;
}

// Each component follows its own formula of the position, so a component or voxel taken from the
// wrong place gives a different value.
VectorField::PixelType
VaryingVector(const VectorField::PointType & p)
{
  return zemtest::Vec(0.3 * p[0] - p[1], std::cos(p[2]) / 3.0, p[0] * p[2] + 0.1);
}

/** Checks every voxel of out against scale * in, computed here in double. */
void
ExpectScaled(const VectorField * in, const VectorField * out, double scale)
{
  EXPECT_EQ(out->GetLargestPossibleRegion(), in->GetLargestPossibleRegion());
  EXPECT_EQ(out->GetDirection(), in->GetDirection());
  itk::ImageRegionConstIterator<VectorField> i(in, in->GetLargestPossibleRegion());
  // The output is walked over the input's region, so the two iterators advance in step and the end
  // test on one serves for both.
  itk::ImageRegionConstIterator<VectorField> o(out, in->GetLargestPossibleRegion());
  for (; !i.IsAtEnd(); ++i, ++o)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      // Exact equality is right here because one double product has one correctly rounded result.
      // ASSERT leaves this helper at the first mismatch, which avoids a message for each voxel.
      ASSERT_EQ(o.Get()[c], i.Get()[c] * scale);
    }
  }
}
} // namespace

TEST(MultiplyByConstantImageFilter, ScalesEveryComponentByADoubleConstant)
{
  auto field      = zemtest::MakeField(MultiplyGrid(), VaryingVector);
  auto multiplier = itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>::New();
  EXPECT_EQ(multiplier->GetConstant(), 1.0);
  multiplier->SetInput(field);
  multiplier->SetConstant(-2.5);
  multiplier->Update();
  ExpectScaled(field, multiplier->GetOutput(), -2.5);

  // Any value is accepted, zero included.
  multiplier->SetConstant(0.0);
  multiplier->Update();
  ExpectScaled(field, multiplier->GetOutput(), 0.0);
}

TEST(MultiplyByConstantImageFilter, FloatConstantIsWidenedNotRoundedToTheDecimal)
{
  auto field      = zemtest::MakeField(MultiplyGrid(), VaryingVector);
  auto multiplier = itk::MultiplyByConstantImageFilter<VectorField, float, VectorField>::New();
  multiplier->SetInput(field);
  multiplier->SetConstant(0.1f);
  multiplier->Update();
  // As a double, 0.1f is about 0.1000000015. The ASSERT_NE below makes sure the two constants can
  // be told apart.
  const double widened = static_cast<double>(0.1f);
  ASSERT_NE(widened, 0.1);
  ExpectScaled(field, multiplier->GetOutput(), widened);

  // The driver doubles its half-way field with this instantiation.
  multiplier->SetConstant(2.0f);
  multiplier->Update();
  ExpectScaled(field, multiplier->GetOutput(), 2.0);
}

TEST(MultiplyByConstantImageFilter, SetConstantMarksModifiedOnlyOnChange)
{
  auto multiplier = itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>::New();
  multiplier->SetConstant(3.0);
  const itk::ModifiedTimeType t0 = multiplier->GetMTime();
  multiplier->SetConstant(3.0);
  EXPECT_EQ(multiplier->GetMTime(), t0);
  multiplier->SetConstant(0.5);
  EXPECT_GT(multiplier->GetMTime(), t0);

  std::ostringstream printed;
  multiplier->Print(printed);
  EXPECT_NE(printed.str().find("Constant: 0.5"), std::string::npos) << printed.str();
}

TEST(MultiplyByConstantImageFilter, RunsInPlaceOnlyWhenAsked)
{
  auto field      = zemtest::MakeField(MultiplyGrid(), VaryingVector);
  // A second field from the same formula serves as reference, since the in-place run below
  // overwrites the first one.
  auto copy       = zemtest::MakeField(MultiplyGrid(), VaryingVector);
  auto multiplier = itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>::New();
  EXPECT_FALSE(multiplier->GetInPlace());
  multiplier->SetInput(field);
  multiplier->SetConstant(4.0);
  multiplier->Update();
  ExpectScaled(copy, field, 1.0); // input untouched

  // In place, the product is written into the input's own buffer.
  const VectorField::PixelType * buffer = field->GetBufferPointer();
  // The buffer address is taken before this run, and the result is compared with copy, because
  // field's own values are gone afterwards.
  multiplier->InPlaceOn();
  multiplier->SetConstant(0.25);
  multiplier->Update();
  EXPECT_EQ(multiplier->GetOutput()->GetBufferPointer(), buffer);
  ExpectScaled(copy, multiplier->GetOutput(), 0.25);
}

TEST(MultiplyByConstantImageFilter, OneOrSeveralWorkUnitsGiveTheSameField)
{
  auto field = zemtest::MakeField(MultiplyGrid(), VaryingVector);
  ExpectScaled(field,
               zemtest::ExpectSameForAnyWorkUnits(
                 [&field](unsigned int units)
                 {
                   auto multiplier = itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>::New();
                   multiplier->SetNumberOfWorkUnits(units);
                   multiplier->SetInput(field);
                   multiplier->SetConstant(1.7);
                   multiplier->Update();
                   // The returned smart pointer keeps the output alive once the local filter is
                   // destroyed.
                   return VectorField::Pointer(multiplier->GetOutput());
                 }),
               1.7);
}
