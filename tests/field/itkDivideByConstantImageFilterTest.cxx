/*
 * Exercises the filter that divides a vector field by a constant, along with the functor that does
 * the division. The tests check exact quotients, an unchanged input and preserved geometry, then
 * the setter's rules: zero is refused without side effects, and the modified time moves only when
 * the value changes. The last test repeats a division with different work-unit counts and compares
 * the common result with a direct division.
 */
#include "field/itkDivideByConstantImageFilter.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using FieldDivider = itk::DivideByConstantImageFilter<VectorField, double, VectorField>;

// Unequal spacings, an origin away from zero and rotated axes keep the geometry checks from
// passing on default values.
zemtest::Grid
DivideGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 16, 17, 18 } };
  grid.spacing = { { 1.0, 0.5, 2.0 } };
  grid.origin  = { { -3.0, 2.0, 5.0 } };
  grid.rotated = true;
  return grid;
}

VectorField::PixelType
VaryingVector(const VectorField::PointType & p)
{
  return zemtest::Vec(p[0] * p[1] - 3.0, std::sin(p[2]), 0.25 * p[0] + p[2]);
}
} // namespace

TEST(DivideByConstantImageFilter, DividesEveryComponentAndKeepsTheGrid)
{
  // The quotients by 4 are 1, -2 and 0.5, all exact in binary, so they can be compared without a
  // tolerance.
  auto field = zemtest::MakeField(DivideGrid(), [](const VectorField::PointType &) { return zemtest::Vec(4, -8, 2); });
  auto divider = FieldDivider::New();
  divider->SetInput(field);
  divider->SetConstant(4.0);
  divider->Update();
  VectorField::Pointer out = divider->GetOutput();

  EXPECT_EQ(out->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
  EXPECT_EQ(out->GetSpacing(), field->GetSpacing());
  EXPECT_EQ(out->GetOrigin(), field->GetOrigin());
  EXPECT_EQ(out->GetDirection(), field->GetDirection());
  for (itk::ImageRegionConstIterator<VectorField> it(out, out->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    ASSERT_EQ(it.Get(), zemtest::Vec(1, -2, 0.5));
  }
  // The input is not overwritten.
  EXPECT_EQ(field->GetPixel({ { 3, 4, 5 } }), zemtest::Vec(4, -8, 2));
}

TEST(DivideByConstantImageFilter, SinglePrecisionFieldWithFloatConstant)
{
  using FloatDivider = itk::DivideByConstantImageFilter<FloatVectorField, float, FloatVectorField>;
  auto field         = zemtest::MakeImage<FloatVectorField>(DivideGrid(),
                                                    [](const FloatVectorField::PointType & p)
                                                    {
                                                      FloatVectorField::PixelType v;
                                                      v[0] = static_cast<float>(p[0]);
                                                      v[1] = static_cast<float>(p[1] * p[2]);
                                                      v[2] = -1.0f;
                                                      return v;
                                                    });
  auto divider       = FloatDivider::New();
  divider->SetInput(field);
  divider->SetConstant(3.0f);
  divider->Update();

  itk::ImageRegionConstIterator<FloatVectorField> in(field, field->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<FloatVectorField> out(divider->GetOutput(), field->GetLargestPossibleRegion());
  for (; !in.IsAtEnd(); ++in, ++out)
  {
    for (unsigned int i = 0; i < 3; ++i)
    {
      // Storing the quotient as a float fixes the precision of the expected value. The test asks
      // for equality, so multiplying by a rounded 1 / 3 instead could fail in the last bit.
      const float expected = in.Get()[i] / 3.0f;
      ASSERT_EQ(out.Get()[i], expected);
    }
  }
}

TEST(DivideByConstantImageFilter, ZeroConstantIsRefusedAndTheOldOneKept)
{
  auto divider = FieldDivider::New();
  EXPECT_EQ(divider->GetConstant(), 1.0);
  divider->SetConstant(4.0);
  // Taken after the accepted value, so a later difference could come only from the refused calls.
  const itk::ModifiedTimeType before = divider->GetMTime();

  // Negative zero compares equal to zero, and both signs have to be refused.
  for (const double zero : { 0.0, -0.0 })
  {
    try
    {
      divider->SetConstant(zero);
      // Reached only if the setter did not throw. It records a failure without ending the loop, so
      // the other sign is still tried.
      ADD_FAILURE() << "a zero constant was accepted";
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_STREQ(e.GetDescription(), "ITK ERROR: The constant value used as denominator should not be set to zero");
    }
  }
  EXPECT_EQ(divider->GetConstant(), 4.0);
  EXPECT_EQ(divider->GetMTime(), before);

  // The functor refuses it by itself as well.
  itk::Functor::DivideByConstant<float, float, float> functor;
  EXPECT_THROW(functor.SetConstant(0.0f), itk::ExceptionObject);
  EXPECT_EQ(functor.GetConstant(), 1.0f);

  // A NaN is not zero.
  EXPECT_NO_THROW(divider->SetConstant(std::numeric_limits<double>::quiet_NaN()));
  // A NaN differs from itself, so an equality check could not confirm that it was stored.
  EXPECT_TRUE(std::isnan(divider->GetConstant()));
}

TEST(DivideByConstantImageFilter, SetConstantMarksModifiedOnlyOnChange)
{
  auto divider = FieldDivider::New();
  divider->SetConstant(2.0);
  // Read after the first change, because the same value given again must leave this time as it is.
  const itk::ModifiedTimeType t0 = divider->GetMTime();
  divider->SetConstant(2.0);
  EXPECT_EQ(divider->GetMTime(), t0);
  divider->SetConstant(-2.0);
  EXPECT_GT(divider->GetMTime(), t0);

  std::ostringstream printed;
  divider->Print(printed);
  EXPECT_NE(printed.str().find("Constant: -2"), std::string::npos) << printed.str();
}

TEST(DivideByConstantImageFilter, OneOrSeveralWorkUnitsGiveTheSameField)
{
  auto       field   = zemtest::MakeField(DivideGrid(), VaryingVector);
  // The lambda builds a new divider for each count, so no run can reuse an output that is already
  // up to date.
  const auto divided = zemtest::ExpectSameForAnyWorkUnits(
    [&field](unsigned int units)
    {
      auto divider = FieldDivider::New();
      divider->SetNumberOfWorkUnits(units);
      divider->SetInput(field);
      divider->SetConstant(-3.0);
      divider->Update();
      // The smart pointer keeps the field alive once the local divider is destroyed.
      return VectorField::Pointer(divider->GetOutput());
    });
  itk::ImageRegionConstIterator<VectorField> a(divided, field->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<VectorField> in(field, field->GetLargestPossibleRegion());
  for (; !a.IsAtEnd(); ++a, ++in)
  {
    // Agreement between the runs would not reveal an error common to them, so the shared result is
    // also checked against the input.
    ASSERT_EQ(a.Get(), in.Get() / -3.0);
  }
}
