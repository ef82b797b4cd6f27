/*
 * Checks a transform whose field is a stationary velocity: a point is moved by following the
 * velocity in small steps, and a displacement field or log-Jacobian map is obtained by
 * exponentiating the whole field. The tests tie these two routes together, compare the maps with
 * the library's exponential filter voxel by voxel, and check that negating the field gives the
 * inverse. The last tests separate an empty field, which yields empty results, from a missing one,
 * which makes the calls throw.
 */
#include "transform/itkStationaryVelocityFieldTransform.h"
#include "zemTestImages.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using TransformType   = itk::StationaryVelocityFieldTransform<double, 3>;
using PointType       = TransformType::InputPointType;
using ExponentialType = itk::StationaryVelocityFieldExponential<VectorField, VectorField>;

// Attaches the field without copying it as far as the tests can tell: InverseIsTheNegatedField
// expects the getter to return this very pointer. Changing the image afterwards would therefore
// change the transform.
TransformType::Pointer
MakeTransform(const VectorField * field)
{
  auto transform = TransformType::New();
  transform->SetParametersAsVectorField(field);
  return transform;
}

// The components mix x, y and z, so swapped axes or a wrong direction matrix would show. The
// factors 1, 0.8 and 0.6 bound the norm by amplitude * sqrt(1 + 0.64 + 0.36), about 1.41 times the
// amplitude.
VectorField::Pointer
SmoothField(const zemtest::Grid & grid, double amplitude)
{
  return zemtest::MakeField(grid,
                            [amplitude](const VectorField::PointType & p)
                            {
                              return zemtest::Vec(amplitude * std::sin(p[0] / 5.0) * std::cos(p[1] / 7.0),
                                                  -0.8 * amplitude * std::sin(p[1] / 6.0),
                                                  0.6 * amplitude * std::cos(p[2] / 4.0) * std::sin(p[0] / 8.0));
                            });
}

// Walks the region of a and reads b at the same index. GetPixel does no bounds check, so b must
// cover the region of a. An empty a gives 0.
double
MaxDifference(const VectorField * a, const VectorField * b)
{
  double                                              difference = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, a->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    difference = std::max(difference, (it.Get() - b->GetPixel(it.GetIndex())).GetNorm());
  }
  return difference;
}

const NumericalScheme schemes[] = { NumericalScheme::ScalingAndSquaring, NumericalScheme::ForwardEuler };
} // namespace

