/*
 * Runs the symmetric log-domain demons filter on small phantoms and checks its velocity field v,
 * its metric and its error messages. The filter holds a forward and a backward function; an
 * iteration takes the updates u_f and u_b from them and combines both into v. Most runs use a
 * filter without smoothing, so that v can be compared with a separately computed update or field.
 * Since the two functions must agree in radius and settings, some tests change one of them alone
 * and expect an exception on use.
 */
#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.h"

#include "zemGridChanges.h"
#include "zemLogDomainTestSupport.h"
#include "zemPhantom.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

namespace
{
using FilterType   = itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using GradientType = FilterType::GradientType;

// The three sizes and spacings differ, the origin is off zero and the axes are rotated, so swapped
// axes or a mix-up of index and physical space would change the results.
zemtest::Grid
SmallGrid()
{
  zemtest::Grid g;
  g.size    = { { 20, 18, 16 } };
  g.spacing = { { 1.0, 1.5, 0.8 } };
  g.origin  = { { 4.0, -2.0, 7.5 } };
  g.rotated = true;
  return g;
}
} // namespace

// At v = 0 the backward update is minus the forward one, so 0.5 (u_f - u_b) is the forward
// ESM update, whatever the number of BCH terms (the brackets with v = 0 vanish). Several
// work units give the same field as one.
TEST(SymmetricLogDomainDemonsRegistrationFilter, OneIterationFromZero)
{
  const zemtest::Grid g      = SmallGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);

  struct Case
  {
    const char * name;
    unsigned int terms;
    bool         backwardBuffer;
    double       timeStep;
  };
  // With 2 terms BCH(v, u) is v + u, and 0.5 ((v + u_f) - (-v + u_b)) shortens to v + 0.5 (u_f -
  // u_b); no separate backward buffer is expected. The brackets that come with 3 and 4 terms make
  // both compositions necessary.
  const Case cases[] = { { "2 terms", 2, false, 1.0 },
                         { "3 terms", 3, true, 1.0 },
                         { "4 terms", 4, true, 1.0 },
                         { "2 terms, time step 0.5", 2, false, 0.5 },
                         { "3 terms, time step 0.5", 3, true, 0.5 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 1);
    // At a time step of 1 the functions installed by the filter stay in place and are tested
    // themselves. Otherwise both directions get a function of their own with half the step, as a
    // half step on one side would break u_b = -u_f.
    if (c.timeStep != 1.0)
    {
      filter->SetDifferenceFunction(zemtest::HalfStepEsmFunction::New());
      filter->SetBackwardDifferenceFunction(zemtest::HalfStepEsmFunction::New());
    }
    filter->SetNumberOfBCHApproximationTerms(c.terms);
    // Follows the replacement of the functions, because the limit is passed on to the functions
    // then installed. The same 2.0 goes to the reference computation below.
    filter->SetMaximumUpdateStepLength(2.0);
    filter->Update();
    ASSERT_GT(zemtest::MaxNorm(filter->GetOutput()), 0.05);
    EXPECT_LT(zemtest::MaxDistanceToEsmUpdate(filter->GetOutput(), fixed, moving, 2.0, c.timeStep), 1e-9);
    EXPECT_EQ(filter->GetBackwardUpdateBuffer() != nullptr, c.backwardBuffer);

    // Same settings on a single work unit. The expected difference is exactly 0.0, so a point's
    // result may not depend on how the region is split among threads.
    auto serial = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 1);
    if (c.timeStep != 1.0)
    {
      serial->SetDifferenceFunction(zemtest::HalfStepEsmFunction::New());
      serial->SetBackwardDifferenceFunction(zemtest::HalfStepEsmFunction::New());
    }
    serial->SetNumberOfBCHApproximationTerms(c.terms);
    serial->SetMaximumUpdateStepLength(2.0);
    serial->SetNumberOfWorkUnits(1);
    serial->Update();
    EXPECT_EQ(zemtest::MaxDifference(filter->GetOutput(), serial->GetOutput()), 0.0);
  }
}

// With more than 2 terms v <- 0.5 (BCH(v, u_f) - BCH(-v, u_b)): with zero updates (constant
// images) both brackets vanish and v is kept, which holds only if the forward composition
// reads v before the backward one negates it.
TEST(SymmetricLogDomainDemonsRegistrationFilter, MoreTermsKeepVUnderZeroUpdates)
{
  const zemtest::Grid g     = SmallGrid();
  // A constant image has no gradient and no intensity difference, hence zero updates. Were v
  // negated first, both compositions would start from -v and 0.5 (-v - (-v)) would wipe it out,
  // whereas the right order gives 0.5 (v - (-v)) = v.
  auto                image = zemtest::MakeScalar(g, [](const ScalarImage::PointType &) { return 3.0; });
  auto                v     = zemtest::MakeField(g,
                              [](const VectorField::PointType & p)
                              { return zemtest::Vec(std::sin(0.4 * p[0]), 0.1 * p[1], std::cos(0.3 * p[2])); });
  for (unsigned int terms : { 3u, 4u })
  {
    SCOPED_TRACE(terms);
    auto filter = zemtest::MakeUnsmoothedFilter<FilterType>(image, image, 2);
    filter->SetNumberOfBCHApproximationTerms(terms);
    filter->SetInitialVelocityField(v);
    filter->Update();
    EXPECT_LT(zemtest::MaxDifference(filter->GetOutput(), v), 1e-12);
  }
}

