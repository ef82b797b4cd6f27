/*
 * Checks the log-domain registration filters on cases whose result can be worked out or built
 * independently: constant images make the update vanish, so only the treatment of the velocity
 * field is left, while a start from v = 0 leaves the update alone. Settings go in before Update,
 * which runs the iterations and leaves the velocity field as output; its exponentials are read
 * from the filter afterwards. The base filter serves where no iteration has to succeed, and the
 * demons filter where updates are computed.
 */
#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"
#include "logdomain/itkLogDomainDemonsRegistrationFilter.h"

#include "zemLibrarySmoothing.h"
#include "zemLogDomainTestSupport.h"
#include "zemPhantom.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using BaseType   = itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using DemonsType = itk::LogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

// The spacing doubles from axis to axis, so one length in world units is a different number of
// voxels on each.
zemtest::Grid
AnisotropicGrid()
{
  zemtest::Grid g;
  g.size    = { { 20, 18, 16 } };
  g.spacing = { { 0.5, 1.0, 2.0 } };
  g.origin  = { { 1.0, -4.0, 3.0 } };
  return g;
}

VectorField::Pointer
WavyField(const zemtest::Grid & g)
{
  return zemtest::MakeField(g,
                            [](const VectorField::PointType & p)
                            {
                              return zemtest::Vec(std::sin(0.9 * p[0]) + 0.2 * p[2],
                                                  std::cos(0.6 * p[1] - 0.4 * p[2]),
                                                  std::sin(0.5 * p[0] + 0.8 * p[1]) * std::cos(0.3 * p[2]));
                            });
}

ScalarImage::Pointer
ConstantImage(const zemtest::Grid & g)
{
  return zemtest::MakeScalar(g, [](const ScalarImage::PointType &) { return 7.0; });
}

} // namespace

// The world-unit and voxel-unit setters share one flag: the last call decides the units of
// both triples; unchanged values leave the modification time alone.
TEST(LogDomainDeformableRegistrationFilter, SharedUnitsFlag)
{
  auto         filter    = BaseType::New();
  const double update[3] = { 1.5, 2.0, 2.5 };
  filter->SetUpdateFieldStandardDeviationsWorldUnit(update);
  EXPECT_TRUE(filter->GetUseWorldUnits());
  // Fills all three velocity deviations and turns the flag off. The update triple keeps its
  // numbers but now counts as voxels.
  filter->SetStandardDeviationsVoxelUnit(3.0);
  EXPECT_FALSE(filter->GetUseWorldUnits());
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(filter->GetStandardDeviations()[d], 3.0);
    EXPECT_EQ(filter->GetUpdateFieldStandardDeviations()[d], update[d]);
  }

  const itk::ModifiedTimeType unchanged = filter->GetMTime();
  filter->SetStandardDeviationsVoxelUnit(3.0);
  filter->SetSmoothVelocityField(filter->GetSmoothVelocityField());
  EXPECT_EQ(filter->GetMTime(), unchanged);
  // The same three numbers as before, but the flag goes from false to true, and that alone has to
  // count as a change.
  filter->SetUpdateFieldStandardDeviationsWorldUnit(update);
  EXPECT_GT(filter->GetMTime(), unchanged);
  EXPECT_TRUE(filter->GetUseWorldUnits());
}

// The deprecated single-value setters warn on standard output, still set the three axes
// and leave the units flag as it was.
TEST(LogDomainDeformableRegistrationFilter, DeprecatedSettersWarnAndAct)
{
  auto filter = BaseType::New();
  // Puts the flag at false first, so that a deprecated setter switching to world units would show.
  filter->SetStandardDeviationsVoxelUnit(1.0);
  testing::internal::CaptureStdout();
  filter->SetStandardDeviations(2.0);
  filter->SetUpdateFieldStandardDeviations(0.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING : Deprecated function\nWARNING : Deprecated function\n");
  EXPECT_FALSE(filter->GetUseWorldUnits());
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(filter->GetStandardDeviations()[d], 2.0);
    EXPECT_EQ(filter->GetUpdateFieldStandardDeviations()[d], 0.5);
  }
}

