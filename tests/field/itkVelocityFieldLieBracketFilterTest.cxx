#include "field/itkVelocityFieldLieBracketFilter.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkCastImageFilter.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using BracketFilter = itk::VelocityFieldLieBracketFilter<VectorField, VectorField>;
using Matrix3       = itk::Matrix<double, 3, 3>;
using Vector3       = VectorField::PixelType;

// Two matrices without special structure, row by row.
const double aRows[] = { 0.1, -0.2, 0.05, 0.3, 0.0, -0.1, 0.02, 0.15, -0.25 };
const double bRows[] = { -0.05, 0.1, 0.2, 0.0, 0.12, 0.07, -0.3, 0.04, 0.1 };

/** The Jacobian of x -> (x, 0, 0). */
Matrix3
XOnly()
{
  Matrix3 m;
  m.Fill(0.0);
  m[0][0] = 1.0;
  return m;
}

/** The affine field x -> A x + t, in world units. */
struct Affine
{
  Matrix3 A;
  Vector3 t;
  Vector3
  operator()(const VectorField::PointType & p) const
  {
    return A * p.GetVectorFromOrigin() + t;
  }
};

zemtest::Grid
BracketGrid(bool rotated)
{
  zemtest::Grid grid;
  grid.size    = { { 16, 18, 17 } };
  grid.spacing = { { 1.0, 0.5, 2.0 } };
  grid.origin  = { { -4.0, 2.0, -10.0 } };
  grid.rotated = rotated;
  return grid;
}

} // namespace

TEST(VelocityFieldLieBracketFilter, AffineFieldsAwayFromTheBorder)
{
  // For a(x) = A x + s and b(x) = B x + t the central differences are exact, and
  // [a, b] = Da b - Db a = A b(x) - B a(x).
  struct Case
  {
    const char * name;
    bool         rotated;
    Affine       a;
    Affine       b;
  };
  Matrix3 zero;
  zero.Fill(0.0);
  const Matrix3 xOnly   = XOnly();
  const Matrix3 A       = Matrix3(Matrix3::InternalMatrixType(aRows));
  const Matrix3 B       = Matrix3(Matrix3::InternalMatrixType(bRows));
  const Case    cases[] = {
       { "a = (x, 0, 0), b constant", false, { xOnly, zemtest::Vec(0, 0, 0) }, { zero, zemtest::Vec(2, -3, 0.5) } },
       { "a = (x, 0, 0), b constant, rotated grid",
         true,
         { xOnly, zemtest::Vec(0, 0, 0) },
         { zero, zemtest::Vec(2, -3, 0.5) } },
       { "a constant, b = (x, 0, 0)", true, { zero, zemtest::Vec(2, -3, 0.5) }, { xOnly, zemtest::Vec(0, 0, 0) } },
       { "general affine fields, rotated grid", true, { A, zemtest::Vec(1, 0, -2) }, { B, zemtest::Vec(-0.5, 2, 1) } },
       { "a = b", true, { A, zemtest::Vec(1, 0, -2) }, { A, zemtest::Vec(1, 0, -2) } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const zemtest::Grid grid   = BracketGrid(c.rotated);
    auto                filter = BracketFilter::New();
    filter->SetInput(0, zemtest::MakeField(grid, c.a));
    filter->SetInput(1, zemtest::MakeField(grid, c.b));
    filter->Update();
    const auto expected = [&c](const VectorField::PointType & p) -> Vector3 { return c.a.A * c.b(p) - c.b.A * c.a(p); };
    EXPECT_LE(zemtest::MaxFieldError(filter->GetOutput(), expected, 1), 1e-12);
  }

  // The worked case by hand: [(x, 0, 0), (c0, c1, c2)] = (c0, 0, 0).
  const zemtest::Grid grid   = BracketGrid(false);
  auto                filter = BracketFilter::New();
  filter->SetInput(0, zemtest::MakeField(grid, Affine{ xOnly, zemtest::Vec(0, 0, 0) }));
  filter->SetInput(1,
                   zemtest::MakeField(grid, [](const VectorField::PointType &) { return zemtest::Vec(2, -3, 0.5); }));
  filter->Update();
  const VectorField * out = filter->GetOutput();
  EXPECT_NEAR((out->GetPixel({ { 7, 9, 8 } }) - zemtest::Vec(2, 0, 0)).GetNorm(), 0.0, 1e-12);
  // On the first and last slices along x the difference across the border is zero, so Da
  // vanishes there and so does the bracket.
  EXPECT_EQ(out->GetPixel({ { 0, 9, 8 } }), zemtest::Vec(0, 0, 0));
  EXPECT_EQ(out->GetPixel({ { 15, 9, 8 } }), zemtest::Vec(0, 0, 0));
  // Along the other axes the x derivative is still there.
  EXPECT_NEAR((out->GetPixel({ { 7, 0, 16 } }) - zemtest::Vec(2, 0, 0)).GetNorm(), 0.0, 1e-12);
}

TEST(VelocityFieldLieBracketFilter, InputsAreReadOneVoxelBeyondTheOutputRegion)
{
  // Upstream filters that produce only what is asked of them: the sub-region's own edge
  // voxels must still see their neighbours.
  const zemtest::Grid grid = BracketGrid(true);
  const Matrix3       A    = Matrix3(Matrix3::InternalMatrixType(aRows));
  const Affine        a{ A, zemtest::Vec(1, 0, -2) };
  const Affine        b{ XOnly(), zemtest::Vec(0, 1, 0) };
  using CasterType = itk::CastImageFilter<VectorField, VectorField>;
  auto casterA     = CasterType::New();
  auto casterB     = CasterType::New();
  casterA->SetInput(zemtest::MakeField(grid, a));
  casterB->SetInput(zemtest::MakeField(grid, b));

  auto filter = BracketFilter::New();
  filter->SetInput(0, casterA->GetOutput());
  filter->SetInput(1, casterB->GetOutput());
  VectorField::RegionType box({ { 4, 5, 3 } }, { { 6, 7, 8 } });
  filter->GetOutput()->SetRequestedRegion(box);
  filter->Update();

  VectorField::RegionType grown = box;
  grown.PadByRadius(1);
  EXPECT_EQ(casterA->GetOutput()->GetBufferedRegion(), grown);
  EXPECT_EQ(casterB->GetOutput()->GetBufferedRegion(), grown);

  const VectorField * out   = filter->GetOutput();
  double              worst = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(out, box); !it.IsAtEnd(); ++it)
  {
    VectorField::PointType p;
    out->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    worst = std::max(worst, (it.Get() - (a.A * b(p) - b.A * a(p))).GetNorm());
  }
  EXPECT_LE(worst, 1e-12);

  // At the edge of the whole image the padding is cropped to what exists.
  VectorField::RegionType corner({ { 0, 0, 0 } }, { { 3, 3, 3 } });
  filter->GetOutput()->SetRequestedRegion(corner);
  filter->Update();
  EXPECT_EQ(casterA->GetOutput()->GetBufferedRegion(), VectorField::RegionType({ { 0, 0, 0 } }, { { 4, 4, 4 } }));
}

