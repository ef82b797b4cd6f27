#include "logdomain/itkLogDomainDemonsRegistrationFilter.h"

#include "zemLogDomainTestSupport.h"
#include "zemPhantom.h"

#include "itkDemonsRegistrationFunction.h"
#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using FilterType = itk::LogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

zemtest::Grid
SmallGrid(bool anisotropic)
{
  zemtest::Grid g;
  g.size = { { 20, 18, 16 } };
  if (anisotropic)
  {
    g.spacing = { { 1.0, 1.5, 0.8 } };
    g.origin  = { { 4.0, -2.0, 7.5 } };
    g.rotated = true;
  }
  return g;
}
} // namespace

// From v = 0 with 2 BCH terms and no smoothing, one iteration gives v = u, the update of
// the library's ESM function; several work units give the same field as one.
TEST(LogDomainDemonsRegistrationFilter, OneIterationFromZeroIsTheEsmUpdate)
{
  struct Case
  {
    const char * name;
    bool         anisotropic;
    double       maxStep;
  };
  const Case cases[] = { { "unit grid, default step", false, 0.5 },
                         { "anisotropic rotated grid, step 2", true, 2.0 },
                         { "unlimited step", false, 0.0 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const zemtest::Grid g      = SmallGrid(c.anisotropic);
    auto                fixed  = zemtest::MakePhantom(g);
    auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);

    auto filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 1);
    filter->SetMaximumUpdateStepLength(c.maxStep);
    filter->Update();
    const VectorField * v = filter->GetOutput();

    ASSERT_GT(zemtest::MaxNorm(v), 0.05);
    EXPECT_LT(zemtest::MaxDistanceToEsmUpdate(v, fixed, moving, c.maxStep), 1e-9);
    if (c.maxStep > 0.0)
    {
      // The normaliser K bounds each update by sqrt(K) = step |spacing| / sqrt(3).
      const double spacingNorm = fixed->GetSpacing().GetNorm();
      EXPECT_LE(zemtest::MaxNorm(v), c.maxStep * spacingNorm / std::sqrt(3.0) + 1e-9);
    }

    auto serial = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 1);
    serial->SetMaximumUpdateStepLength(c.maxStep);
    serial->SetNumberOfWorkUnits(1);
    serial->Update();
    itk::ImageRegionConstIterator<VectorField> a(v, v->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<VectorField> b(serial->GetOutput(), v->GetLargestPossibleRegion());
    double                                     largest = 0.0;
    for (; !a.IsAtEnd(); ++a, ++b)
    {
      largest = std::max(largest, (a.Get() - b.Get()).GetNorm());
    }
    EXPECT_EQ(largest, 0.0);
  }
}

// The metric is the mean squared intensity difference and the RMS change the RMS length
// of the update, both over every voxel of the first iteration.
TEST(LogDomainDemonsRegistrationFilter, MetricAndRmsChangeOfTheLastIteration)
{
  const zemtest::Grid g      = SmallGrid(false);
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);
  auto                filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 1);
  filter->Update();

  double                                     squaredDifference = 0.0;
  double                                     squaredLength     = 0.0;
  itk::ImageRegionConstIterator<ScalarImage> f(fixed, fixed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<ScalarImage> m(moving, fixed->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<VectorField> u(filter->GetOutput(), fixed->GetLargestPossibleRegion());
  for (; !f.IsAtEnd(); ++f, ++m, ++u)
  {
    squaredDifference += (f.Get() - m.Get()) * (f.Get() - m.Get());
    squaredLength += u.Get().GetSquaredNorm();
  }
  const double n = static_cast<double>(fixed->GetLargestPossibleRegion().GetNumberOfPixels());
  EXPECT_NEAR(filter->GetMetric(), squaredDifference / n, 1e-9 * filter->GetMetric());
  EXPECT_NEAR(filter->GetRMSChange(), std::sqrt(squaredLength / n), 1e-12);
}

// A time step other than 1 scales the update before it is composed with v.
TEST(LogDomainDemonsRegistrationFilter, TimeStepScalesTheUpdate)
{
  const zemtest::Grid g      = SmallGrid(true);
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);
  auto                filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 1);
  filter->SetDifferenceFunction(zemtest::HalfStepEsmFunction::New());
  filter->Update();
  ASSERT_GT(zemtest::MaxNorm(filter->GetOutput()), 0.02);
  EXPECT_LT(zemtest::MaxDistanceToEsmUpdate(filter->GetOutput(), fixed, moving, 0.5, 0.5), 1e-9);
}

// The installed function computes the library's ESM updates on buffer pointers: the
// library's own function in its place gives the same field, bit for bit, and the same
// metric.
TEST(LogDomainDemonsRegistrationFilter, InstalledFunctionGivesTheLibraryFunctionsField)
{
  const zemtest::Grid g      = SmallGrid(true);
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0, 0.1);
  using LibraryFunction      = itk::ESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
  zemtest::ExpectInstalledFunctionsMatchTheLibrary<FilterType>(
    fixed, moving, 4, [](FilterType * filter) { filter->SetDifferenceFunction(LibraryFunction::New()); });
}

// Accessors and the iteration refuse a difference function that is not an ESM function.
TEST(LogDomainDemonsRegistrationFilter, RefusesAnotherDifferenceFunction)
{
  const zemtest::Grid g      = SmallGrid(false);
  auto                fixed  = zemtest::MakePhantom(g);
  auto                filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, fixed, 1);
  filter->SetDifferenceFunction(itk::DemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>::New());
  const std::string expected =
    zemtest::ItkError(filter, "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->GetMetric(); }), expected);
  EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->SetMaximumUpdateStepLength(1.0); }), expected);
  EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->Update(); }), expected);
}

// An unsupported number of BCH terms is refused by the composition at the first update,
// and images in different places by the library's input check.
TEST(LogDomainDemonsRegistrationFilter, RefusesBadTermsAndMisplacedImages)
{
  zemtest::Grid g     = SmallGrid(false);
  auto          fixed = zemtest::MakePhantom(g);

  auto filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, fixed, 1);
  filter->SetNumberOfBCHApproximationTerms(5);
  EXPECT_EQ(filter->GetNumberOfBCHApproximationTerms(), 5u);
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);
  EXPECT_NE(zemtest::ItkErrorOf([&] { filter->Update(); }).find("NumberOfApproximationTerms (5) not supported"),
            std::string::npos);

  g.origin[0] += 3.0;
  auto shifted   = zemtest::MakePhantom(g);
  auto misplaced = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, shifted, 1);
  EXPECT_NE(zemtest::ItkErrorOf([&] { misplaced->Update(); }).find("Inputs do not occupy the same physical space"),
            std::string::npos);
}
