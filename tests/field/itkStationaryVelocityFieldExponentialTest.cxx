/*
 * Exponentiates stationary velocity fields and checks the displacement and the log-Jacobian map
 * against known answers. Linear contractions have a closed form that depends on the number of
 * halvings N, so the output itself reveals which N the filter chose. A smooth field is then
 * compared with another exponential filter, with its own inverse and with a separately computed
 * Jacobian determinant. Exponentiate runs a new filter for each result, while the tests on
 * requested regions, scheme changes and accessors drive the filter directly.
 */
#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "field/itkStationaryVelocityFieldExponential.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkComposeDisplacementFieldsImageFilter.h"
#include "itkDisplacementFieldJacobianDeterminantFilter.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace
{
using ExponentialType = itk::StationaryVelocityFieldExponential<VectorField, VectorField>;

// Both outputs of one run. The smart pointers keep them alive after the filter that produced them
// is gone.
struct Result
{
  VectorField::Pointer displacement;
  ScalarImage::Pointer logJacobian;
};

// A workUnits of 0 leaves the filter's own setting in place. The log-Jacobian is switched on for
// each run, since asking for it otherwise throws, as the last test checks.
Result
Exponentiate(const VectorField * field, NumericalScheme scheme, double factor = 1.0, unsigned int workUnits = 0)
{
  auto filter = ExponentialType::New();
  filter->SetInput(field);
  filter->SetIterativeScheme(scheme);
  filter->SetMultiplicativeFactor(factor);
  filter->LogJacobianDeterminantComputationOn();
  if (workUnits > 0)
  {
    filter->SetNumberOfWorkUnits(workUnits);
  }
  filter->UpdateLargestPossibleRegion();
  return { filter->GetOutput(), filter->GetLogJacobianDeterminant() };
}

// v(x) = (a (x0 - c0), 0, 0) with c0 the point of index 16 along the first axis and a < 0: a
// contraction towards c0, so every composition reads the field inside the grid, where linear
// interpolation of this affine field is exact. With w = v / 2^N, both schemes give the map
// x0 -> c0 + (1 + a / 2^N)^(2^N) (x0 - c0).
zemtest::Grid
ContractionGrid(const std::array<double, 3> & spacing)
{
  zemtest::Grid grid;
  grid.size    = { { 32, 16, 16 } };
  grid.spacing = spacing;
  return grid;
}

// The largest norm lies at index 0, 16 voxels from the centre, because the far end at index 31 is
// only 15 away. It equals |a| * 16 * spacing[0], which the tests use to choose a.
VectorField::Pointer
Contraction(const zemtest::Grid & grid, double a)
{
  const double c0 = 16.0 * grid.spacing[0];
  return zemtest::MakeField(grid,
                            [a, c0](const VectorField::PointType & p) { return zemtest::Vec(a * (p[0] - c0), 0, 0); });
}

// Tells whether a voxel lies at least margin voxels from each face. With size 32 and margin 6,
// indices 6 to 25 pass; margin 0 accepts the whole grid. The size is cast to long to keep the
// subtraction signed.
bool
Interior(const itk::Index<3> & index, const itk::Size<3> & size, long margin)
{
  for (unsigned int d = 0; d < 3; ++d)
  {
    if (index[d] < margin || index[d] >= static_cast<long>(size[d]) - margin)
    {
      return false;
    }
  }
  return true;
}

// Largest distance between two fields over the voxels at least margin voxels inside.
double
MaxDistance(const VectorField * a, const VectorField * b, long margin)
{
  double                                              distance = 0.0;
  const auto                                          size     = a->GetLargestPossibleRegion().GetSize();
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, a->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (Interior(it.GetIndex(), size, margin))
    {
      // The field b is read at a's indices, so it must cover the same region.
      distance = std::max(distance, (it.Get() - b->GetPixel(it.GetIndex())).GetNorm());
    }
  }
  return distance;
}

const NumericalScheme schemes[] = { NumericalScheme::ScalingAndSquaring, NumericalScheme::ForwardEuler };

const char *
SchemeName(NumericalScheme scheme)
{
  return scheme == NumericalScheme::ScalingAndSquaring ? "scaling and squaring" : "forward Euler";
}
} // namespace