// Identical images give zero updates: v stays at 0.
TEST(SymmetricLogDomainDemonsRegistrationFilter, IdenticalImagesLeaveVAtZero)
{
  const zemtest::Grid g      = SmallGrid();
  auto                image  = zemtest::MakePhantom(g);
  auto                filter = zemtest::MakeUnsmoothedFilter<FilterType>(image, image, 3);
  filter->Update();
  // Three elapsed iterations show that the filter does not end the run early when the updates are
  // zero.
  EXPECT_EQ(filter->GetElapsedIterations(), 3u);
  // Exact zero is possible despite the rounding in the warp: a demons function returns no update
  // for intensity differences under its threshold, and the last test shows a default of 0.001.
  EXPECT_EQ(zemtest::MaxNorm(filter->GetOutput()), 0.0);
  EXPECT_LT(filter->GetMetric(), 1e-20); // rounding of the warp on the rotated grid
}

// The metric and the RMS change are the means of the two functions' values.
TEST(SymmetricLogDomainDemonsRegistrationFilter, MetricAndRmsChangeAreAverages)
{
  const zemtest::Grid g      = SmallGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);
  auto                filter = zemtest::MakeUnsmoothedFilter<FilterType>(fixed, moving, 2);
  filter->Update();
  const auto * forward  = filter->GetForwardRegistrationFunctionType();
  const auto * backward = filter->GetBackwardRegistrationFunctionType();
  // With equal metrics the mean would be the same as either value, and returning just one of them
  // would go unnoticed.
  ASSERT_NE(forward->GetMetric(), backward->GetMetric());
  EXPECT_DOUBLE_EQ(filter->GetMetric(), 0.5 * (forward->GetMetric() + backward->GetMetric()));
  EXPECT_DOUBLE_EQ(filter->GetRMSChange(), 0.5 * (forward->GetRMSChange() + backward->GetRMSChange()));
}

// The installed functions compute the library's ESM updates on buffer pointers: the
// library's own functions in their place give the same field, bit for bit, and the same
// metric.
TEST(SymmetricLogDomainDemonsRegistrationFilter, InstalledFunctionsGiveTheLibraryFunctionsField)
{
  const zemtest::Grid g      = SmallGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0, 0.1);
  using LibraryFunction      = itk::ESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
  zemtest::ExpectInstalledFunctionsMatchTheLibrary<FilterType>(fixed,
                                                               moving,
                                                               3,
                                                               [](FilterType * filter)
                                                               {
                                                                 // Each direction gets its own instance, because a
                                                                 // function gathers the metric and RMS change of its
                                                                 // own pass.
                                                                 filter->SetDifferenceFunction(LibraryFunction::New());
                                                                 filter->SetBackwardDifferenceFunction(
                                                                   LibraryFunction::New());
                                                               });
}

// The fixed and moving images must share size, spacing and origin (to 1e-10).
TEST(SymmetricLogDomainDemonsRegistrationFilter, RefusesImagesOnDifferentGrids)
{
  const zemtest::Grid g     = SmallGrid();
  auto                fixed = zemtest::MakePhantom(g);
  for (const zemtest::MovingGridChange & c : zemtest::MovingGridChanges())
  {
    SCOPED_TRACE(c.name);
    auto filter = zemtest::MakeUnsmoothedFilter<FilterType>(
      fixed, zemtest::MovingImageOf(c, g, [](const zemtest::Grid & h) { return zemtest::MakePhantom(h); }), 1);
    // A null error marks a change for which the run must go through; otherwise it is the expected
    // text.
    if (c.error)
    {
      EXPECT_THROW(filter->Update(), itk::ExceptionObject);
      // ItkErrorOf is given Update to run a second time for the message, so the refusal also has
      // to repeat on a filter that has already thrown.
      EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->Update(); }), zemtest::ItkError(filter, c.error));
    }
    else
    {
      EXPECT_NO_THROW(filter->Update());
      EXPECT_EQ(filter->GetElapsedIterations(), 1u);
    }
  }
}

