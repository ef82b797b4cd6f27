/*
 * Tests the registration base filter from its default settings to complete runs on small synthetic
 * images. RunnableFilter gives it two shifted blobs and the toolkit's demons function, which
 * supplies the update that the iterations need. Tests of settings work on a bare filter and read
 * the values back; tests of smoothing compare with ReferenceSmoothing, a chain of three one-axis
 * toolkit filters. Tests of iteration go through Update() and check the output geometry, the
 * number of iterations, the stop request and the error texts. The units flag is shared by three
 * families of deviations, so the order of setter calls matters in several tests.
 */
#include "lcc/itkLCCDeformableRegistrationFilter.h"

#include "zemPhantom.h"

#include "itkCommand.h"
#include "itkDemonsRegistrationFunction.h"
#include "itkGaussianOperator.h"
#include "itkImageRegionConstIterator.h"
#include "itkVectorNeighborhoodOperatorImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace
{
using FilterType         = itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using DemonsFunctionType = itk::DemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;

// The spacings are powers of two, so dividing a width by them is exact and the tests can compare
// with EXPECT_EQ. They differ per axis to reveal a swapped axis, and so do the sizes.
zemtest::Grid
SmallGrid()
{
  zemtest::Grid g;
  g.size    = { { 16, 18, 20 } };
  g.spacing = { { 2.0, 1.0, 0.5 } };
  g.origin  = { { -4.0, 1.5, 3.0 } };
  return g;
}

// A Gaussian bump with peak 100 at the physical point (12 + shift, 10, 8). On SmallGrid x runs
// from -4 to 26, y from 1.5 to 18.5 and z from 3 to 12.5, so the peak lies inside the image.
ScalarImage::Pointer
Blob(const zemtest::Grid & g, double shift)
{
  return zemtest::MakeScalar(g,
                             [shift](const ScalarImage::PointType & p)
                             {
                               const double dx = p[0] - 12.0 - shift;
                               const double dy = p[1] - 10.0;
                               const double dz = p[2] - 8.0;
                               return 100.0 * std::exp(-(dx * dx + dy * dy + dz * dz) / 40.0);
                             });
}

/** A base filter that can iterate: the image library's demons function computes the update. */
FilterType::Pointer
RunnableFilter(const zemtest::Grid & g)
{
  auto filter = FilterType::New();
  filter->SetFixedImage(Blob(g, 0.0));
  filter->SetMovingImage(Blob(g, 1.0));
  // The temporary smart pointer lives until the end of this statement, so the function still
  // exists when the filter takes hold of it.
  filter->SetDifferenceFunction(DemonsFunctionType::New().GetPointer());
  return filter;
}

/** Update() throws "ITK ERROR: LCCDeformableRegistrationFilter(<address>): <text>". */
void
ExpectError(FilterType * filter, const std::string & text)
{
  try
  {
    filter->Update();
    // Reached only if Update() returned normally. It records a failure without throwing, so the
    // catch below is not entered.
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    const std::string description = e.GetDescription();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The object address that follows changes from run to run and is left out; the second search
    // picks up after it.
    EXPECT_EQ(description.rfind("ITK ERROR: LCCDeformableRegistrationFilter(", 0), 0u) << description;
    EXPECT_NE(description.find("): " + text), std::string::npos) << description;
  }
}

/** One Gaussian smoothing of the field, axis after axis, each pass its own filter. */
VectorField::Pointer
ReferenceSmoothing(const VectorField * field, const double varianceInVoxels[3])
{
  using SmootherType = itk::VectorNeighborhoodOperatorImageFilter<VectorField, VectorField>;
  itk::GaussianOperator<double, 3> oper[3];
  SmootherType::Pointer            smoother[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    oper[d].SetDirection(d);
    // The operator takes a variance in voxels, not a standard deviation, so callers must square
    // and convert first. The error and width limits below are the defaults that the filter prints
    // in the PrintSelf test; with other limits the kernels could be cut at another length and the
    // results would differ.
    oper[d].SetVariance(varianceInVoxels[d]);
    oper[d].SetMaximumError(0.1);
    oper[d].SetMaximumKernelWidth(30);
    oper[d].CreateDirectional();
    smoother[d] = SmootherType::New();
    smoother[d]->SetOperator(oper[d]);
    if (d == 0)
    {
      smoother[d]->SetInput(field);
    }
    else
    {
      // Chaining the outputs makes each axis smooth the result of the one before it.
      smoother[d]->SetInput(smoother[d - 1]->GetOutput());
    }
  }
  // Updating the last filter pulls the data through the other two. The returned smart pointer
  // keeps the result alive after the local filters are gone.
  smoother[2]->Update();
  return smoother[2]->GetOutput();
}

// The components mix waves of different frequency with a linear and a product term, so smoothing
// changes the field and axes or components cannot be swapped unnoticed.
VectorField::Pointer
WavyField(const zemtest::Grid & g)
{
  return zemtest::MakeField(
    g,
    [](const VectorField::PointType & p)
    { return zemtest::Vec(std::sin(0.7 * p[0]) + 0.1 * p[2], std::cos(0.9 * p[1] - p[2]), p[0] * p[1] * 0.01); });
}
} // namespace

