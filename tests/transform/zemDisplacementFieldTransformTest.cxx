/*
 * Checks a transform that adds to each point the displacement interpolated at that point. Most
 * expectations come from constant or affine fields, whose values and derivatives are known in
 * closed form and which linear interpolation reproduces, so tolerances can be near rounding error.
 * Rotated and anisotropic grids make sure that results are in world coordinates and not in grid
 * axes. The inverse is computed numerically, so for a curved field it is judged by applying
 * transform and inverse in turn, away from the border.
 */
#include "transform/zemDisplacementFieldTransform.h"
#include "zemTestImages.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include "vnl/vnl_det.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using TransformType = zem::DisplacementFieldTransform<double, 3>;
using PointType     = TransformType::InputPointType;

PointType
Pt(double x, double y, double z)
{
  PointType p;
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return p;
}

TransformType::Pointer
MakeTransform(const VectorField * field)
{
  auto transform = TransformType::New();
  transform->SetParametersAsVectorField(field);
  return transform;
}

void
ExpectPointNear(const PointType & actual, const PointType & expected, double tolerance)
{
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(actual[d], expected[d], tolerance) << "component " << d;
  }
}

// An affine displacement u(x) = A x + b, which linear interpolation reproduces exactly.
struct AffineField
{
  double a[3][3];
  double b[3];

  VectorField::PixelType
  operator()(const VectorField::PointType & p) const
  {
    VectorField::PixelType u;
    for (unsigned int i = 0; i < 3; ++i)
    {
      u[i] = b[i] + a[i][0] * p[0] + a[i][1] * p[1] + a[i][2] * p[2];
    }
    return u;
  }
};
} // namespace

TEST(DisplacementFieldTransform, ZeroAndConstantFieldsEverywhere)
{
  struct Case
  {
    const char *           name;
    VectorField::PixelType c;
  };
  const Case cases[] = { { "zero field", zemtest::Vec(0, 0, 0) }, { "constant field", zemtest::Vec(1.5, -2.25, 0.5) } };
  zemtest::Grid grid;
  grid.spacing             = { { 1.0, 0.5, 2.0 } };
  grid.origin              = { { -3.0, 4.0, 1.0 } };
  grid.rotated             = true;
  // Several of these points lie far outside the grid, where the border displacement is extended.
  // For a constant field that makes no difference, so the same shift and an identity Jacobian are
  // expected everywhere.
  const PointType points[] = { Pt(0.0, 5.0, 10.0), Pt(1000.0, -500.0, 30.0), Pt(-1e4, 1e4, -1e4), Pt(2.3, 7.1, 4.4) };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto field     = zemtest::MakeField(grid, [&c](const VectorField::PointType &) { return c.c; });
    auto transform = MakeTransform(field);
    for (const PointType & p : points)
    {
      ExpectPointNear(transform->TransformPoint(p), p + c.c, 1e-12);
      const auto jacobian = transform->GetSpatialJacobian(p);
      for (unsigned int i = 0; i < 3; ++i)
      {
        for (unsigned int j = 0; j < 3; ++j)
        {
          EXPECT_NEAR(jacobian[i][j], i == j ? 1.0 : 0.0, 1e-12);
        }
      }
      EXPECT_NEAR(transform->GetSpatialJacobianDeterminant(p), 1.0, 1e-12);
    }
  }
}