// Fewer than 2 BCH terms are refused when the run starts.
TEST(SymmetricLogDomainDemonsRegistrationFilter, RefusesFewerThanTwoTerms)
{
  const zemtest::Grid g     = SmallGrid();
  auto                image = zemtest::MakePhantom(g);
  for (unsigned int terms : { 0u, 1u })
  {
    SCOPED_TRACE(terms);
    auto filter = zemtest::MakeUnsmoothedFilter<FilterType>(image, image, 1);
    // The setter takes the value without complaint; the check comes with Update. For terms = 1 the
    // message starts with NumberOfBCHApproximationTerms (1).
    filter->SetNumberOfBCHApproximationTerms(terms);
    EXPECT_THROW(filter->Update(), itk::ExceptionObject);
    EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->Update(); }),
              zemtest::ItkError(filter,
                                "NumberOfBCHApproximationTerms (" + std::to_string(terms) +
                                  ") not supported: at least 2 terms are needed"));
  }
}

// Setters reach both functions; once one function alone is changed, the getters report
// that the two are out of sync.
TEST(SymmetricLogDomainDemonsRegistrationFilter, GettersCheckBothFunctionsAgree)
{
  const char * const outOfSync = "Forward and backward FiniteDifferenceFunctions not in sync";
  struct Case
  {
    const char *                                                      name;
    std::function<void(FilterType *)>                                 setBoth;
    std::function<void(FilterType::DemonsRegistrationFunctionType *)> setOne;
    // Serves twice: it compares the value while both functions agree, and it has to throw once
    // they do not.
    std::function<void(const FilterType *)>                           get;
  };
  const Case cases[] = {
    { "maximum update step length",
      [](FilterType * f) { f->SetMaximumUpdateStepLength(1.25); },
      [](FilterType::DemonsRegistrationFunctionType * b) { b->SetMaximumUpdateStepLength(0.75); },
      [](const FilterType * f) { EXPECT_EQ(f->GetMaximumUpdateStepLength(), 1.25); } },
    { "intensity difference threshold",
      [](FilterType * f) { f->SetIntensityDifferenceThreshold(0.25); },
      [](FilterType::DemonsRegistrationFunctionType * b) { b->SetIntensityDifferenceThreshold(0.5); },
      [](const FilterType * f) { EXPECT_EQ(f->GetIntensityDifferenceThreshold(), 0.25); } },
    { "gradient type",
      [](FilterType * f) { f->SetUseGradientType(GradientType::Fixed); },
      [](FilterType::DemonsRegistrationFunctionType * b) { b->SetUseGradientType(GradientType::WarpedMoving); },
      [](const FilterType * f) { EXPECT_EQ(f->GetUseGradientType(), GradientType::Fixed); } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = FilterType::New();
    c.setBoth(filter);
    // Has to pass before setOne runs, so that the later exception can be put down to the changed
    // backward function.
    c.get(filter);
    c.setOne(filter->GetBackwardRegistrationFunctionType());
    EXPECT_THROW(c.get(filter), itk::ExceptionObject);
    EXPECT_EQ(zemtest::ItkErrorOf([&] { c.get(filter); }), zemtest::ItkError(filter, outOfSync));
  }
}

// Functions with different neighbourhood radii are refused when the update is computed.
TEST(SymmetricLogDomainDemonsRegistrationFilter, RefusesFunctionsWithDifferentRadii)
{
  const zemtest::Grid g        = SmallGrid();
  auto                image    = zemtest::MakePhantom(g);
  auto                filter   = zemtest::MakeUnsmoothedFilter<FilterType>(image, image, 1);
  auto                backward = FilterType::DemonsRegistrationFunctionType::New();
  FilterType::DemonsRegistrationFunctionType::RadiusType radius;
  radius.Fill(1);
  backward->SetRadius(radius);
  // The forward function keeps its own radius, so the two differ and there is no common
  // neighbourhood for the iteration.
  filter->SetBackwardDifferenceFunction(backward);
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);
  EXPECT_EQ(zemtest::ItkErrorOf([&] { filter->Update(); }),
            zemtest::ItkError(filter, "Forward and backward FiniteDifferenceFunctions not in sync"));
}

// PrintSelf lists the settings after the base lines, and does not throw when the two
// functions disagree.
TEST(SymmetricLogDomainDemonsRegistrationFilter, PrintsItsSettings)
{
  auto filter = FilterType::New();
  filter->SetNumberOfBCHApproximationTerms(3);
  // One value is spread over the three axes, which gives the [1.5, 1.5, 1.5] looked for below.
  filter->SetStandardDeviationsWorldUnit(1.5);
  std::ostringstream os;
  filter->Print(os);
  const std::string text = os.str();
  for (const char * line : { "Standard deviations: [1.5, 1.5, 1.5]",
                             "Smooth velocity field: on",
                             "Intensity difference threshold: 0.001",
                             "NumberOfBCHApproximationTerms: 3",
                             "Adder: AddImageFilter" })
  {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_LT(text.find("Standard deviations: ["), text.find("NumberOfBCHApproximationTerms: "));

  // From here the threshold getter throws, as the 0.5 differs from the forward function's value,
  // and Print has to cope with that.
  filter->GetBackwardRegistrationFunctionType()->SetIntensityDifferenceThreshold(0.5);
  std::ostringstream unsynced;
  EXPECT_NO_THROW(filter->Print(unsynced));
}