TEST(LCCDeformableRegistrationFilter, DefaultsAndNameOfClass)
{
  auto filter = FilterType::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "LCCDeformableRegistrationFilter");
  EXPECT_EQ(filter->GetNumberOfIterations(), 10u);
  EXPECT_TRUE(filter->GetUseWorldUnits());
  EXPECT_TRUE(filter->GetSmoothVelocityField());
  EXPECT_FALSE(filter->GetSmoothUpdateField());
  EXPECT_EQ(filter->m_RegularizationType, 1);
  // The literals need the f suffix: the float nearest to 1e-4 is not the double 1e-4, and an exact
  // comparison with the latter would fail.
  EXPECT_EQ(filter->m_HarmonicWeight, 1e-4f);
  EXPECT_EQ(filter->m_BendingWeight, 1e-5f); // single precision: 9.999999747378752e-06
  EXPECT_TRUE(filter->m_BoundaryCheck);
  EXPECT_EQ(filter->GetMetric(), 0.0);
  EXPECT_NE(filter->GetExponentiator(), nullptr);
  EXPECT_FALSE(filter->GetExponentiator()->GetComputeInverse());
  EXPECT_EQ(filter->GetNumberOfValidRequiredInputs(), 0u);
  // Checks the three families axis by axis. The similarity getter converts to voxels only when a
  // fixed image gives it a spacing.
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(filter->GetStandardDeviations()[d], 1.0);
    EXPECT_EQ(filter->GetUpdateFieldStandardDeviations()[d], 1.0);
    EXPECT_EQ(filter->GetSimilarityCriteriaStandardDeviations()[d], 10.0); // no fixed image yet
  }
}

TEST(LCCDeformableRegistrationFilter, InputsByIndexAndValidCount)
{
  const auto g      = SmallGrid();
  auto       filter = FilterType::New();
  auto       fixed  = Blob(g, 0.0);
  filter->SetFixedImage(fixed);
  EXPECT_EQ(filter->GetNumberOfValidRequiredInputs(), 1u);
  EXPECT_EQ(filter->GetFixedImage(), fixed.GetPointer());
  // Index 1 holds the fixed image and index 2 the moving one; index 0 is left to the initial
  // field, which GetInput() returns and which stays null here.
  EXPECT_EQ(filter->GetIndexedInputs()[1].GetPointer(), fixed.GetPointer());
  auto moving = Blob(g, 1.0);
  filter->SetMovingImage(moving);
  EXPECT_EQ(filter->GetNumberOfValidRequiredInputs(), 2u);
  EXPECT_EQ(filter->GetIndexedInputs()[2].GetPointer(), moving.GetPointer());
  EXPECT_EQ(filter->GetInput(), nullptr);
}

