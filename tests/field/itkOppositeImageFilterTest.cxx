/*
 * Negates vector fields with itk::OppositeImageFilter and checks the values, the grid and the
 * untouched input. The first test uses a field varying with position, run with different numbers
 * of work units, and compares voxel by voxel. The second uses a constant field, so one voxel is
 * enough to see the sign change in the output and not in the input.
 */
#include "field/itkOppositeImageFilter.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
zemtest::Grid
OppositeGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 16, 18, 17 } };
  grid.spacing = { { 1.25, 1.0, 0.5 } };
  grid.origin  = { { 4.0, 0.0, -6.0 } };
  grid.rotated = true;
  return grid;
}
} // namespace

TEST(OppositeImageFilter, NegatesEveryComponentWithOneOrSeveralWorkUnits)
{
  auto       field = zemtest::MakeField(OppositeGrid(),
                                  [](const VectorField::PointType & p)
                                  { return zemtest::Vec(p[0] - 10.0, std::sin(p[1]), p[2] * p[0]); });
  const auto out   = zemtest::ExpectSameForAnyWorkUnits(
    [&field](unsigned int units)
    {
      auto negater = itk::OppositeImageFilter<VectorField, VectorField>::New();
      negater->SetNumberOfWorkUnits(units);
      negater->SetInput(field);
      negater->Update();
      // Held by a smart pointer, the output outlives the filter that made it.
      return VectorField::Pointer(negater->GetOutput());
    });
  EXPECT_EQ(out->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
  EXPECT_EQ(out->GetOrigin(), field->GetOrigin());
  EXPECT_EQ(out->GetDirection(), field->GetDirection());
  itk::ImageRegionConstIterator<VectorField> i(field, field->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<VectorField> o(out, field->GetLargestPossibleRegion());
  for (; !i.IsAtEnd(); ++i, ++o)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      // Negation only flips the sign bit, so no tolerance is needed. The comparison counts 0.0 and
      // -0.0 as equal, so the sign of a zero is not tested.
      ASSERT_EQ(o.Get()[c], -i.Get()[c]);
    }
  }
}

TEST(OppositeImageFilter, NamesItselfAndLeavesItsInputAlone)
{
  auto field =
    zemtest::MakeField(OppositeGrid(), [](const VectorField::PointType &) { return zemtest::Vec(1, -2, 3); });
  auto negater = itk::OppositeImageFilter<VectorField, VectorField>::New();
  EXPECT_STREQ(negater->GetNameOfClass(), "OppositeImageFilter");
  EXPECT_FALSE(negater->GetInPlace());
  negater->SetInput(field);
  negater->Update();
  EXPECT_EQ(negater->GetOutput()->GetPixel({ { 2, 3, 4 } }), zemtest::Vec(-1, 2, -3));
  EXPECT_EQ(field->GetPixel({ { 2, 3, 4 } }), zemtest::Vec(1, -2, 3));
}
