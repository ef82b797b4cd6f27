// The sum-of-squared-differences pipelines (rules 0 and 1), compiled on their own so that
// the two engines build in parallel.
#include "framework/zemLCCzedEzadiz.hxx"

#include "monitor/itkDemonsCommandIterationUpdate.h"
#include "logdomain/itkLogDomainDemonsRegistrationFilter.h"
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"
#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.h"

namespace zem
{
namespace
{
// The cast needs the concrete filter's own GradientType, so this runs in each branch of RunSSD
// before the filter is reduced to its base pointer.
template<typename TFilter>
void
ConfigureDemonsForce(TFilter * filter, double maximumStepLength, int gradientType)
{
  filter->SetMaximumUpdateStepLength(maximumStepLength);
  // gradientType must already be a value of that enumeration, since the cast checks nothing.
  filter->SetUseGradientType(static_cast<typename TFilter::GradientType>(gradientType));
}
} // namespace

template<typename TFixedImage, typename TMovingImage, typename TScalar>
void
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::RunSSD(MovingImagePointer moving)
{
  using FieldType = VectorField;
  using DriverType =
    itk::MultiResolutionLogDomainDeformableRegistration<FixedImageType, MovingImageType, FieldType, TScalar>;
  using BaseFilterType      = itk::LogDomainDeformableRegistrationFilter<FixedImageType, MovingImageType, FieldType>;
  using LogDomainFilterType = itk::LogDomainDemonsRegistrationFilter<FixedImageType, MovingImageType, FieldType>;
  using SymmetricFilterType =
    itk::SymmetricLogDomainDemonsRegistrationFilter<FixedImageType, MovingImageType, FieldType>;
  using ObserverType = itk::DemonsCommandIterationUpdate<BaseFilterType, DriverType, TScalar, 3>;

  auto                             driver = DriverType::New();
  // The base pointer lets both branches share the code below, and it keeps the filter alive once
  // the branch's local pointer is gone.
  typename BaseFilterType::Pointer filter;
  // Rule 0 takes this branch; any other value gets the symmetric filter.
  if (m_UpdateRule == 0)
  {
    auto logDomain = LogDomainFilterType::New();
    ConfigureDemonsForce(logDomain.GetPointer(), m_MaximumUpdateStepLength, m_GradientType);
    filter = logDomain;
  }
  else
  {
    auto symmetric = SymmetricFilterType::New();
    ConfigureDemonsForce(symmetric.GetPointer(), m_MaximumUpdateStepLength, m_GradientType);
    filter = symmetric;
  }

  // The SSD rules always report their progress.
  auto filterObserver = ObserverType::New();
  filterObserver->SetTablePath(m_TablePath);
  filter->AddObserver(itk::IterationEvent(), filterObserver);
  // The driver gets an observer object of its own, without a table path, so its events do not mix
  // with the filter's.
  driver->AddObserver(itk::IterationEvent(), ObserverType::New());

  // The images go in as they are held; unlike RunLCC, there is no standardization and no mask
  // here.
  this->ConfigureDriver(driver.GetPointer(), filter.GetPointer(), this->m_FixedImage, moving);

  try
  {
    driver->UpdateLargestPossibleRegion();
  }
  catch (const itk::ExceptionObject & e)
  {
    // Only ITK exceptions are converted; others pass through unchanged, and in both cases
    // FormResults is not reached.
    throw unexpectedError(e);
  }

  this->FormResults(driver.GetPointer());
}

template void LCCzedEzadiz<ScalarImage, ScalarImage, double>::RunSSD(MovingImagePointer);
} // namespace zem