TEST(LCCDeformableRegistrationFilter, SimilarityWindowInVoxelsOfTheFixedImage)
{
  auto g      = SmallGrid(); // spacing (2, 1, 0.5)
  auto filter = FilterType::New();
  filter->SetFixedImage(Blob(g, 0.0));
  const double window[3] = { 3.0, 3.0, 3.0 };

  // The width is divided by the spacing of each axis: 3 / 2 = 1.5, 3 / 1 = 3 and 3 / 0.5 = 6.
  filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
  const double * inVoxels = filter->GetSimilarityCriteriaStandardDeviations();
  EXPECT_EQ(inVoxels[0], 1.5);
  EXPECT_EQ(inVoxels[1], 3.0);
  EXPECT_EQ(inVoxels[2], 6.0);

  // The same numbers in voxel units come back undivided. The getter is called again because the
  // result depends on the units flag at the time of the call.
  filter->SetSimilarityCriteriaStandardDeviationsVoxelUnit(window);
  inVoxels = filter->GetSimilarityCriteriaStandardDeviations();
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(inVoxels[d], 3.0);
  }
}

TEST(LCCDeformableRegistrationFilter, SimilarityWindowResultBelongsToEachFilter)
{
  auto ga    = SmallGrid();
  auto gb    = SmallGrid();
  gb.spacing = { { 4.0, 4.0, 4.0 } };
  auto a     = FilterType::New();
  auto b     = FilterType::New();
  a->SetFixedImage(Blob(ga, 0.0));
  b->SetFixedImage(Blob(gb, 0.0));
  a->SetSimilarityCriteriaStandardDeviationsWorldUnit(8.0);
  b->SetSimilarityCriteriaStandardDeviationsWorldUnit(8.0);

  // Both pointers are held while both getters run. Storage common to all filters would make them
  // equal and let b's values replace a's.
  const double * ra = a->GetSimilarityCriteriaStandardDeviations();
  const double * rb = b->GetSimilarityCriteriaStandardDeviations();
  EXPECT_NE(ra, rb);
  // The first result survives the second filter's call.
  EXPECT_EQ(ra[0], 4.0);
  EXPECT_EQ(ra[1], 8.0);
  EXPECT_EQ(ra[2], 16.0);
  // Here 8 / 4 = 2 on every axis, whereas a has 8 / 2 = 4, 8 / 1 = 8 and 8 / 0.5 = 16.
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(rb[d], 2.0);
  }
}

TEST(LCCDeformableRegistrationFilter, OneUnitsFlagForTheThreeFamilies)
{
  using Setter = void (FilterType::*)(const double *);
  // Two setters are called in turn, and only the flag is checked. Since the families share it, the
  // last setter that names a unit decides how all three are read.
  struct Case
  {
    const char * name;
    Setter       first;
    Setter       second;
    bool         worldUnitsAfter;
  };
  const Case cases[] = {
    { "update voxel after velocity world",
      &FilterType::SetStandardDeviationsWorldUnit,
      &FilterType::SetUpdateFieldStandardDeviationsVoxelUnit,
      false },
    { "similarity voxel after update world",
      &FilterType::SetUpdateFieldStandardDeviationsWorldUnit,
      &FilterType::SetSimilarityCriteriaStandardDeviationsVoxelUnit,
      false },
    { "velocity world after similarity voxel",
      &FilterType::SetSimilarityCriteriaStandardDeviationsVoxelUnit,
      &FilterType::SetStandardDeviationsWorldUnit,
      true },
    { "plain array leaves the flag",
      &FilterType::SetStandardDeviationsVoxelUnit,
      &FilterType::SetSimilarityCriteriaStandardDeviations,
      false },
  };
  const double values[3] = { 2.0, 3.0, 4.0 };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new filter starts in world units. The last case therefore first switches to voxels, so
    // that a plain array setter that turned the flag on again would be noticed.
    auto filter = FilterType::New();
    (filter.GetPointer()->*c.first)(values);
    (filter.GetPointer()->*c.second)(values);
    EXPECT_EQ(filter->GetUseWorldUnits(), c.worldUnitsAfter);
  }
}