// The number of halvings N = trunc(log2(m / h) + 3) (0 below m / h = 1/8), read from the
// discrete exponential of the contraction, with h the smallest spacing.
TEST(StationaryVelocityFieldExponential, NumberOfHalvings)
{
  struct Case
  {
    const char *          name;
    std::array<double, 3> spacing;
    double                mOverH; // largest norm of the field, in units of h
    double                factor;
    unsigned int          halvings;
  };
  const Case cases[] = {
    { "zero field", { { 1, 1, 1 } }, 0.0, 1.0, 0 },
    { "m/h = 0.1, below 1/8", { { 1, 1, 1 } }, 0.1, 1.0, 0 },
    { "m/h = 0.2, in [1/8, 1/4)", { { 1, 1, 1 } }, 0.2, 1.0, 0 },
    { "m/h = 0.3, in [1/4, 1/2)", { { 1, 1, 1 } }, 0.3, 1.0, 1 },
    { "m/h = 0.7, in [1/2, 1)", { { 1, 1, 1 } }, 0.7, 1.0, 2 },
    { "m/h = 1", { { 1, 1, 1 } }, 1.0, 1.0, 3 },
    { "m/h = 1.5", { { 1, 1, 1 } }, 1.5, 1.0, 3 },
    { "m/h = 2.5", { { 1, 1, 1 } }, 2.5, 1.0, 4 },
    { "m/h = 5", { { 1, 1, 1 } }, 5.0, 1.0, 5 },
    { "spacing (1, 0.5, 2): h = 0.5, m = 1", { { 1, 0.5, 2 } }, 2.0, 1.0, 4 },
    { "factor 2 on m/h = 1", { { 1, 1, 1 } }, 1.0, 2.0, 4 },
  };
  for (const Case & c : cases)
  {
    const zemtest::Grid grid  = ContractionGrid(c.spacing);
    const double        h     = std::min({ c.spacing[0], c.spacing[1], c.spacing[2] });
    // Solves |a| * 16 * spacing[0] = mOverH * h for a. With spacing (1, 0.5, 2) and mOverH = 2, h
    // is 0.5 and a is -1/16, so the largest norm is 1 and N = trunc(log2(2) + 3) = 4.
    const double        a     = -c.mOverH * h / (16.0 * c.spacing[0]);
    auto                field = Contraction(grid, a);
    const double        k     = std::ldexp(1.0, static_cast<int>(c.halvings));
    // Displacement per unit of distance from c0 after k = 2^N steps. For a = -1/16, N = 3 gives
    // about -0.06082 and N = 4 about -0.06070. Sixteen voxels from c0 that is a gap of about
    // 0.002, far above the 1e-10 tolerance, so a wrong N fails.
    const double        slope = std::pow(1.0 + c.factor * a / k, k) - 1.0;
    const double        c0    = 16.0 * c.spacing[0];
    for (NumericalScheme scheme : schemes)
    {
      SCOPED_TRACE(std::string(c.name) + ", " + SchemeName(scheme));
      const Result                                        result = Exponentiate(field, scheme, c.factor);
      itk::ImageRegionConstIteratorWithIndex<VectorField> it(result.displacement,
                                                             result.displacement->GetLargestPossibleRegion());
      for (; !it.IsAtEnd(); ++it)
      {
        VectorField::PointType p;
        result.displacement->TransformIndexToPhysicalPoint(it.GetIndex(), p);
        ASSERT_NEAR(it.Get()[0], slope * (p[0] - c0), 1e-10) << "at " << it.GetIndex();
        ASSERT_EQ(it.Get()[1], 0.0);
        ASSERT_EQ(it.Get()[2], 0.0);
        // The accumulated divergences of the steps: 2^N steps of div(w) = factor a / 2^N.
        if (it.GetIndex()[0] > 0 && it.GetIndex()[0] < 31)
        {
          // The expected value is the plain sum of divergences and not the logarithm of the map's
          // determinant: for a = -1/16 and N = 3 it is -0.0625, against 8 * log(1 - 1/128), about
          // -0.06275. The two end planes of the first axis are left out, as a central difference
          // lacks a neighbour there.
          ASSERT_NEAR(result.logJacobian->GetPixel(it.GetIndex()), c.factor * a, 1e-12) << "at " << it.GetIndex();
        }
      }
      // The rows with N = 0 have factor 1, so the output can be compared directly with the
      // unscaled field.
      if (c.halvings == 0)
      {
        // No step: the output is the (scaled) input itself.
        EXPECT_EQ(MaxDistance(result.displacement, field, 0), 0.0);
      }
    }
  }
}

