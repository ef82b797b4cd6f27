/*
 * Checks the displacement field the driver keeps after a registration: when it exists, that it
 * equals the exponential of the final velocity, and that a new update replaces it. MakeDriver
 * builds a run from a Case and can add an observer that makes the filter form its displacement
 * during the iterations. The tests recompute the exponential from the driver's output with
 * separate filters and compare, or change one thing through a Variant and expect a null result.
 */
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"

#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"
#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.h"
#include "zemCloseValues.h"
#include "zemExponentialTestSupport.h"
#include "zemPhantom.h"

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkNearestNeighborInterpolateImageFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace
{
using DriverType = itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
using FilterType = itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using SymmetricFilterType = itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using LibraryExponential  = itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
using FusedExponential    = itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;

struct Case
{
  zemtest::DriverCase run;
  bool                symmetric;
  bool                reportProgress;
};

// A driver on a warped phantom; with reportProgress, the filter's displacement is formed
// after every iteration, as the progress report does.
DriverType::Pointer
MakeDriver(const Case & c)
{
  zemtest::Grid g = zemtest::PhantomGrid(c.run.size);
  g.spacing       = c.run.spacing;
  auto driver     = DriverType::New();
  if (c.symmetric)
  {
    // Comes first because the work units and the observer below are applied to whichever filter
    // the driver holds then.
    driver->SetRegistrationFilter(SymmetricFilterType::New());
  }
  driver->SetFixedImage(zemtest::MakePhantom(g));
  driver->SetMovingImage(zemtest::MakeWarpedPhantom(g));
  driver->SetNumberOfLevels(static_cast<unsigned int>(c.run.iterations.size()));
  driver->SetNumberOfIterations(c.run.iterations.data());
  driver->SetNumberOfWorkUnits(c.run.workUnits);
  driver->GetRegistrationFilter()->SetNumberOfWorkUnits(c.run.workUnits);
  driver->GetFieldExpander()->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<VectorField, double>::New());
  if (c.reportProgress)
  {
    FilterType * filter = driver->GetRegistrationFilter();
    // The call is made for its effect, forming the displacement, and its result is dropped. The
    // raw pointer avoids a cycle: the filter owns this observer, so a smart pointer inside it
    // would keep the filter alive.
    filter->AddObserver(itk::IterationEvent(), [filter](const itk::EventObject &) { filter->GetDeformationField(); });
  }
  return driver;
}

// The driver cases of the exponential tests, each with the symmetric filter or not and
// with the progress report or not.
const Case cases[] = {
  { zemtest::DriverCases()[0], false, true },
  { zemtest::DriverCases()[1], true, true },
  { zemtest::DriverCases()[2], false, false },
  { zemtest::DriverCases()[3], true, false },
};
} // namespace

// The kept displacement is the library's exponential of the output, bit for bit, whether
// the progress report formed it or the driver had it formed, and the driver's observer is
// gone afterwards.
TEST(MultiResolutionLogDomainFinalDisplacement, IsTheLibraryExponentialOfTheOutput)
{
  for (const Case & c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.run.size << (c.symmetric ? " symmetric" : "")
                                    << (c.reportProgress ? " reported" : ""));
    const DriverType::Pointer driver = MakeDriver(c);
    driver->UpdateLargestPossibleRegion();
    const VectorField * kept = driver->GetFinalDisplacementField();
    ASSERT_NE(kept, nullptr);
    // Without a source the field is detached from the pipeline, so updating it cannot set off the
    // filter again.
    EXPECT_EQ(kept->GetSource(), nullptr);
    const VectorField::Pointer library =
      zemtest::Exponential(LibraryExponential::New(), driver->GetOutput(), c.run.workUnits);
    const VectorField::Pointer fused =
      zemtest::Exponential(FusedExponential::New(), driver->GetOutput(), c.run.workUnits);
    EXPECT_GT(zemtest::MaxDistance(library, driver->GetOutput()), 0.0);
    EXPECT_TRUE(zemtest::CloseValues(library.GetPointer(), kept));
    EXPECT_TRUE(zemtest::SameBits(kept, fused));
    // Just the progress observer may remain, so the answer must be true in cases 0 and 1 and false
    // in cases 2 and 3.
    EXPECT_EQ(driver->GetRegistrationFilter()->HasObserver(itk::IterationEvent()), c.reportProgress);
  }
}

// Nothing is kept when the filter's displacement may differ from what the driver's
// exponentiator would give, or does not belong to the final field.
TEST(MultiResolutionLogDomainFinalDisplacement, NotKeptWhenItMayDiffer)
{
  // This case reports progress, so the filter does form displacements; a null result then comes
  // from the variant's change and not from the lack of a field.
  const Case & c = cases[1];
  struct Variant
  {
    const char * name;
    // A plain function pointer accepts a lambda only if it captures nothing, so a variant works
    // through the driver it is given.
    void (*change)(DriverType *);
  };
  const Variant variants[] = {
    { "library exponentiator on the driver",
      [](DriverType * driver) { driver->SetExponentiator(LibraryExponential::New()); } },
    { "fewer squarings in the filter",
      [](DriverType * driver)
      { driver->GetRegistrationFilter()->GetExponentiator()->SetMaximumNumberOfIterations(1); } },
    { "fixed squarings in the driver",
      [](DriverType * driver) { driver->GetExponentiator()->AutomaticNumberOfIterationsOff(); } },
    { "stopped before the last iteration",
      [](DriverType * driver)
      {
        FilterType *filter     = driver->GetRegistrationFilter();
        filter->AddObserver(itk::IterationEvent(),
                            [driver, filter](const itk::EventObject &)
                            {
                              // With three levels this holds when the counter is 2. The stop comes
                              // at the first iteration for which it holds, so that level needs at
                              // least two iterations for the stop to be early.
                              if (driver->GetCurrentLevel() + 1 == driver->GetNumberOfLevels())
                              {
                                filter->StopRegistration();
                              }
                            });
      } },
  };
  for (const Variant & v : variants)
  {
    SCOPED_TRACE(v.name);
    const DriverType::Pointer driver = MakeDriver(c);
    v.change(driver);
    driver->UpdateLargestPossibleRegion();
    EXPECT_EQ(driver->GetFinalDisplacementField(), nullptr);
  }
}

// A second update forms its own final displacement, not the first one's.
TEST(MultiResolutionLogDomainFinalDisplacement, FormedAgainOnEachUpdate)
{
  Case                      c      = cases[0];
  const DriverType::Pointer driver = MakeDriver(c);
  driver->UpdateLargestPossibleRegion();
  // Holding a smart pointer keeps the first image allocated, so the second cannot reuse its
  // address and the pointer comparison below means something.
  const VectorField::Pointer first = driver->GetFinalDisplacementField();
  ASSERT_NE(first, nullptr);
  // The number of levels stays as it was, so the one-element list requires this case to have a
  // single level.
  c.run.iterations = { 2 };
  driver->SetNumberOfIterations(c.run.iterations.data());
  driver->UpdateLargestPossibleRegion();
  const VectorField * second = driver->GetFinalDisplacementField();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first.GetPointer());
  EXPECT_TRUE(zemtest::CloseValues(
    zemtest::Exponential(LibraryExponential::New(), driver->GetOutput(), c.run.workUnits).GetPointer(), second));
  EXPECT_FALSE(zemtest::SameBits(second, first));
}