TEST(LCCDeformableRegistrationFilter, SettersMarkModifiedOnlyOnChange)
{
  auto         filter    = FilterType::New();
  const double values[3] = { 1.0, 1.0, 2.0 };

  // The modification time tells the pipeline whether an update is due, so a setter that changes
  // nothing must leave it alone, or finished results would be computed again.
  auto before = filter->GetMTime();
  filter->SetStandardDeviationsWorldUnit(1.0); // same values, same units
  EXPECT_EQ(filter->GetMTime(), before);

  filter->SetStandardDeviationsWorldUnit(values);
  EXPECT_GT(filter->GetMTime(), before);
  EXPECT_EQ(filter->GetStandardDeviations()[2], 2.0);

  // The time is taken anew before each step, so that an earlier change cannot pass for the effect
  // of the next call.
  before = filter->GetMTime();
  filter->SetStandardDeviationsVoxelUnit(values); // only the flag changes
  EXPECT_GT(filter->GetMTime(), before);
  EXPECT_FALSE(filter->GetUseWorldUnits());

  // This setter stores the new value without touching the modification time, so changing it does
  // not by itself make the next Update() run again.
  before = filter->GetMTime();
  filter->SetSigmaI(0.3);
  EXPECT_EQ(filter->GetMTime(), before);
  EXPECT_EQ(filter->GetSigmaI(), 0.3);
}

TEST(LCCDeformableRegistrationFilter, DeprecatedSettersWarnAndStillAct)
{
  using Setter = void (FilterType::*)(double);
  using Getter = const double * (FilterType::*)() const;
  struct Case
  {
    const char * name;
    Setter       set;
    Getter       get;
  };
  const Case cases[] = {
    { "velocity field", &FilterType::SetStandardDeviations, &FilterType::GetStandardDeviations },
    { "update field", &FilterType::SetUpdateFieldStandardDeviations, &FilterType::GetUpdateFieldStandardDeviations },
    // Without a fixed image the window is reported unchanged.
    { "similarity",
      &FilterType::SetSimilarityCriteriaStandardDeviations,
      &FilterType::GetSimilarityCriteriaStandardDeviations },
  };
  for (const Case & c : cases)
  {
    // Each setter is tried with both states of the flag, because it must change the values and
    // leave the units as they were.
    for (bool worldUnits : { true, false })
    {
      SCOPED_TRACE(std::string(c.name) + (worldUnits ? " in world units" : " in voxels"));
      auto filter = FilterType::New();
      // The value 1.0 is already the default, so this only switches the flag to voxels; the branch
      // below may switch it back.
      filter->SetStandardDeviationsVoxelUnit(1.0);
      if (worldUnits)
      {
        filter->SetStandardDeviationsWorldUnit(1.0);
      }
      // Capture starts right before the deprecated call, so that only its own output is compared
      // with the expected line.
      testing::internal::CaptureStdout();
      (filter.GetPointer()->*c.set)(2.0);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING : Deprecated function\n");
      const double * values = (filter.GetPointer()->*c.get)();
      for (unsigned int d = 0; d < 3; ++d)
      {
        EXPECT_EQ(values[d], 2.0);
      }
      EXPECT_EQ(filter->GetUseWorldUnits(), worldUnits);
    }
  }
}