// Velocity field smoothing after an update that is zero (constant images): world-unit
// deviations are divided by the spacing (2 mm on 0.5 mm is a variance of 16 voxels^2), the
// voxel-unit ones are not, and regularisation type 1 smooths nothing.
TEST(LogDomainDeformableRegistrationFilter, SmoothsTheVelocityFieldInEitherUnits)
{
  const zemtest::Grid g           = AnisotropicGrid();
  auto                image       = ConstantImage(g);
  auto                field       = WavyField(g);
  const double        variance[3] = { 16.0, 4.0, 1.0 };
  // With a zero update the output is the smoothed input field, so the expected result comes
  // straight from that field.
  auto                expected    = zemtest::LibrarySmoothing(field, variance);

  struct Case
  {
    const char * name;
    int          regularization;
    bool         worldUnits;
    // In world units or voxels according to worldUnits. Both smoothed rows amount to the same
    // deviations, 2 / 0.5 = 4, 2 / 1 = 2 and 2 / 2 = 1 voxels, hence one expected field for both.
    double       sd[3];
    bool         smoothed;
  };
  const Case cases[] = { { "world units", 0, true, { 2.0, 2.0, 2.0 }, true },
                         { "voxel units", 0, false, { 4.0, 2.0, 1.0 }, true },
                         { "regularisation type 1", 1, true, { 2.0, 2.0, 2.0 }, false } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = DemonsType::New();
    filter->SetFixedImage(image);
    filter->SetMovingImage(image);
    filter->SetInitialVelocityField(field);
    // A single iteration smooths the field once; a second would smooth the smoothed field again
    // and miss the expected one.
    filter->SetNumberOfIterations(1);
    filter->m_RegularizationType = c.regularization;
    // Both kinds of smoothing are on in each case, so in the type 1 row only m_RegularizationType
    // can hold them back. Smoothing the zero update changes nothing.
    filter->SmoothVelocityFieldOn();
    filter->SmoothUpdateFieldOn();
    if (c.worldUnits)
    {
      filter->SetStandardDeviationsWorldUnit(c.sd);
    }
    else
    {
      filter->SetStandardDeviationsVoxelUnit(c.sd);
    }
    filter->Update();
    EXPECT_EQ(filter->GetElapsedIterations(), 1u);
    const VectorField * output = filter->GetOutput();
    EXPECT_EQ(output->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), field->GetSpacing());
    if (c.smoothed)
    {
      EXPECT_LT(zemtest::MaxDifference(output, expected), 1e-12);
      EXPECT_GT(zemtest::MaxDifference(output, field), 0.1);
    }
    else
    {
      EXPECT_EQ(zemtest::MaxDifference(output, field), 0.0);
    }
  }
}

// Update field smoothing: one iteration from v = 0 gives the smoothed update (compared with
// the unsmoothed update smoothed independently), and nothing with regularisation type 1.
TEST(LogDomainDeformableRegistrationFilter, SmoothsTheUpdateField)
{
  const zemtest::Grid g      = AnisotropicGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);

  const auto run = [&](int regularization, bool smoothUpdate)
  {
    auto filter = DemonsType::New();
    filter->SetFixedImage(fixed);
    filter->SetMovingImage(moving);
    filter->SetNumberOfIterations(1);
    filter->m_RegularizationType = regularization;
    // Off, so that a difference between two runs comes from the update smoothing alone.
    filter->SmoothVelocityFieldOff();
    filter->SetSmoothUpdateField(smoothUpdate);
    filter->SetUpdateFieldStandardDeviationsVoxelUnit(1.5);
    filter->Update();
    VectorField::Pointer v = filter->GetOutput();
    v->DisconnectPipeline();
    return v;
  };

  auto         plain       = run(0, false);
  // The square of 1.5 on each axis: the deviations are in voxel units, so the uneven spacing plays
  // no part.
  const double variance[3] = { 2.25, 2.25, 2.25 };
  EXPECT_LT(zemtest::MaxDifference(run(0, true), zemtest::LibrarySmoothing(plain, variance)), 1e-12);
  EXPECT_EQ(zemtest::MaxDifference(run(1, true), plain), 0.0);
}