// TransformPoint takes K = 2^N forward Euler steps, N = trunc(log2(m / s) + 3), K = 1 when
// log2(m / s) + 3 <= 0, with s the first spacing unless one is below half of it. On the
// contraction v(x) = (a (x0 - c0), 0, 0) towards c0 every step stays inside the field, where
// the field is interpolated exactly: after K steps x0 - c0 has been multiplied by (1 + a/K)^K.
TEST(StationaryVelocityFieldTransform, NumberOfStepsOfTransformPoint)
{
  struct Case
  {
    const char *          name;
    std::array<double, 3> spacing;
    double                mOverS; // largest norm of the field, in units of s
    double                s;
    // Expected K. For m/s = 0.3, log2(0.3) + 3 is about 1.26, which truncates to N = 1 and K = 2;
    // for m/s = 3 it is about 4.58, so N = 4 and K = 16.
    unsigned int          steps;
  };
  // The last two rows tell the choices of s apart. With m = 1.5, taking s = 0.55 would give 16
  // steps instead of 8; with m = 1.5 * 0.4 = 0.6, keeping s = 1 would give 4 instead of 8.
  const Case cases[] = {
    { "zero field", { { 1, 1, 1 } }, 0.0, 1.0, 1 },
    { "m/s = 0.1", { { 1, 1, 1 } }, 0.1, 1.0, 1 },
    { "m/s = 0.2", { { 1, 1, 1 } }, 0.2, 1.0, 1 },
    { "m/s = 0.3", { { 1, 1, 1 } }, 0.3, 1.0, 2 },
    { "m/s = 1", { { 1, 1, 1 } }, 1.0, 1.0, 8 },
    { "m/s = 3", { { 1, 1, 1 } }, 3.0, 1.0, 16 },
    { "spacing (1, 0.6, 0.55) keeps s = 1", { { 1, 0.6, 0.55 } }, 1.5, 1.0, 8 },
    { "spacing (1, 0.6, 0.4) gives s = 0.4", { { 1, 0.6, 0.4 } }, 1.5, 0.4, 8 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    zemtest::Grid grid;
    grid.size          = { { 32, 16, 16 } };
    grid.spacing       = c.spacing;
    const double c0    = 16.0 * c.spacing[0];
    // The norm peaks 16 voxels from c0, where it is |a| * c0 = mOverS * s, the intended m. The
    // minus sign makes the flow contract, which keeps the steps inside the grid.
    const double a     = -c.mOverS * c.s / c0;
    auto         field = zemtest::MakeField(
      grid, [a, c0](const VectorField::PointType & p) { return zemtest::Vec(a * (p[0] - c0), 0, 0); });
    auto         transform = MakeTransform(field);
    const double k         = c.steps;
    // The result reveals the step count. For m/s = 1 on unit spacing, a = -1/16 and K = 8 give (1
    // - 1/128)^8, about 0.93918, while the exact flow exp(-1/16) is about 0.93941. Over 15 voxels
    // that gap is a few thousandths, far above the 1e-10 tolerance.
    const double factor    = std::pow(1.0 + a / k, k);
    // Offsets count voxels from c0 and stay between the first and last of the 32 voxels. Offset 0
    // is the fixed point of the flow, which must not move for any K.
    const double offsets[] = { -15.5, -7.25, 0.0, 3.3, 14.9 };
    for (double offset : offsets)
    {
      PointType p;
      p[0]              = c0 + offset * c.spacing[0];
      p[1]              = 3.7 * c.spacing[1];
      p[2]              = 11.2 * c.spacing[2];
      const PointType q = transform->TransformPoint(p);
      EXPECT_NEAR(q[0], c0 + factor * (p[0] - c0), 1e-10) << "offset " << offset;
      // Exact, because the field has no y or z component to add.
      EXPECT_EQ(q[1], p[1]);
      EXPECT_EQ(q[2], p[2]);
    }
  }
}

// TransformPoint follows exp(v): it agrees with the displacement field of the exponential.
TEST(StationaryVelocityFieldTransform, TransformPointFollowsTheExponential)
{
  zemtest::Grid grid;
  grid.size           = { { 24, 24, 24 } };
  grid.spacing        = { { 1.0, 0.8, 1.2 } };
  grid.rotated        = true;
  auto   field        = SmoothField(grid, 2.0);
  auto   transform    = MakeTransform(field);
  auto   displacement = transform->GetDisplacementFieldAsVectorField(NumericalScheme::ScalingAndSquaring);
  double error        = 0.0;
  // Starts six voxels from the border. With amplitude 2 the speed is at most about 2.83, or 3.5
  // voxels at the smallest spacing 0.8, so the paths stay in the grid and border handling does not
  // enter the error.
  for (long i = 6; i < 18; i += 2)
  {
    for (long j = 6; j < 18; j += 2)
    {
      for (long k = 6; k < 18; k += 2)
      {
        PointType p;
        field->TransformIndexToPhysicalPoint({ { i, j, k } }, p);
        error =
          std::max(error, (transform->TransformPoint(p) - (p + displacement->GetPixel({ { i, j, k } }))).GetNorm());
      }
    }
  }
  // A bound and not equality: stepping a single point and squaring a whole sampled field
  // discretise the same flow differently.
  EXPECT_LT(error, 0.05);
  RecordProperty("TransformPoint against exp(v)", std::to_string(error));
}

TEST(StationaryVelocityFieldTransform, ExponentialAndLogJacobianOfTheField)
{
  zemtest::Grid grid;
  grid.spacing   = { { 1.0, 0.5, 2.0 } };
  auto field     = SmoothField(grid, 1.5);
  auto transform = MakeTransform(field);
  for (NumericalScheme scheme : schemes)
  {
    SCOPED_TRACE(static_cast<int>(scheme));
    // Reference result: the library filter is run directly with the same input and scheme, so the
    // transform must match it exactly, without a tolerance.
    auto filter = ExponentialType::New();
    filter->SetInput(field);
    filter->SetIterativeScheme(scheme);
    filter->LogJacobianDeterminantComputationOn();
    filter->Update();

    auto displacement = transform->GetDisplacementFieldAsVectorField(scheme);
    EXPECT_EQ(displacement->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
    EXPECT_EQ(displacement->GetSpacing(), field->GetSpacing());
    EXPECT_EQ(MaxDifference(displacement, filter->GetOutput()), 0.0);

    auto logJacobian = transform->GetLogSpatialJacobianDeterminant(scheme);
    ASSERT_NE(logJacobian, nullptr);
    itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(logJacobian, logJacobian->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      ASSERT_EQ(it.Get(), filter->GetLogJacobianDeterminant()->GetPixel(it.GetIndex())) << "at " << it.GetIndex();
    }
  }
}

TEST(StationaryVelocityFieldTransform, InverseIsTheNegatedField)
{
  zemtest::Grid grid;
  grid.spacing         = { { 1.0, 0.5, 2.0 } };
  grid.origin          = { { -3.0, 4.0, 7.0 } };
  grid.rotated         = true;
  auto       field     = SmoothField(grid, 1.5);
  auto       transform = MakeTransform(field);
  const auto before    = transform->GetMTime();

  // The base-class pointer is cast back to reach the field accessors. The returned smart pointer
  // is a temporary, so the result goes straight into a Pointer that holds its own reference.
  TransformType::Pointer inverse = dynamic_cast<TransformType *>(transform->GetInverseTransform().GetPointer());
  ASSERT_NE(inverse, nullptr);
  EXPECT_NE(inverse, transform);
  EXPECT_EQ(transform->GetParametersAsVectorField(), field.GetPointer());
  EXPECT_EQ(transform->GetMTime(), before);
  EXPECT_EQ(inverse->GetOrigin(), field->GetOrigin());
  EXPECT_EQ(inverse->GetSpacing(), field->GetSpacing());
  EXPECT_EQ(inverse->GetDirection(), field->GetDirection());
  EXPECT_EQ(inverse->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());

  const VectorField *                                 negated = inverse->GetParametersAsVectorField();
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // Negation of a floating-point value is exact, so no tolerance is needed, and negating twice
    // below must restore the field with difference 0.
    ASSERT_EQ(negated->GetPixel(it.GetIndex()), -it.Get()) << "at " << it.GetIndex();
  }

  auto twice = TransformType::New();
  ASSERT_TRUE(inverse->GetInverse(twice));
  EXPECT_EQ(MaxDifference(twice->GetParametersAsVectorField(), field), 0.0);
  // A null target is reported by the return value, not by an exception.
  EXPECT_FALSE(transform->GetInverse(nullptr));

  // exp(-v) undoes exp(v) away from the border.
  PointType p;
  field->TransformIndexToPhysicalPoint({ { 8, 8, 8 } }, p);
  EXPECT_LT((inverse->TransformPoint(transform->TransformPoint(p)) - p).GetNorm(), 0.02);
}

// After SetIdentity the field has no pixels: the grid is a new image's, the exponential and
// the log-Jacobian map are empty.
TEST(StationaryVelocityFieldTransform, IdentityHasAnEmptyField)
{
  auto transform = MakeTransform(SmoothField(zemtest::Grid{}, 1.0));
  transform->SetIdentity();
  EXPECT_EQ(transform->GetLargestPossibleRegion().GetNumberOfPixels(), 0u);
  EXPECT_EQ(transform->GetOrigin(), VectorField::New()->GetOrigin());
  EXPECT_EQ(transform->GetSpacing(), VectorField::New()->GetSpacing());
  // An empty field is still a field: both schemes must return an image without pixels, whereas a
  // transform with no field at all throws.
  for (NumericalScheme scheme : schemes)
  {
    auto displacement = transform->GetDisplacementFieldAsVectorField(scheme);
    ASSERT_NE(displacement, nullptr);
    EXPECT_EQ(displacement->GetLargestPossibleRegion().GetNumberOfPixels(), 0u);
    auto logJacobian = transform->GetLogSpatialJacobianDeterminant(scheme);
    ASSERT_NE(logJacobian, nullptr);
    EXPECT_EQ(logJacobian->GetLargestPossibleRegion().GetNumberOfPixels(), 0u);
  }
}

TEST(StationaryVelocityFieldTransform, RefusedOperations)
{
  auto transform = TransformType::New();
  EXPECT_STREQ(transform->GetNameOfClass(), "StationaryVelocityFieldTransform");
  const std::string noField = "No field has been set.";
  struct Case
  {
    const char *          name;
    std::function<void()> call;
  };
  const Case cases[] = {
    { "GetOrigin", [&] { transform->GetOrigin(); } },
    { "GetSpacing", [&] { transform->GetSpacing(); } },
    { "GetDirection", [&] { transform->GetDirection(); } },
    { "GetLargestPossibleRegion", [&] { transform->GetLargestPossibleRegion(); } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zemtest::ItkErrorOf(c.call), zemtest::ItkError(transform, noField));
  }
  // Without a field the library's filters refuse the work.
  EXPECT_THROW(transform->GetDisplacementFieldAsVectorField(NumericalScheme::ScalingAndSquaring), itk::ExceptionObject);
  EXPECT_THROW(transform->GetLogSpatialJacobianDeterminant(NumericalScheme::ForwardEuler), itk::ExceptionObject);
  EXPECT_THROW(transform->GetInverse(TransformType::New()), itk::ExceptionObject);
  EXPECT_EQ(transform->GetParametersAsVectorField(), nullptr);
}