// Inside the field an affine displacement is interpolated exactly, in world coordinates,
// whatever the grid; outside, the displacement of the nearest border pixel is kept.
TEST(DisplacementFieldTransform, InterpolatesInsideAndExtendsTheBorderOutside)
{
  struct Case
  {
    const char *  name;
    zemtest::Grid grid;
  };
  zemtest::Grid rotated;
  rotated.size              = { { 16, 18, 20 } };
  rotated.spacing           = { { 0.5, 1.5, 2.0 } };
  rotated.origin            = { { 10.0, -4.0, 2.0 } };
  rotated.rotated           = true;
  const Case        cases[] = { { "unit grid", zemtest::Grid{} }, { "rotated anisotropic grid", rotated } };
  const AffineField u{ { { 0.1, -0.05, 0.02 }, { 0.03, 0.2, -0.1 }, { -0.02, 0.04, 0.15 } }, { 0.5, -1.0, 0.25 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto field     = zemtest::MakeField(c.grid, u);
    auto transform = MakeTransform(field);

    // Inside: continuous indices well within the grid.
    const double inside[][3] = { { 3.25, 4.5, 7.75 }, { 0.0, 0.0, 0.0 }, { 14.9, 12.2, 1.1 } };
    for (const auto & ci : inside)
    {
      itk::ContinuousIndex<double, 3> index;
      for (unsigned int d = 0; d < 3; ++d)
      {
        index[d] = ci[d];
      }
      PointType p;
      field->TransformContinuousIndexToPhysicalPoint(index, p);
      ExpectPointNear(transform->TransformPoint(p), p + u(p), 1e-9);
    }

    // Outside: the displacement stored at the nearest border index.
    struct Outside
    {
      double                 ci[3];
      VectorField::IndexType nearest;
    };
    const long    last0     = c.grid.size[0] - 1;
    const long    last1     = c.grid.size[1] - 1;
    const long    last2     = c.grid.size[2] - 1;
    // Each axis is clamped on its own to the range 0 to last. On the rotated grid of 16 x 18 x 20
    // voxels, (40, 30, -7) goes to (15, 17, 0) and (6, -100, 250) to (6, 0, 19). Coordinates
    // already in range are whole numbers, so the expected value is one stored voxel and needs no
    // interpolation.
    const Outside outside[] = { { { -5.0, 3.0, 4.0 }, { { 0, 3, 4 } } },
                                { { 40.0, 30.0, -7.0 }, { { last0, last1, 0 } } },
                                { { 6.0, -100.0, 250.0 }, { { 6, 0, last2 } } } };
    for (const Outside & o : outside)
    {
      itk::ContinuousIndex<double, 3> index;
      for (unsigned int d = 0; d < 3; ++d)
      {
        index[d] = o.ci[d];
      }
      PointType p;
      field->TransformContinuousIndexToPhysicalPoint(index, p);
      // The point keeps its own position and only the displacement is borrowed from the border: p
      // is not moved to the border first.
      ExpectPointNear(transform->TransformPoint(p), p + field->GetPixel(o.nearest), 1e-9);
    }
  }
}

// d(p + u)_i / dp_j on an affine field is I + A away from the border, on any grid.
TEST(DisplacementFieldTransform, SpatialJacobianOfAffineFields)
{
  struct Case
  {
    const char *  name;
    AffineField   u;
    zemtest::Grid grid;
  };
  const double  alpha = 0.3;
  const double  beta  = -0.4;
  zemtest::Grid rotated;
  rotated.size       = { { 16, 18, 20 } };
  rotated.spacing    = { { 0.5, 1.5, 2.0 } };
  rotated.rotated    = true;
  // The stretch has a determinant of 1.3. The shear has only an off-diagonal entry, so its
  // determinant stays 1 and the entry-by-entry comparison is what detects it. The general case
  // fills the whole matrix, with a determinant of about 1.5245, so a transposed Jacobian or one
  // left in grid axes would fail.
  const Case cases[] = {
    { "stretch u = (a x, 0, 0)", { { { alpha, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } }, { 0, 0, 0 } }, zemtest::Grid{} },
    { "shear u = (b y, 0, 0)", { { { 0, beta, 0 }, { 0, 0, 0 }, { 0, 0, 0 } }, { 0, 0, 0 } }, zemtest::Grid{} },
    { "general affine field, rotated anisotropic grid",
      { { { 0.1, -0.05, 0.02 }, { 0.03, 0.2, -0.1 }, { -0.02, 0.04, 0.15 } }, { 0.5, -1.0, 0.25 } },
      rotated },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto field     = zemtest::MakeField(c.grid, c.u);
    auto transform = MakeTransform(field);
    // A point several voxels inside, so that the differences stay within the field.
    PointType p;
    field->TransformIndexToPhysicalPoint({ { 7, 8, 9 } }, p);
    const auto                     jacobian = transform->GetSpatialJacobian(p);
    vnl_matrix_fixed<double, 3, 3> expected;
    for (unsigned int i = 0; i < 3; ++i)
    {
      for (unsigned int j = 0; j < 3; ++j)
      {
        // The identity comes from the point itself and A from the displacement. A is expressed in
        // world axes, so the expected matrix is the same for the rotated grid as it would be for
        // an unrotated one.
        expected(i, j) = (i == j ? 1.0 : 0.0) + c.u.a[i][j];
        EXPECT_NEAR(jacobian[i][j], expected(i, j), 1e-9) << "entry " << i << ", " << j;
      }
    }
    // The determinant is compared with that of the expected matrix and not of the returned one, so
    // it is an independent check.
    EXPECT_NEAR(transform->GetSpatialJacobianDeterminant(p), vnl_det(expected), 1e-9);
  }
  // The stretch: determinant 1 + alpha.
  auto stretch = MakeTransform(zemtest::MakeField(
    zemtest::Grid{}, [alpha](const VectorField::PointType & p) { return zemtest::Vec(alpha * p[0], 0, 0); }));
  // The image passed to MakeTransform was a temporary, so this call also relies on the transform
  // holding its own reference to the field.
  EXPECT_NEAR(stretch->GetSpatialJacobianDeterminant(Pt(5.0, 6.0, 7.0)), 1.0 + alpha, 1e-12);
}

TEST(DisplacementFieldTransform, InverseOnTheSameGrid)
{
  zemtest::Grid grid;
  grid.size    = { { 24, 24, 24 } };
  grid.spacing = { { 1.0, 0.75, 1.25 } };
  grid.origin  = { { 5.0, -3.0, 2.0 } };
  grid.rotated = true;
  auto field   = zemtest::MakeField(
    grid,
    [](const VectorField::PointType & p)
    { return zemtest::Vec(1.5 * std::sin(p[1] / 4.0), std::cos(p[2] / 5.0), -0.8 * std::sin(p[0] / 3.0)); });
  auto       transform = MakeTransform(field);
  // The modification time and field pointer are taken as they were before inverting: computing the
  // inverse must leave the source transform untouched.
  const auto before    = transform->GetMTime();

  // The cast result is stored at once in a Pointer, which keeps the inverse alive after the
  // temporary smart pointer is gone.
  TransformType::Pointer inverse = dynamic_cast<TransformType *>(transform->GetInverseTransform().GetPointer());
  ASSERT_NE(inverse, nullptr);
  EXPECT_NE(inverse, transform);
  EXPECT_EQ(transform->GetParametersAsVectorField(), field.GetPointer());
  EXPECT_EQ(transform->GetMTime(), before);

  const VectorField * inverseField = inverse->GetParametersAsVectorField();
  // Building the inverse must keep the whole grid, region, origin, spacing and direction, so that
  // displacements of both fields can be compared voxel by voxel.
  EXPECT_EQ(inverseField->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
  EXPECT_EQ(inverseField->GetOrigin(), field->GetOrigin());
  EXPECT_EQ(inverseField->GetSpacing(), field->GetSpacing());
  EXPECT_EQ(inverseField->GetDirection(), field->GetDirection());
  EXPECT_EQ(inverse->GetSpacing(), field->GetSpacing());

  // Away from the border the inverse undoes the transform.
  double error = 0.0;
  // Samples five indices per axis, 5 to 17, in a grid of 24. The displacement is at most
  // sqrt(1.5^2 + 1 + 0.8^2), about 1.97, which is under 2.7 voxels at the smallest spacing 0.75.
  // The moved points therefore stay inside the grid, and the extended border does not disturb the
  // comparison.
  for (long i = 5; i < 19; i += 3)
  {
    for (long j = 5; j < 19; j += 3)
    {
      for (long k = 5; k < 19; k += 3)
      {
        PointType p;
        field->TransformIndexToPhysicalPoint({ { i, j, k } }, p);
        error = std::max(error, (inverse->TransformPoint(transform->TransformPoint(p)) - p).GetNorm());
      }
    }
  }
  // The sine and cosine field has no exact inverse on a grid, so the round trip is only required
  // to come back within 0.05.
  EXPECT_LT(error, 0.05);
  RecordProperty("inverseError", std::to_string(error));

  EXPECT_FALSE(transform->GetInverse(nullptr));
}

// A field that starts at a non-zero index: the inverse covers the same points of space.
TEST(DisplacementFieldTransform, InverseOfAFieldWithAnOffsetRegion)
{
  zemtest::Grid grid;
  grid.origin       = { { 1.0, 2.0, 3.0 } };
  // A constant field has the exact inverse -c, which leaves the position of the grid as the thing
  // under test.
  const auto c      = zemtest::Vec(0.4, -0.3, 0.2);
  auto       field  = zemtest::MakeField(grid, [&c](const VectorField::PointType &) { return c; });
  auto       region = field->GetLargestPossibleRegion();
  region.SetIndex({ { 4, 5, 6 } });
  // Only the region is relabelled: the size is unchanged, so the allocated buffer still fits, and
  // the pixels are equal, so none needs to move. The origin belongs to index 0, which puts the
  // first voxel (4, 5, 6) steps away from it. This is done before the field is attached.
  field->SetRegions(region);
  auto transform = MakeTransform(field);
  auto inverse   = TransformType::New();
  ASSERT_TRUE(transform->GetInverse(inverse));
  const VectorField * inverseField = inverse->GetParametersAsVectorField();
  PointType           first;
  PointType           inverseFirst;
  field->TransformIndexToPhysicalPoint(region.GetIndex(), first);
  // The inverse may number its voxels from another start index, so the first voxels are compared
  // as points in space and the regions by size alone.
  inverseField->TransformIndexToPhysicalPoint(inverseField->GetLargestPossibleRegion().GetIndex(), inverseFirst);
  ExpectPointNear(inverseFirst, first, 1e-12);
  EXPECT_EQ(inverseField->GetLargestPossibleRegion().GetSize(), region.GetSize());
  // An inverse that took the origin for its first voxel would already fail above; this line checks
  // the displacement itself, expecting first - (0.4, -0.3, 0.2).
  ExpectPointNear(inverse->TransformPoint(first), first - c, 1e-12);
}

// After SetIdentity the field has no pixels: the spatial Jacobian is the identity.
TEST(DisplacementFieldTransform, IdentityHasTheIdentityJacobian)
{
  auto transform = MakeTransform(zemtest::MakeField(
    zemtest::Grid{}, [](const VectorField::PointType & p) { return zemtest::Vec(0.1 * p[0], 0, 0); }));
  // The field set above stretches x by a tenth and has a determinant of 1.1, so the exact 1.0
  // expected below shows that it no longer has any effect.
  transform->SetIdentity();
  EXPECT_EQ(transform->GetSpatialJacobianDeterminant(Pt(3.0, -4.0, 5.5)), 1.0);
}

TEST(DisplacementFieldTransform, RefusedOperations)
{
  auto transform = TransformType::New();
  EXPECT_STREQ(transform->GetNameOfClass(), "DisplacementFieldTransform");
  const PointType   p               = Pt(1, 2, 3);
  const std::string noField         = "No field has been set.";
  const std::string noFieldJacobian = "No field has been set, cannot compute Jacobian !";
  struct Case
  {
    const char *          name;
    std::function<void()> call;
    std::string           text;
  };
  // The Jacobian calls carry their own message, while the others share the general one. A null
  // field is rejected by the setter itself, with the same text as a call made before any field was
  // set.
  const Case cases[] = {
    { "GetSpacing without a field", [&] { transform->GetSpacing(); }, noField },
    { "GetSpatialJacobian without a field", [&] { transform->GetSpatialJacobian(p); }, noFieldJacobian },
    { "GetSpatialJacobianDeterminant without a field",
      [&] { transform->GetSpatialJacobianDeterminant(p); },
      noFieldJacobian },
    { "GetInverse without a field", [&] { transform->GetInverse(TransformType::New()); }, noField },
    { "a null field", [&] { transform->SetParametersAsVectorField(nullptr); }, noField },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zemtest::ItkErrorOf(c.call), zemtest::ItkError(transform, c.text));
  }
  // The rejected null and the failed calls must leave the transform as it began, without a field.
  EXPECT_EQ(transform->GetParametersAsVectorField(), nullptr);
}