// Only the input's requested region counts for the largest norm.
TEST(StationaryVelocityFieldExponential, LargestNormOverTheRequestedRegion)
{
  const zemtest::Grid grid   = ContractionGrid({ { 1, 1, 1 } });
  const double        a      = -1.0 / 16.0; // m/h = 1 over the whole grid, 1/2 over the middle half
  auto                field  = Contraction(grid, a);
  auto                filter = ExponentialType::New();
  filter->SetInput(field);
  VectorField::RegionType middle = field->GetLargestPossibleRegion();
  // Indices 8 to 23 remain. The farthest from the centre is index 8, with norm 8/16 = 0.5, so N =
  // trunc(log2(0.5) + 3) = 2, whereas the whole grid would give 3.
  middle.SetIndex(0, 8);
  middle.SetSize(0, 16);
  filter->GetOutput()->SetRequestedRegion(middle);
  // Update keeps the requested region set above; UpdateLargestPossibleRegion would replace it with
  // the whole grid and so change N.
  filter->Update();
  VectorField::Pointer output = filter->GetOutput();
  const double         slope  = std::pow(1.0 + a / 4.0, 4.0) - 1.0; // N = 2
  // The loop covers the whole first axis, so the output must be filled outside the requested half
  // too, with the same N.
  for (long i = 0; i < 32; ++i)
  {
    EXPECT_NEAR(output->GetPixel({ { i, 5, 5 } })[0], slope * (i - 16.0), 1e-10) << "at " << i;
  }
}

// A single huge vector sets N to its ceiling of 30 halvings rather than an undefined shift;
// away from it the contraction is exponentiated as usual, and the spike itself doubles back.
TEST(StationaryVelocityFieldExponential, HugeFieldCapsTheHalvings)
{
  const zemtest::Grid grid  = ContractionGrid({ { 1, 1, 1 } });
  const double        a     = -0.1;
  auto                field = Contraction(grid, a);
  // Without the ceiling, 1e12 would give N = trunc(39.9 + 3) = 42, too large a shift for a 32-bit
  // integer. Scaled by 2^30 the spike is still about 931 voxels long and points out of the grid.
  const auto          spike = zemtest::Vec(-1e12, 0, 0);
  field->SetPixel({ { 0, 0, 0 } }, spike);
  // Only scaling and squaring is run: forward Euler with N = 30 would take 2^30 steps, over a
  // billion.
  const Result result = Exponentiate(field, NumericalScheme::ScalingAndSquaring);
  // Dividing by a power of two and doubling back are exact in floating point, so the spike must
  // return unchanged.
  EXPECT_EQ(result.displacement->GetPixel({ { 0, 0, 0 } }), spike);
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(result.displacement,
                                                         result.displacement->GetLargestPossibleRegion());
  // The first increment steps over the spike, which sits at the first voxel visited.
  for (++it; !it.IsAtEnd(); ++it)
  {
    // With k = 2^30 the slope (1 + a/k)^k - 1 has practically reached its limit exp(a) - 1, about
    // -0.0952 here. The tolerance is wider than in the test of N, as rounding can build up over 30
    // squarings.
    ASSERT_NEAR(it.Get()[0], std::expm1(a) * (it.GetIndex()[0] - 16.0), 1e-4) << "at " << it.GetIndex();
  }
}