TEST(LCCDeformableRegistrationFilter, SmoothGivenFieldEqualsOneGaussianSmoothing)
{
  struct Case
  {
    const char * name;
    bool         worldUnits;
    double       sd[3];
    // The variance is (sd / spacing) squared in world units and sd squared in voxel units. In the
    // third case 4 / 2 = 2 gives 4, 1 / 1 = 1 gives 1, and 0.25 / 0.5 = 0.5 gives 0.25.
    double       varianceInVoxels[3]; // spacing (2, 1, 0.5)
  };
  const Case cases[] = {
    { "voxel units", false, { 1.0, 1.5, 2.0 }, { 1.0, 2.25, 4.0 } },
    { "world units", true, { 2.0, 1.5, 1.0 }, { 1.0, 2.25, 4.0 } },
    { "world units, anisotropic in voxels", true, { 4.0, 1.0, 0.25 }, { 4.0, 1.0, 0.25 } },
  };
  const auto g = SmallGrid();
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = FilterType::New();
    if (c.worldUnits)
    {
      filter->SetStandardDeviationsWorldUnit(c.sd);
    }
    else
    {
      filter->SetStandardDeviationsVoxelUnit(c.sd);
    }
    auto field = WavyField(g);
    // Both references are computed before the filter runs, because it overwrites the field. The
    // second one smooths the result of the first, as two calls in a row would.
    auto once  = ReferenceSmoothing(field, c.varianceInVoxels);
    auto twice = ReferenceSmoothing(once, c.varianceInVoxels);

    // The address of the object and that of its pixel buffer are noted separately: the object has
    // to stay the same throughout, while the buffer changes hands between calls.
    const auto *                   object   = field.GetPointer();
    const VectorField::PixelType * original = field->GetBufferPointer();
    filter->SmoothGivenField(field, c.sd);
    EXPECT_EQ(field.GetPointer(), object);
    EXPECT_EQ(field->GetBufferedRegion(), once->GetBufferedRegion());
    EXPECT_EQ(field->GetSpacing(), once->GetSpacing());
    // The taps may fuse a product with its sum where the library's operator rounds both:
    // a few units in the last place of values of order one.
    constexpr double roundings = 1e-13;
    EXPECT_LE(zemtest::MaxDistance(field, once), roundings);

    // The scratch buffer left behind by the first call does not disturb the second.
    filter->SmoothGivenField(field, c.sd);
    EXPECT_LE(zemtest::MaxDistance(field, twice), roundings);
    // Two buffers take turns: after an even number of calls the field is back in its own.
    EXPECT_EQ(field->GetBufferPointer(), original);
  }
}

TEST(LCCDeformableRegistrationFilter, SmoothingKeepsALinearFieldInTheInterior)
{
  // A normalised symmetric kernel reproduces a linear function away from the border.
  const auto g     = SmallGrid();
  auto       field = zemtest::MakeField(
    g, [](const VectorField::PointType & p) { return zemtest::Vec(p[0] + 2.0 * p[1], -p[2], 0.5 * p[0] - p[1]); });
  // A second weight of zero makes this an independent copy of the field, needed because the
  // smoothing below works in place.
  auto linear = zemtest::ScaledSum(field, field, 0.0);
  auto filter = FilterType::New();
  filter->SetStandardDeviationsVoxelUnit(1.0);
  filter->SmoothGivenField(field, filter->GetStandardDeviations());

  VectorField::RegionType interior = field->GetLargestPossibleRegion();
  // Near the border the kernel reaches outside the image, where the field no longer continues
  // linearly. Taking 5 voxels off every face leaves 6 x 8 x 10 of the 16 x 18 x 20 voxels.
  interior.ShrinkByRadius(5);
  itk::ImageRegionConstIterator<VectorField> a(field, interior);
  itk::ImageRegionConstIterator<VectorField> b(linear, interior);
  for (; !a.IsAtEnd(); ++a, ++b)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The tolerance grows with the size of the value: 0.002 near zero, and 0.022 where the
      // expected value is 10.
      ASSERT_NEAR(a.Get()[d], b.Get()[d], 2e-3 * (1.0 + std::abs(b.Get()[d])));
    }
  }
}

TEST(LCCDeformableRegistrationFilter, VelocityAndUpdateSmoothingOnlyForTypeZero)
{
  struct Case
  {
    const char * name;
    int          type;
    bool         smoothVelocity;
    // Smoothing takes place only if the type is 0 and the switch is on. The third case shows that
    // the switch alone has no effect with type 1.
    bool         smoothed;
  };
  const Case cases[] = {
    { "type 0, smoothing on", 0, true, true },
    { "type 0, smoothing off", 0, false, false },
    { "type 1, smoothing on", 1, true, false },
  };
  const auto g = SmallGrid();
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // Zero iterations: the output is the initial field, then smoothed by hand.
    auto filter = RunnableFilter(g);
    filter->SetInput(WavyField(g));
    filter->SetNumberOfIterations(0);
    filter->m_RegularizationType = c.type;
    filter->SetSmoothVelocityField(c.smoothVelocity);
    filter->Update();
    // A copy, because SmoothVelocityField changes the output itself and a plain pointer would see
    // the new values.
    auto before = zemtest::ScaledSum(filter->GetOutput(), filter->GetOutput(), 0.0);
    filter->SmoothVelocityField();
    // Compares two truth values: the field must have moved when smoothing is expected and must be
    // exactly unchanged otherwise.
    EXPECT_EQ(zemtest::MaxDistance(filter->GetOutput(), before) > 0.0, c.smoothed);
  }
}

