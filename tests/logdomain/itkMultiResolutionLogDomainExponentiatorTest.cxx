/*
 * Checks the exponentiator that turns the driver's velocity field into a displacement.
 * RegisteredField runs a whole registration to obtain a realistic velocity; the comparison test
 * feeds it to the driver's default exponentiator and to the ITK filter, with the same number of
 * work units. The other tests check the type of the default and that a replacement is kept.
 */
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"

#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"
#include "zemCloseValues.h"
#include "zemExponentialTestSupport.h"
#include "zemPhantom.h"

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "itkNearestNeighborInterpolateImageFunction.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using DriverType = itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
using LibraryExponential = itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>;
using FusedExponential   = itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;

using Case = zemtest::DriverCase;

VectorField::Pointer
RegisteredField(const Case & c)
{
  zemtest::Grid g = zemtest::PhantomGrid(c.size);
  g.spacing       = c.spacing;
  auto driver     = DriverType::New();
  driver->SetFixedImage(zemtest::MakePhantom(g));
  driver->SetMovingImage(zemtest::MakeWarpedPhantom(g));
  driver->SetNumberOfLevels(static_cast<unsigned int>(c.iterations.size()));
  driver->SetNumberOfIterations(c.iterations.data());
  driver->GetFieldExpander()->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<VectorField, double>::New());
  driver->UpdateLargestPossibleRegion();
  VectorField::Pointer velocity = driver->GetOutput();
  // Cuts the field loose from the driver, which is destroyed on return; later filters then treat
  // it as plain data and do not ask for the registration again.
  velocity->DisconnectPipeline();
  return velocity;
}

} // namespace

TEST(MultiResolutionLogDomainExponentiator, DefaultIsTheFusedExponential)
{
  auto driver = DriverType::New();
  // The cast yields null unless the object really is of the fused type, so a plain library
  // exponential fails here.
  EXPECT_NE(dynamic_cast<FusedExponential *>(driver->GetExponentiator()), nullptr);
}

// The displacement handed to callers is the library's exponential of the output, bit for
// bit, on odd and even sizes, anisotropic spacings and several thread counts.
TEST(MultiResolutionLogDomainExponentiator, DefaultGivesTheLibraryField)
{
  for (const Case & c : zemtest::DriverCases())
  {
    SCOPED_TRACE(c.size);
    const VectorField::Pointer velocity = RegisteredField(c);
    // A new driver serves merely as the source of a default exponentiator; it runs no
    // registration.
    auto                       driver   = DriverType::New();
    const VectorField::Pointer fused    = zemtest::Exponential(driver->GetExponentiator(), velocity, c.workUnits);
    const VectorField::Pointer library  = zemtest::Exponential(LibraryExponential::New(), velocity, c.workUnits);
    // Were the exponential equal to the velocity itself, two filters that did nothing would agree
    // too.
    EXPECT_GT(zemtest::MaxDistance(library, velocity), 0.0);
    EXPECT_TRUE(zemtest::CloseValues(library.GetPointer(), fused.GetPointer()));
  }
}

TEST(MultiResolutionLogDomainExponentiator, AcceptsTheLibraryExponential)
{
  auto driver  = DriverType::New();
  auto library = LibraryExponential::New();
  driver->SetExponentiator(library);
  EXPECT_EQ(driver->GetExponentiator(), library.GetPointer());
}
