/*
 * Runs the same checks on two transforms that carry a dense field, so behaviour common to both is
 * pinned down once. Each typed test body is instantiated per transform type and reaches it through
 * TypeParam. The checks cover three states: no field, where calls that need one throw; a real
 * field, which moves points; and the empty field left by SetIdentity, which moves nothing and
 * raises no error.
 */
#include "transform/itkStationaryVelocityFieldTransform.h"
#include "transform/zemDisplacementFieldTransform.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>

// What both field transforms inherit: the refused operations and vectors mapped as points.
template<typename TTransform>
class DenseFieldTransformBase : public ::testing::Test
{
};

using FieldTransformTypes =
  ::testing::Types<zem::DisplacementFieldTransform<double, 3>, itk::StationaryVelocityFieldTransform<double, 3>>;
TYPED_TEST_SUITE(DenseFieldTransformBase, FieldTransformTypes);

TYPED_TEST(DenseFieldTransformBase, RefusedOperations)
{
  auto                                          transform = TypeParam::New();
  const typename TypeParam::ParametersType      parameters(3);
  const typename TypeParam::FixedParametersType fixed(3);
  typename TypeParam::InputPointType            p;
  p.Fill(1.0);
  const std::string parametersText = "This type of transform does not handle any parameters.";
  struct Case
  {
    const char *          name;
    std::function<void()> call;
    std::string           text;
  };
  // The lambdas postpone each call until ItkErrorOf runs it, so an exception is raised inside the
  // helper and not while the table is built.
  const Case cases[] = {
    { "GetParameters", [&] { transform->GetParameters(); }, parametersText },
    { "SetParameters", [&] { transform->SetParameters(parameters); }, parametersText },
    { "SetParametersByValue", [&] { transform->SetParametersByValue(parameters); }, parametersText },
    { "SetFixedParameters", [&] { transform->SetFixedParameters(fixed); }, parametersText },
    { "TransformCovariantVector",
      [&] { transform->TransformCovariantVector(typename TypeParam::InputCovariantVectorType()); },
      "Cannot transform covariant vector!" },
    { "GetJacobian", [&] { transform->GetJacobian(p); }, "This type of transform does not handle Jacobian!" },
    { "TransformPoint without a field", [&] { transform->TransformPoint(p); }, "No field has been set." },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zemtest::ItkErrorOf(c.call), zemtest::ItkError(transform, c.text));
  }
  typename TypeParam::JacobianType jacobian;
  // Not refused like the calls above: with no parameters to differentiate by, the matrix ends up
  // without entries.
  transform->ComputeJacobianWithRespectToParameters(p, jacobian);
  EXPECT_EQ(jacobian.size(), 0u);
  EXPECT_EQ(transform->GetParametersAsVectorField(), nullptr);
}

TYPED_TEST(DenseFieldTransformBase, VectorsAreMappedLikePoints)
{
  auto field     = zemtest::MakeField(zemtest::Grid{},
                                  [](const VectorField::PointType & p) {
                                    return zemtest::Vec(std::sin(p[0] / 5.0), 0.5 * std::cos(p[1] / 4.0), 0.1 * p[2]);
                                  });
  auto transform = TypeParam::New();
  transform->SetParametersAsVectorField(field);
  EXPECT_EQ(transform->GetParametersAsVectorField(), field.GetPointer());

  const auto                         v = zemtest::Vec(3.5, 7.25, 12.0);
  typename TypeParam::InputPointType p;
  for (unsigned int d = 0; d < 3; ++d)
  {
    p[d] = v[d];
  }
  const auto mapped = transform->TransformPoint(p);
  // At v the formula gives about (0.64, -0.12, 1.2), a norm near 1.37. A transform that ignored
  // its field would fail here, although returning its input would satisfy the equalities below.
  EXPECT_GT((mapped - p).GetNorm(), 0.1);
  const auto asVector = transform->TransformVector(v);
  const auto asVnl    = transform->TransformVector(v.GetVnlVector());
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(asVector[d], mapped[d]);
    EXPECT_EQ(asVnl[d], mapped[d]);
  }
}

// SetIdentity leaves an empty field without touching the modification time; points stay put.
TYPED_TEST(DenseFieldTransformBase, SetIdentityGivesAnEmptyField)
{
  auto transform = TypeParam::New();
  // The constant field is non-zero, so a field that survived SetIdentity would move the point
  // tested below.
  transform->SetParametersAsVectorField(
    zemtest::MakeField(zemtest::Grid{}, [](const VectorField::PointType &) { return zemtest::Vec(1, 2, 3); }));
  // Read after the field is set, so that only a change made by SetIdentity can show up.
  const auto before = transform->GetMTime();
  transform->SetIdentity();
  EXPECT_EQ(transform->GetMTime(), before);
  const VectorField * field = transform->GetParametersAsVectorField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetLargestPossibleRegion().GetNumberOfPixels(), 0u);
  EXPECT_EQ(field->GetOrigin(), VectorField::New()->GetOrigin());

  typename TypeParam::InputPointType p;
  p[0] = 3.0;
  p[1] = -4.0;
  p[2] = 5.5;
  EXPECT_EQ(transform->TransformPoint(p), p);
  auto inverse = TypeParam::New();
  ASSERT_TRUE(transform->GetInverse(inverse));
  EXPECT_EQ(inverse->TransformPoint(p), p);

  auto fresh = TypeParam::New();
  // SetIdentity must also work with no earlier field; without that call TransformPoint would
  // throw.
  fresh->SetIdentity();
  EXPECT_EQ(fresh->TransformPoint(p), p);
}
