/*
 * Runs the coarse-to-fine log-domain registration driver on synthetic phantoms and checks what it
 * passes to its per-level filter and what field it returns. MakeDriver wires images, iteration
 * counts and a nearest-neighbour expander together; tests then change settings, attach observers
 * and call Update, in that order, since observers must be in place when a level starts.
 * RecordLevels takes a snapshot of the filter's settings at StartEvent, while other observers copy
 * the filter's field so that the driver's output can be compared with it exactly. Further tests
 * cover early stops, initial fields and refused configurations.
 */
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"
#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.h"

#include "zemLogDomainTestSupport.h"
#include "zemDriverChecks.h"
#include "zemPhantom.h"

#include "itkImageDuplicator.h"
#include "itkNearestNeighborInterpolateImageFunction.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace
{
using DriverType = itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
using SymmetricType    = itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using InterpolatorType = itk::NearestNeighborInterpolateImageFunction<VectorField, double>;

// The side of 32 divides evenly by the shrink factors 4 and 2, which gives the level sizes 8, 16
// and 32 that the tests expect. The z spacing differs from x and y, so the grid is not isotropic.
zemtest::Grid
DriverGrid()
{
  zemtest::Grid g = zemtest::PhantomGrid(32);
  g.spacing       = { { 1.0, 1.0, 1.25 } };
  return g;
}

DriverType::Pointer
MakeDriver(const ScalarImage * fixed, const ScalarImage * moving, const std::vector<unsigned int> & iterations)
{
  auto driver = DriverType::New();
  driver->SetFixedImage(fixed);
  driver->SetMovingImage(moving);
  // The level count goes in before the pointer from data(), which carries no length of its own, so
  // the count has to tell how many values to read.
  driver->SetNumberOfLevels(static_cast<unsigned int>(iterations.size()));
  driver->SetNumberOfIterations(iterations.data());
  // Nearest-neighbour lookup takes over a stored vector without blending neighbours, which is what
  // lets the tests demand a difference of exactly 0.0 after resampling.
  driver->GetFieldExpander()->SetInterpolator(InterpolatorType::New());
  return driver;
}

// Takes a deep copy, because the filter goes on writing to its output in later iterations and a
// kept pointer would show the newest values. The smart pointer returned keeps the image alive
// after the local duplicator is destroyed.
VectorField::Pointer
Copy(const VectorField * field)
{
  auto duplicator = itk::ImageDuplicator<VectorField>::New();
  duplicator->SetInputImage(field);
  duplicator->Update();
  return duplicator->GetOutput();
}

// What the filter sees when a level starts.
struct LevelRecord
{
  double                sd[3];
  double                updateSd[3];
  bool                  worldUnits;
  int                   regularization;
  float                 harmonicWeight;
  bool                  smoothUpdate;
  ScalarImage::SizeType size;
  unsigned int          iterationEvents;
};

// The observers sit on the filter the driver holds at this moment, so a different filter has to be
// set beforehand. The lambdas keep a reference to records and a raw filter pointer; both must
// outlive the updates.
void
RecordLevels(DriverType * driver, std::vector<LevelRecord> & records)
{
  DriverType::RegistrationType * filter = driver->GetRegistrationFilter();
  filter->AddObserver(itk::StartEvent(),
                      [filter, &records](const itk::EventObject &)
                      {
                        LevelRecord r{};
                        for (unsigned int d = 0; d < 3; ++d)
                        {
                          r.sd[d]       = filter->GetStandardDeviations()[d];
                          r.updateSd[d] = filter->GetUpdateFieldStandardDeviations()[d];
                        }
                        r.worldUnits     = filter->GetUseWorldUnits();
                        r.regularization = filter->m_RegularizationType;
                        r.harmonicWeight = filter->m_HarmonicWeight;
                        r.smoothUpdate   = filter->GetSmoothUpdateField();
                        r.size           = filter->GetFixedImage()->GetLargestPossibleRegion().GetSize();
                        records.push_back(r);
                      });
  // StartEvent has pushed this level's record before its first iteration, so back() exists and
  // belongs to the running level.
  filter->AddObserver(itk::IterationEvent(),
                      [&records](const itk::EventObject &) { ++records.back().iterationEvents; });
}
} // namespace