TEST(LCCDeformableRegistrationFilter, OutputStartsFromTheInitialFieldOrZero)
{
  auto g    = SmallGrid();
  // With rotation the direction check means something; two identity matrices would be equal even
  // if nothing had been copied.
  g.rotated = true;
  for (bool withInitialField : { false, true })
  {
    SCOPED_TRACE(withInitialField ? "initial field" : "no initial field");
    auto filter = RunnableFilter(g);
    filter->SetNumberOfIterations(0);
    zemtest::Grid        fieldGrid = g;
    VectorField::Pointer initial;
    if (withInitialField)
    {
      // The initial field gets an origin of its own, so the test can tell whose geometry the
      // output takes. It follows the field when there is one, and the fixed image otherwise.
      fieldGrid.origin = { { 1.0, 2.0, 3.0 } };
      initial          = WavyField(fieldGrid);
      filter->SetInput(initial);
    }
    filter->Update();
    const VectorField * out   = filter->GetOutput();
    const ScalarImage * fixed = filter->GetFixedImage();
    EXPECT_EQ(out->GetLargestPossibleRegion(), fixed->GetLargestPossibleRegion());
    EXPECT_EQ(out->GetSpacing(), fixed->GetSpacing());
    EXPECT_EQ(out->GetDirection(), fixed->GetDirection());
    EXPECT_EQ(filter->GetElapsedIterations(), 0u);
    if (withInitialField)
    {
      EXPECT_EQ(out->GetOrigin(), initial->GetOrigin());
      EXPECT_EQ(zemtest::MaxDistance(out, initial), 0.0);
    }
    else
    {
      // Without an initial field the output must be exactly zero everywhere, not merely allocated.
      EXPECT_EQ(out->GetOrigin(), fixed->GetOrigin());
      EXPECT_EQ(zemtest::MaxDistance(
                  out, zemtest::MakeField(g, [](const VectorField::PointType &) { return zemtest::Vec(0, 0, 0); })),
                0.0);
    }
  }
}

TEST(LCCDeformableRegistrationFilter, StopRule)
{
  struct Case
  {
    const char * name;
    unsigned int iterations;
    double       maximumRMSError;
    unsigned int stopAfter; // 0: never
    unsigned int expected;
  };
  // The elapsed count and the number of iteration events must both equal the expected number, so
  // each iteration fires exactly one event.
  const Case cases[] = {
    { "all iterations", 4, 0.0, 0, 4 },
    { "zero iterations", 0, 0.0, 0, 0 },
    { "stop request after the second", 10, 0.0, 2, 2 },
    // The base class leaves the RMS change at 0: any positive maximum ends after one.
    { "RMS criterion", 10, 1e-3, 0, 1 },
  };
  const auto g = SmallGrid();
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = RunnableFilter(g);
    filter->SetNumberOfIterations(c.iterations);
    filter->SetMaximumRMSError(c.maximumRMSError);
    unsigned int events   = 0;
    auto         observer = itk::CStyleCommand::New();
    // Only a lambda without captures converts to the plain function pointer that SetCallback
    // takes, so everything the callback needs travels through this struct. It is declared in the
    // loop body and outlives both runs below.
    struct Data
    {
      FilterType *   filter;
      unsigned int * events;
      unsigned int   stopAfter;
    } data{ filter.GetPointer(), &events, c.stopAfter };
    observer->SetClientData(&data);
    observer->SetCallback(
      [](itk::Object *, const itk::EventObject &, void * clientData)
      {
        auto * d = static_cast<Data *>(clientData);
        ++*d->events;
        // The counter is raised before the comparison, so it is at least 1 here and a stopAfter of
        // 0 never matches.
        if (*d->events == d->stopAfter)
        {
          d->filter->StopRegistration();
        }
      });
    filter->AddObserver(itk::IterationEvent(), observer);
    filter->Update();
    EXPECT_EQ(filter->GetElapsedIterations(), c.expected);
    EXPECT_EQ(events, c.expected);

    // A new run clears the stop request.
    if (c.stopAfter != 0)
    {
      // With the threshold at 0 the observer no longer interferes, so the second run has to reach
      // all 10 iterations.
      data.stopAfter = 0;
      events         = 0;
      // Without this the pipeline could regard its output as up to date and skip the second run.
      filter->Modified();
      filter->Update();
      EXPECT_EQ(filter->GetElapsedIterations(), c.iterations);
    }
  }
}

