#include "logdomain/itkLogDomainDemonsRegistrationFilter.h"
#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.h"

#include "zemLogDomainTestSupport.h"
#include "zemPhantom.h"

#include "itkExponentialDisplacementFieldImageFilter.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// The velocity field a filter of the given type finds on the pair, with the velocity field
// smoothed (1 mm) and the updates not.
template<typename TFilter>
VectorField::Pointer
Registered(const ScalarImage * fixed, const ScalarImage * moving, unsigned int iterations)
{
  auto filter                  = zemtest::MakeUnsmoothedFilter<TFilter>(fixed, moving, iterations);
  filter->m_RegularizationType = 0;
  filter->SmoothVelocityFieldOn();
  filter->SetStandardDeviationsWorldUnit(1.0);
  filter->Update();
  VectorField::Pointer v = filter->GetOutput();
  v->DisconnectPipeline();
  return v;
}
} // namespace

// The phantom pair: exp(v) comes at least twice as close to the known displacement as the
// identity is, with either log-domain demons filter.
TEST(LogDomainDemonsRecovery, EachFilterRecoversTheKnownDisplacement)
{
  const zemtest::Grid g      = zemtest::PhantomGrid(32);
  const auto          fixed  = zemtest::MakePhantom(g);
  const auto          moving = zemtest::MakeWarpedPhantom(g, 2.0);
  struct Case
  {
    const char *                                                                  name;
    std::function<VectorField::Pointer(const ScalarImage *, const ScalarImage *)> run;
  };
  const Case cases[] = {
    { "log-domain demons, 40 iterations",
      [](const ScalarImage * f, const ScalarImage * m)
      { return Registered<itk::LogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>>(f, m, 40); } },
    { "symmetric log-domain demons, 30 iterations",
      [](const ScalarImage * f, const ScalarImage * m)
      {
        return Registered<itk::SymmetricLogDomainDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>>(
          f, m, 30);
      } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto exponentiator = itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>::New();
    exponentiator->SetInput(c.run(fixed, moving));
    exponentiator->Update();
    EXPECT_LT(zemtest::RemainingOfKnownDisplacement(exponentiator->GetOutput(), g), 0.5);
  }
}