// Three levels (shrink factors 4, 2, 1) run with the iterations set. In world units the
// filter receives the deviations times the level's ratio (1.5 mm reaches the coarsest level
// as 6 mm); in voxel units it receives them unchanged. The result is the last level's field,
// not doubled, on the full-resolution grid.
TEST(MultiResolutionLogDomainDeformableRegistration, LevelsIterationsAndDeviations)
{
  const zemtest::Grid g      = DriverGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);

  struct Case
  {
    const char * name;
    bool         worldUnits;
    double       ratios[3];
  };
  // With 0.75 for the update field, world units give 3, 1.5 and 0.75 across the levels, and voxel
  // units give 0.75 throughout.
  const Case cases[] = { { "world units", true, { 4.0, 2.0, 1.0 } }, { "voxel units", false, { 1.0, 1.0, 1.0 } } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto driver                  = MakeDriver(fixed, moving, { 3, 2, 1 });
    driver->m_RegularizationType = 0;
    driver->SmoothUpdateFieldOn();
    if (c.worldUnits)
    {
      driver->SetStandardDeviationsWorldUnit(1.5);
      driver->SetUpdateFieldStandardDeviationsWorldUnit(0.75);
    }
    else
    {
      driver->SetUpdateFieldStandardDeviationsVoxelUnit(0.75);
      driver->SetStandardDeviationsVoxelUnit(1.5);
    }
    std::vector<LevelRecord> records;
    RecordLevels(driver, records);
    std::vector<unsigned int> finished;
    // The counter has already moved past the finished level when this event fires, so the first
    // level reports 1, not 0. Capturing the smart pointer by reference avoids a cycle in which the
    // driver would own an observer that owns the driver.
    driver->AddObserver(itk::IterationEvent(),
                        [&driver, &finished](const itk::EventObject &)
                        { finished.push_back(driver->GetCurrentLevel()); });
    VectorField::Pointer last;
    // Overwritten at each of the 3 + 2 + 1 iterations, so after Update it holds the field of the
    // finest level's single iteration.
    driver->GetRegistrationFilter()->AddObserver(itk::IterationEvent(),
                                                 [&driver, &last](const itk::EventObject &)
                                                 { last = Copy(driver->GetRegistrationFilter()->GetOutput()); });
    driver->Update();

    EXPECT_EQ(finished, (std::vector<unsigned int>{ 1, 2, 3 }));
    // Ends the test here if a level is missing, since records[level] below would read past the
    // end.
    ASSERT_EQ(records.size(), 3u);
    const unsigned int iterations[3] = { 3, 2, 1 };
    const unsigned int sizes[3]      = { 8, 16, 32 };
    for (unsigned int level = 0; level < 3; ++level)
    {
      SCOPED_TRACE(level);
      const LevelRecord & r = records[level];
      EXPECT_EQ(r.iterationEvents, iterations[level]);
      EXPECT_EQ(r.size[0], sizes[level]);
      EXPECT_EQ(r.worldUnits, c.worldUnits);
      EXPECT_EQ(r.regularization, 0);
      EXPECT_TRUE(r.smoothUpdate);
      for (unsigned int d = 0; d < 3; ++d)
      {
        EXPECT_DOUBLE_EQ(r.sd[d], 1.5 * c.ratios[level]);
        EXPECT_DOUBLE_EQ(r.updateSd[d], 0.75 * c.ratios[level]);
      }
    }

    const VectorField * output = driver->GetOutput();
    EXPECT_EQ(output->GetLargestPossibleRegion(), fixed->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), fixed->GetSpacing());
    ASSERT_TRUE(last);
    // A zero output would match a zero copy, so the field must first be shown to have moved
    // something.
    EXPECT_GT(zemtest::MaxNorm(output), 0.1);
    EXPECT_EQ(zemtest::MaxDifference(output, last), 0.0);
  }
}

// With regularisation type 1 (the driver's own default) the filter receives the weights and
// the type that switches all smoothing off.
TEST(MultiResolutionLogDomainDeformableRegistration, PassesTheRegularisationWeights)
{
  const zemtest::Grid g      = DriverGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                driver = MakeDriver(fixed, fixed, { 1 });
  EXPECT_EQ(driver->m_RegularizationType, 1);
  driver->m_HarmonicWeight = 0.5f;
  std::vector<LevelRecord> records;
  RecordLevels(driver, records);
  driver->Update();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].regularization, 1);
  EXPECT_EQ(records[0].harmonicWeight, 0.5f);
}