TEST(LCCDeformableRegistrationFilter, IterationErrors)
{
  const auto g = SmallGrid();

  // Only the moving image is missing, so the error must come from the input check and not from an
  // absent difference function.
  auto noMoving = FilterType::New();
  noMoving->SetFixedImage(Blob(g, 0.0));
  noMoving->SetDifferenceFunction(DemonsFunctionType::New().GetPointer());
  ExpectError(noMoving, "Fixed and/or moving image not set");

  // Not a deformable-registration function: a plain finite-difference function.
  struct Curvature : itk::FiniteDifferenceFunction<VectorField>
  {
    PixelType
    ComputeUpdate(const NeighborhoodType &, void *, const FloatOffsetType &) override
    {
      return PixelType(0.0);
    }
    TimeStepType
    ComputeGlobalTimeStep(void *) const override
    {
      return 1.0;
    }
    void *
    GetGlobalDataPointer() const override
    {
      // The function keeps no data per thread, so there is nothing to hand out and the release
      // below has nothing to free.
      return nullptr;
    }
    void
    ReleaseGlobalDataPointer(void *) const override
    {
    }
  };
  auto wrongFunction = FilterType::New();
  wrongFunction->SetFixedImage(Blob(g, 0.0));
  wrongFunction->SetMovingImage(Blob(g, 1.0));
  itk::FiniteDifferenceFunction<VectorField>::Pointer function = new Curvature;
  // An object made with plain new starts with a reference count of 1, and the smart pointer adds
  // another. Dropping one leaves the smart pointer as the owner; otherwise the object would leak.
  function->UnRegister();
  // Setting the function does not throw; the type is rejected during Update(), which is why
  // ExpectError calls it.
  wrongFunction->SetDifferenceFunction(function);
  ExpectError(wrongFunction, "FiniteDifferenceFunction not of type LCCDeformableRegistrationFilterFunction");
}

TEST(LCCDeformableRegistrationFilter, PrintSelfLabelsEveryMember)
{
  auto filter = FilterType::New();
  // There is no fixed image, so no spacing enters and the printed window is the plain 2.5 on each
  // axis.
  filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(2.5);
  std::ostringstream os;
  filter->Print(os);
  const std::string text = os.str();
  for (const char * label : { "Smooth velocity field: on",
                              "Standard deviations: [1, 1, 1]",
                              "Smooth update field: off",
                              "Update field standard deviations: [1, 1, 1]",
                              "Similarity Criteria standard deviations: [2.5, 2.5, 2.5]",
                              "StopRegistrationFlag: 0",
                              "MaximumError: 0.1",
                              "MaximumKernelWidth: 30",
                              "Exponentiator: ExponentialDeformationFieldImageFilter",
                              "InverseExponentiator: ExponentialDeformationFieldImageFilter",
                              "SigmaI: 0.15",
                              "UseWorldUnits: on",
                              "UseMask: off",
                              "RegularizationType: 1",
                              "BoundaryCheck: on" })
  {
    // Each label is searched for on its own, so the order and indentation of the printout are free
    // to change.
    EXPECT_NE(text.find(label), std::string::npos) << label;
  }
}