// Without input 0 the run starts from the identity; with a constant input field c (and no
// iteration) exp(v) = c and exp(-v) = -c.
TEST(LogDomainDeformableRegistrationFilter, ExponentialsOfTheVelocityField)
{
  const zemtest::Grid g     = AnisotropicGrid();
  auto                image = ConstantImage(g);
  const auto          c     = zemtest::Vec(0.7, -1.1, 2.3);

  struct Case
  {
    const char * name;
    bool         withInput;
    // Factor on c for the expected field: 0 gives the zero field of a run without input, 1 gives c
    // itself.
    double       sign;
  };
  for (const Case & k : { Case{ "no initial field", false, 0.0 }, Case{ "constant initial field", true, 1.0 } })
  {
    SCOPED_TRACE(k.name);
    auto filter = BaseType::New();
    filter->SetFixedImage(image);
    filter->SetMovingImage(image);
    // With no iteration the base filter needs no registration function, and the output is the
    // starting field.
    filter->SetNumberOfIterations(0);
    if (k.withInput)
    {
      filter->SetInitialVelocityField(zemtest::MakeField(g, [&c](const VectorField::PointType &) { return c; }));
    }
    filter->Update();
    const auto expected = c * k.sign;
    const auto constant = zemtest::MakeField(g, [&expected](const VectorField::PointType &) { return expected; });
    const auto opposite = zemtest::MakeField(g, [&expected](const VectorField::PointType &) { return -expected; });
    // The velocity field passes through untouched, hence no tolerance; the two exponentials are
    // computed and may carry rounding errors.
    EXPECT_EQ(zemtest::MaxDifference(filter->GetOutput(), constant), 0.0);
    EXPECT_LT(zemtest::MaxDifference(filter->GetDeformationField(), constant), 1e-12);
    EXPECT_LT(zemtest::MaxDifference(filter->GetInverseDisplacementField(), opposite), 1e-12);
  }
}

// A stop request ends the run after the current iteration; the next update starts afresh.
// A maximum RMS error above the last RMS change also ends it.
TEST(LogDomainDeformableRegistrationFilter, StopRules)
{
  const zemtest::Grid g      = AnisotropicGrid();
  auto                fixed  = zemtest::MakePhantom(g);
  auto                moving = zemtest::MakeWarpedPhantom(g, 2.0);
  auto                filter = DemonsType::New();
  filter->SetFixedImage(fixed);
  filter->SetMovingImage(moving);
  filter->SetNumberOfIterations(6);
  // The lambda holds the smart pointer by reference. A copy inside the filter's own observer would
  // be a reference cycle and keep the filter alive.
  filter->AddObserver(itk::IterationEvent(),
                      [&filter](const itk::EventObject &)
                      {
                        // The event comes after the count has gone up, so 2 means that two of the
                        // six iterations are done.
                        if (filter->GetElapsedIterations() == 2)
                        {
                          filter->StopRegistration();
                        }
                      });
  filter->Update();
  EXPECT_EQ(filter->GetElapsedIterations(), 2u);
  // Without this the second Update would find the output up to date and do nothing, and the old
  // count would pass the check. A count that was not reset would step from 2 to 3 and miss the
  // observer's condition.
  filter->Modified();
  filter->Update();
  EXPECT_EQ(filter->GetElapsedIterations(), 2u);

  struct Case
  {
    const char * name;
    double       maximumRMSError;
    unsigned int iterations;
  };
  // The RMS change stays above 1e-30, so all 4 iterations run. It is below 1e30 from the start,
  // but one iteration has to run before there is an RMS change to compare, so the count is 1 and
  // not 0.
  const Case cases[] = { { "tiny maximum error", 1e-30, 4 }, { "huge maximum error", 1e30, 1 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto plain = DemonsType::New();
    plain->SetFixedImage(fixed);
    plain->SetMovingImage(moving);
    plain->SetNumberOfIterations(4);
    plain->SetMaximumRMSError(c.maximumRMSError);
    plain->Update();
    EXPECT_EQ(plain->GetElapsedIterations(), c.iterations);
  }
}

// Without a registration function the first iteration reports it.
TEST(LogDomainDeformableRegistrationFilter, RefusesAMissingFunction)
{
  const zemtest::Grid g      = AnisotropicGrid();
  auto                image  = ConstantImage(g);
  auto                filter = BaseType::New();
  filter->SetFixedImage(image);
  filter->SetMovingImage(image);
  filter->SetInitialVelocityField(WavyField(g));
  filter->SetNumberOfIterations(1);
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);
  // A failed Update leaves the output out of date, so this second call runs again and has to fail
  // in the same way.
  EXPECT_EQ(
    zemtest::ItkErrorOf([&] { filter->Update(); }),
    zemtest::ItkError(filter, "FiniteDifferenceFunction not of type LogDomainDeformableRegistrationFilterFunction"));
}