// A stop after the coarsest level ends the loop; the field of that level is resampled onto
// the full-resolution fixed grid, unscaled.
TEST(MultiResolutionLogDomainDeformableRegistration, StopAfterACoarseLevel)
{
  const zemtest::Grid g      = DriverGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);
  auto                driver = MakeDriver(fixed, moving, { 2, 2, 2 });
  // The filter is replaced before the observers are attached; one added earlier would stay on the
  // discarded filter and coarse would remain null.
  driver->SetRegistrationFilter(SymmetricType::New());
  VectorField::Pointer coarse;
  // Fires after the first level, with two levels still to go; the level itself has run its two
  // iterations by then.
  driver->AddObserver(itk::IterationEvent(), [&driver](const itk::EventObject &) { driver->StopRegistration(); });
  driver->GetRegistrationFilter()->AddObserver(itk::IterationEvent(),
                                               [&driver, &coarse](const itk::EventObject &)
                                               { coarse = Copy(driver->GetRegistrationFilter()->GetOutput()); });
  driver->Update();
  EXPECT_EQ(driver->GetCurrentLevel(), 1u);
  ASSERT_TRUE(coarse);
  EXPECT_EQ(coarse->GetLargestPossibleRegion().GetSize()[0], 8u);

  // Repeats the driver's final resampling by hand, with the same interpolator and output grid, so
  // that a doubled or otherwise scaled field would show up as a difference.
  auto expander = itk::ResampleImageFilter<VectorField, VectorField, double, double>::New();
  expander->SetInput(coarse);
  expander->SetInterpolator(InterpolatorType::New());
  expander->SetOutputParametersFromImage(fixed);
  expander->Update();

  const VectorField * output = driver->GetOutput();
  EXPECT_EQ(output->GetLargestPossibleRegion(), fixed->GetLargestPossibleRegion());
  EXPECT_EQ(output->GetSpacing(), fixed->GetSpacing());
  EXPECT_GT(zemtest::MaxNorm(output), 0.05);
  EXPECT_EQ(zemtest::MaxDifference(output, expander->GetOutput()), 0.0);
}

// Without levels an initial field is only resampled onto the fixed grid (here its own grid,
// so it is returned unchanged); a field given as input 0 is smoothed first (a constant
// field stays constant).
TEST(MultiResolutionLogDomainDeformableRegistration, InitialFields)
{
  const zemtest::Grid g     = DriverGrid();
  auto                fixed = zemtest::MakePhantom(g);
  auto                wavy  = zemtest::MakeField(g,
                                 [](const VectorField::PointType & p)
                                 { return zemtest::Vec(std::sin(0.3 * p[0]), std::cos(0.2 * p[1]), 0.05 * p[2]); });
  auto constant = zemtest::MakeField(g, [](const VectorField::PointType &) { return zemtest::Vec(0.4, -0.2, 0.3); });

  // An empty list gives zero levels, so the wavy field, which smoothing would alter, has to come
  // back exactly.
  auto withoutLevels = MakeDriver(fixed, fixed, {});
  withoutLevels->SetInitialVelocityField(wavy);
  withoutLevels->Update();
  EXPECT_EQ(withoutLevels->GetCurrentLevel(), 0u);
  EXPECT_EQ(zemtest::MaxDifference(withoutLevels->GetOutput(), wavy), 0.0);

  // { 0 } is a list with one level of zero iterations, not an empty list: the level counter
  // reaches 1 although the filter makes no update. The tolerance leaves room for rounding in the
  // smoothing.
  auto fromInput = MakeDriver(fixed, fixed, { 0 });
  fromInput->SetArbitraryInitialVelocityField(constant);
  fromInput->Update();
  EXPECT_EQ(fromInput->GetCurrentLevel(), 1u);
  EXPECT_LT(zemtest::MaxDifference(fromInput->GetOutput(), constant), 1e-9);
}

// Configuration errors are reported before any work, with their texts.
TEST(MultiResolutionLogDomainDeformableRegistration, RefusesIncompleteConfigurations)
{
  const zemtest::Grid g     = DriverGrid();
  auto                fixed = zemtest::MakePhantom(g);
  auto field = zemtest::MakeField(g, [](const VectorField::PointType &) { return zemtest::Vec(0, 0, 0); });
  zemtest::ExpectConfigurationErrors<DriverType>([&fixed] { return MakeDriver(fixed, fixed, { 1 }); }, field, false);

  // No level and no field: the expander has nothing to resample.
  auto empty = MakeDriver(fixed, fixed, {});
  EXPECT_THROW(empty->Update(), itk::ExceptionObject);
}

TEST(MultiResolutionLogDomainDeformableRegistration, NumberOfLevels)
{
  zemtest::ExpectNumberOfLevelsResizesTheCounts<DriverType>();
}