TEST(VelocityFieldLieBracketFilter, InputOutsideTheOutputGridIsReported)
{
  const zemtest::Grid grid = BracketGrid(false);
  auto a = zemtest::MakeField(grid, [](const VectorField::PointType &) { return zemtest::Vec(1, 0, 0); });
  auto b = zemtest::MakeField(grid, [](const VectorField::PointType &) { return zemtest::Vec(0, 1, 0); });
  // Same origin, spacing and direction, but its voxels are numbered far from a's.
  VectorField::RegionType elsewhere({ { 100, 100, 100 } }, b->GetLargestPossibleRegion().GetSize());
  b->SetRegions(elsewhere);

  auto filter = BracketFilter::New();
  filter->SetInput(0, a);
  filter->SetInput(1, b);
  try
  {
    filter->Update();
    ADD_FAILURE() << "no error";
  }
  catch (const itk::InvalidRequestedRegionError & e)
  {
    EXPECT_STREQ(e.GetDescription(), "Requested region is (at least partially) outside the largest possible region.");
    EXPECT_EQ(e.GetDataObject(), b.GetPointer());
  }
}

TEST(VelocityFieldLieBracketFilter, OneOrSeveralWorkUnitsGiveTheSameField)
{
  const zemtest::Grid grid = BracketGrid(true);
  const auto          wavy = [](const VectorField::PointType & p)
  { return zemtest::Vec(std::sin(0.3 * p[1]) * p[2], std::cos(0.2 * p[0] * p[2]), p[0] * p[1] * 0.01); };
  const auto other = [](const VectorField::PointType & p)
  { return zemtest::Vec(0.1 * p[2] * p[2], std::sin(p[0]), -0.2 * p[1]); };
  auto       a       = zemtest::MakeField(grid, wavy);
  auto       b       = zemtest::MakeField(grid, other);
  const auto bracket = zemtest::ExpectSameForAnyWorkUnits(
    [&](unsigned int units)
    {
      auto filter = BracketFilter::New();
      filter->SetNumberOfWorkUnits(units);
      filter->SetInput(0, a);
      filter->SetInput(1, b);
      filter->Update();
      return VectorField::Pointer(filter->GetOutput());
    });
  double largest = 0.0;
  for (itk::ImageRegionConstIterator<VectorField> s(bracket, bracket->GetBufferedRegion()); !s.IsAtEnd(); ++s)
  {
    largest = std::max(largest, s.Get().GetNorm());
  }
  EXPECT_GT(largest, 0.1); // not a trivially zero bracket
}

TEST(VelocityFieldLieBracketFilter, CalculatorsCanBeReplaced)
{
  auto filter = BracketFilter::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "VelocityFieldLieBracketFilter");
  ASSERT_NE(filter->GetLeftGradientCalculator(), nullptr);
  ASSERT_NE(filter->GetRightGradientCalculator(), nullptr);
  EXPECT_NE(filter->GetLeftGradientCalculator(), filter->GetRightGradientCalculator());

  // A calculator that ignores the image direction gives index-axis derivatives, which on a
  // rotated grid differ from the world-unit ones.
  const zemtest::Grid grid = BracketGrid(true);
  const Affine        a{ XOnly(), zemtest::Vec(0, 0, 0) };
  auto                left = BracketFilter::InputFieldGradientCalculatorType::New();
  left->UseImageDirectionOff();
  const itk::ModifiedTimeType before = filter->GetMTime();
  filter->SetLeftGradientCalculator(left);
  EXPECT_GT(filter->GetMTime(), before);
  EXPECT_EQ(filter->GetLeftGradientCalculator(), left.GetPointer());
  filter->SetInput(0, zemtest::MakeField(grid, a));
  filter->SetInput(1,
                   zemtest::MakeField(grid, [](const VectorField::PointType &) { return zemtest::Vec(2, -3, 0.5); }));
  filter->Update();
  EXPECT_GT((filter->GetOutput()->GetPixel({ { 7, 9, 8 } }) - zemtest::Vec(2, 0, 0)).GetNorm(), 0.5);

  std::ostringstream printed;
  filter->Print(printed);
  EXPECT_NE(printed.str().find("Right gradient calculator"), std::string::npos);
  EXPECT_NE(printed.str().find("Left gradient calculator"), std::string::npos);
}