// A smooth field of a few voxels: both schemes agree with the scaling-and-squaring filter of the
// LCC engine, exp(v) o exp(-v) is the identity, and the log-Jacobian maps match the logarithm
// of the Jacobian determinant of the displacement they return.
TEST(StationaryVelocityFieldExponential, SmoothFieldExponential)
{
  zemtest::Grid grid;
  grid.size             = { { 32, 32, 32 } };
  grid.spacing          = { { 1.0, 1.25, 0.8 } };
  const double pi       = 3.14159265358979323846;
  // The lengths are size times spacing, 32 * 1, 32 * 1.25 and 32 * 0.8, so the sines below
  // complete whole or half periods across the grid.
  const double l0       = 32.0;
  const double l1       = 40.0;
  const double l2       = 25.6;
  auto         velocity = zemtest::MakeField(grid,
                                     [&](const VectorField::PointType & p)
                                     {
                                       const double x = p[0] / l0;
                                       const double y = p[1] / l1;
                                       const double z = p[2] / l2;
                                       return zemtest::Vec(2.5 * std::sin(2 * pi * x) * std::sin(pi * y),
                                                           -2.0 * std::sin(2 * pi * y) * std::sin(pi * z),
                                                           1.5 * std::sin(pi * z) * std::cos(pi * x));
                                     });
  // Keeps the comparisons away from the faces, where points displaced by up to a few units can
  // leave the grid and the filters may differ in what they read there.
  const long   margin   = 6;

  using ReferenceType = itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;
  auto reference      = ReferenceType::New();
  reference->SetInput(velocity);
  reference->Update();

  using JacobianFilterType = itk::DisplacementFieldJacobianDeterminantFilter<VectorField, double, ScalarImage>;
  using ComposerType       = itk::ComposeDisplacementFieldsImageFilter<VectorField, VectorField>;
  for (NumericalScheme scheme : schemes)
  {
    SCOPED_TRACE(SchemeName(scheme));
    const Result forward  = Exponentiate(velocity, scheme);
    // A factor of -1 exponentiates -v, the inverse of the forward map up to discretization error.
    const Result backward = Exponentiate(velocity, scheme, -1.0);

    const double referenceDistance = MaxDistance(forward.displacement, reference->GetOutput(), margin);
    EXPECT_LT(referenceDistance, 0.05);

    auto composer = ComposerType::New();
    // The composition is backward(x) + forward(x + backward(x)): the warping field moves the point
    // at which the displacement field is read. Both displacements cancel if the maps are inverse
    // to each other.
    composer->SetDisplacementField(forward.displacement);
    composer->SetWarpingField(backward.displacement);
    composer->Update();
    // Measured against a zero field, MaxDistance gives the largest norm left over.
    auto         zero = zemtest::MakeField(grid, [](const VectorField::PointType &) { return zemtest::Vec(0, 0, 0); });
    const double identityError = MaxDistance(composer->GetOutput(), zero, margin);
    EXPECT_LT(identityError, 0.08);

    auto jacobian = JacobianFilterType::New();
    jacobian->SetInput(forward.displacement);
    // The spacings differ between axes, so derivatives must be taken in physical units to match
    // the displacements.
    jacobian->SetUseImageSpacing(true);
    jacobian->Update();
    double                                              logJacobianError   = 0.0;
    double                                              largestLogJacobian = 0.0;
    itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(jacobian->GetOutput(),
                                                           jacobian->GetOutput()->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      if (Interior(it.GetIndex(), it.GetRegion().GetSize(), margin))
      {
        const double expected = std::log(it.Get());
        largestLogJacobian    = std::max(largestLogJacobian, std::abs(expected));
        logJacobianError =
          std::max(logJacobianError, std::abs(forward.logJacobian->GetPixel(it.GetIndex()) - expected));
      }
    }
    // Makes sure the map is far from volume-preserving; with a log-Jacobian near zero, the error
    // bound below would be met by an empty map.
    EXPECT_GT(largestLogJacobian, 0.3);
    EXPECT_LT(logJacobianError, 0.025);
    // The measured errors go into the test report. The checks above are EXPECTs, which do not stop
    // the test, so the numbers are recorded even when a bound is exceeded.
    RecordProperty(std::string(SchemeName(scheme)) + ": distance to the LCC exponential",
                   std::to_string(referenceDistance));
    RecordProperty(std::string(SchemeName(scheme)) + ": exp(v) o exp(-v) error", std::to_string(identityError));
    RecordProperty(std::string(SchemeName(scheme)) + ": log-Jacobian error", std::to_string(logJacobianError));
    RecordProperty(std::string(SchemeName(scheme)) + ": largest |log-Jacobian|", std::to_string(largestLogJacobian));
  }
}

