/*
 * Compares the computed divergence of analytic vector fields with formulas for their central
 * differences. A table of cases supplies the grid, the field and the expected value; one templated
 * check samples the field, runs the operator and visits the interior voxels, in double and in
 * single precision. Border voxels follow another difference rule, so the check skips them and a
 * separate test covers two of them.
 */
#include "field/itkDivergence.h"
#include "zemTestImages.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct DivergenceCase
{
  const char *          name;
  std::array<double, 3> spacing;
  std::array<double, 3> origin;
  // Field and its divergence as seen by central differences (exact for these polynomials).
  std::function<std::array<double, 3>(const itk::Point<double, 3> &)>                 field;
  // The second argument is the grid spacing, needed where the central difference differs from the
  // true derivative by a term in h.
  std::function<double(const itk::Point<double, 3> &, const std::array<double, 3> &)> divergence;
};

// Worked through for the polynomial case at index (1, 1, 1) of an axis-aligned grid: the point is
// (-1.5, 2, -0.75), and the terms are -3, -0.75, 1.6875 and 0.0625, so -2 is expected. The
// differences agree: (1 - 4) / 1 = -3 along x, -0.75 along y and (-0.125 + 1) / 0.5 = 1.75 along
// z.
const DivergenceCase divergenceCases[] = {
  { "identity field",
    { { 1.0, 1.0, 1.0 } },
    { { 0.0, 0.0, 0.0 } },
    [](const itk::Point<double, 3> & p) {
      return std::array<double, 3>{ { p[0], p[1], p[2] } };
    },
    [](const itk::Point<double, 3> &, const std::array<double, 3> &) { return 3.0; } },
  { "identity field, anisotropic grid",
    { { 1.0, 0.5, 2.0 } },
    { { -4.0, 3.0, 10.0 } },
    [](const itk::Point<double, 3> & p) {
      return std::array<double, 3>{ { p[0], p[1], p[2] } };
    },
    [](const itk::Point<double, 3> &, const std::array<double, 3> &) { return 3.0; } },
  // d(x^2)/dx = 2x, d(yz)/dy = z, and the central difference of z^3 is 3z^2 + h^2.
  { "polynomial field",
    { { 0.5, 1.0, 0.25 } },
    { { -2.0, 1.0, -1.0 } },
    [](const itk::Point<double, 3> & p) {
      return std::array<double, 3>{ { p[0] * p[0], p[1] * p[2], p[2] * p[2] * p[2] } };
    },
    [](const itk::Point<double, 3> & p, const std::array<double, 3> & s)
    { return 2.0 * p[0] + p[2] + 3.0 * p[2] * p[2] + s[2] * s[2]; } },
};

template<typename TField, typename TScalar>
void
CheckDivergence(const DivergenceCase & c, double tolerance)
{
  using ComponentType = typename TField::PixelType::ComponentType;
  zemtest::Grid grid;
  grid.size         = { { 16, 18, 20 } };
  grid.spacing      = c.spacing;
  grid.origin       = c.origin;
  auto       field  = zemtest::MakeImage<TField>(grid,
                                          [&c](const typename TField::PointType & p)
                                          {
                                            const auto                 v = c.field(p);
                                            typename TField::PixelType pixel;
                                            for (unsigned int d = 0; d < 3; ++d)
                                            {
                                              pixel[d] = static_cast<ComponentType>(v[d]);
                                            }
                                            return pixel;
                                          });
  // Kept to show, at one sample voxel, that the operator leaves its input unchanged.
  const auto before = field->GetPixel({ { 3, 4, 5 } });

  typename TScalar::Pointer divergence = Divergence<TField, TScalar>(field);

  ASSERT_NE(divergence, nullptr);
  EXPECT_EQ(divergence->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
  EXPECT_EQ(divergence->GetSpacing(), field->GetSpacing());
  EXPECT_EQ(divergence->GetOrigin(), field->GetOrigin());
  EXPECT_EQ(field->GetPixel({ { 3, 4, 5 } }), before);

  unsigned int                                    checked = 0;
  itk::ImageRegionConstIteratorWithIndex<TScalar> it(divergence, divergence->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & index    = it.GetIndex();
    bool         interior = true;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // Both neighbours must exist on each axis. The size is cast to a signed type so that the
      // comparison with the signed index stays signed.
      interior = interior && index[d] > 0 && index[d] + 1 < static_cast<long>(grid.size[d]);
    }
    if (!interior)
    {
      continue;
    }
    typename TField::PointType p;
    divergence->TransformIndexToPhysicalPoint(index, p);
    // A fatal failure leaves only this helper, so the caller's loop still goes on to the next
    // case.
    ASSERT_NEAR(it.Get(), c.divergence(p, c.spacing), tolerance) << "at " << index;
    ++checked;
  }
  // Each axis loses its two end voxels: 16, 18 and 20 become 14, 16 and 18. The count keeps the
  // loop from passing without having compared anything.
  EXPECT_EQ(checked, 14u * 16u * 18u);
}
} // namespace

TEST(Divergence, PolynomialFieldsInDoublePrecision)
{
  for (const DivergenceCase & c : divergenceCases)
  {
    SCOPED_TRACE(c.name);
    CheckDivergence<VectorField, ScalarImage>(c, 1e-9);
  }
}

TEST(Divergence, PolynomialFieldsInSinglePrecision)
{
  for (const DivergenceCase & c : divergenceCases)
  {
    SCOPED_TRACE(c.name);
    // The tolerance is wider than in double precision because the samples are rounded to float
    // before they are differenced.
    CheckDivergence<FloatVectorField, FloatScalarImage>(c, 1e-3);
  }
}

// The border uses zero-flux differences: on a face voxel the normal derivative of x is halved.
TEST(Divergence, IdentityFieldOnAFaceVoxel)
{
  zemtest::Grid grid;
  auto          field =
    zemtest::MakeField(grid, [](const VectorField::PointType & p) { return zemtest::Vec(p[0], p[1], p[2]); });
  auto divergence = Divergence<VectorField, ScalarImage>(field);
  // Outside a face the missing neighbour repeats the face voxel, so x contributes (h - 0) / (2h) =
  // 0.5 and the sum is 0.5 + 1 + 1. The next voxel lies on two faces, which gives 0.5 + 0.5 + 1.
  EXPECT_NEAR(divergence->GetPixel({ { 0, 8, 8 } }), 2.5, 1e-12);
  EXPECT_NEAR(divergence->GetPixel({ { 0, 0, 8 } }), 2.0, 1e-12);
}