TEST(StationaryVelocityFieldExponential, OneWorkUnitAndSeveralAgree)
{
  zemtest::Grid grid;
  grid.size = { { 20, 18, 16 } };
  auto field =
    zemtest::MakeField(grid,
                       [](const VectorField::PointType & p) {
                         return zemtest::Vec(std::sin(p[1] / 3.0), std::cos(p[2] / 4.0), 0.5 * std::sin(p[0] / 5.0));
                       });
  for (NumericalScheme scheme : schemes)
  {
    SCOPED_TRACE(SchemeName(scheme));
    // The helper compares one image per call, so displacement and log-Jacobian each get their own
    // set of runs.
    zemtest::ExpectSameForAnyWorkUnits([&](unsigned int units)
                                       { return Exponentiate(field, scheme, 1.0, units).displacement; });
    zemtest::ExpectSameForAnyWorkUnits([&](unsigned int units)
                                       { return Exponentiate(field, scheme, 1.0, units).logJacobian; });
  }
}

// Changing the scheme of a filter that has run makes the next update follow the new scheme.
TEST(StationaryVelocityFieldExponential, SchemeChangeTakesEffect)
{
  auto field =
    zemtest::MakeField(zemtest::Grid{},
                       [](const VectorField::PointType & p) {
                         return zemtest::Vec(2.0 * std::sin(p[1] / 3.0), std::cos(p[2] / 2.0), std::sin(p[0] / 2.5));
                       });
  auto filter = ExponentialType::New();
  filter->SetInput(field);
  // No scheme is set before this first run, so it also shows that scaling and squaring is the
  // default in effect.
  filter->Update();
  const Result squared = Exponentiate(field, NumericalScheme::ScalingAndSquaring);
  EXPECT_EQ(MaxDistance(filter->GetOutput(), squared.displacement, 0), 0.0);

  // The setter must mark the filter modified; otherwise the next Update would find the output up
  // to date and keep the earlier result.
  filter->SetIterativeScheme(NumericalScheme::ForwardEuler);
  EXPECT_EQ(filter->GetIterativeScheme(), NumericalScheme::ForwardEuler);
  filter->Update();
  const Result euler = Exponentiate(field, NumericalScheme::ForwardEuler);
  // The two schemes have to give measurably different fields, or the comparison after this one
  // could pass with the old output.
  EXPECT_GT(MaxDistance(euler.displacement, squared.displacement, 0), 1e-6);
  EXPECT_EQ(MaxDistance(filter->GetOutput(), euler.displacement, 0), 0.0);
}

TEST(StationaryVelocityFieldExponential, AccessorsPrintingAndErrors)
{
  auto filter = ExponentialType::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "StationaryVelocityFieldExponential");
  EXPECT_EQ(filter->GetIterativeScheme(), NumericalScheme::ScalingAndSquaring);
  EXPECT_EQ(filter->GetMultiplicativeFactor(), 1.0);
  EXPECT_FALSE(filter->GetLogJacobianDeterminantComputation());
  EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->GetLogJacobianDeterminant(); }),
            zemtest::ItkError(filter, "Log Jacobian Computation was not enabled"));

  const auto before = filter->GetMTime();
  // Setting a value the filter already holds must leave its modification time alone, or a later
  // Update would recompute for nothing.
  filter->SetMultiplicativeFactor(1.0);
  filter->SetLogJacobianDeterminantComputation(false);
  EXPECT_EQ(filter->GetMTime(), before);

  filter->SetIterativeScheme(NumericalScheme::ForwardEuler);
  filter->LogJacobianDeterminantComputationOn();
  std::ostringstream os;
  filter->Print(os);
  // The scheme is printed as its number, so reordering the enumerators would change this text.
  EXPECT_NE(os.str().find("IterativeScheme: 1\n"), std::string::npos);
  EXPECT_NE(os.str().find("LogJacobianComputation:   On\n"), std::string::npos);

  // No input: the pipeline refuses to run.
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);
}
