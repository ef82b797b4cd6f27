// The symmetric local correlation coefficient pipeline (rule 2), compiled on its own so
// that the two engines build in parallel.
#include "framework/zemLCCzedEzadiz.hxx"

#include "framework/zemIntensityStandardization.h"

#include "monitor/itkDemonsCommandIterationUpdate.h"
#include "lcc/itkMultiResolutionLCCDeformableRegistration.h"
#include "lcc/itkSymmetricLCCzedEzadizRegistrationFilter.h"

#include <stdexcept>
#include <iostream>

namespace zem
{
template<typename TFixedImage, typename TMovingImage, typename TScalar>
void
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::RunLCC(MovingImagePointer moving)
{
  using FieldType  = VectorField;
  using DriverType = itk::MultiResolutionLCCDeformableRegistration<FixedImageType, MovingImageType, FieldType, TScalar>;
  using FilterType = itk::SymmetricLCCzedEzadizRegistrationFilter<FixedImageType, MovingImageType, FieldType>;
  using BaseFilterType = itk::LCCDeformableRegistrationFilter<FixedImageType, MovingImageType, FieldType>;
  using ObserverType   = itk::DemonsCommandIterationUpdate<BaseFilterType, DriverType, TScalar, 3>;

  auto driver = DriverType::New();
  auto filter = FilterType::New();

  driver->SetSimilarityCriteriaStandardDeviationsWorldUnit(m_SimilarityCriteriaStandardDeviation);
  driver->SetSigmaI(m_SigmaI);
  driver->m_BoundaryCheck = m_BoundaryCheck;
  driver->SetScaleSigmaIToLevelSpacing(m_ScaleSigmaIToLevelSpacing);
  driver->SetSmoothingFollowsLevel(m_SmoothingFollowsLevel);
  driver->SetMaximumUpdateStepLength(m_LCCMaximumUpdateStepLength);
  driver->SetCentredMoments(m_CentredMoments);
  driver->SetIterationSquaringMargin(m_IterationSquaringMargin);
  driver->SetHalfResolutionExponentials(m_HalfResolutionExponentials);

  if (m_Verbosity)
  {
    auto filterObserver = ObserverType::New();
    if (m_TrueField)
    {
      if (m_Iterations.size() >= 2)
      {
        // The comparison is defined on one grid only; there is nothing sensible to return.
        throw std::runtime_error("You cannot compare the results with a true field in a multiresolution setting yet.");
      }
      filterObserver->SetTrueField(m_TrueField->GetParametersAsVectorField());
    }
    filterObserver->SetTablePath(m_TablePath);
    filter->AddObserver(itk::IterationEvent(), filterObserver);
    auto levelObserver = ObserverType::New();
    driver->AddObserver(itk::IterationEvent(), levelObserver);
  }

  FixedImagePointer fixed = this->m_FixedImage;
  if (m_StandardizeIntensities)
  {
    // The rule then sees the same images whatever constant was added to either of them
    // or whatever positive factor they were multiplied by.
    const FixedImageType * mask = m_UseMask ? m_MaskImage.GetPointer() : nullptr;
    const bool releaseFixed     = fixed->ShouldIReleaseData();
    fixed                       = standardizeIntensities(fixed, mask);
    moving                      = standardizeIntensities(moving, mask);
    // The copies serve the pyramids only; the fixed image as read is then needed for its grid
    // alone, and the moving image as read for the final resampling.
    fixed->SetReleaseDataFlag(releaseFixed);
    moving->ReleaseDataFlagOn();
    if (releaseFixed)
    {
      this->m_FixedImage->ReleaseData();
    }
  }
  this->ConfigureDriver(driver.GetPointer(), filter.GetPointer(), fixed, moving);
  driver->m_UseMask = m_UseMask;
  if (m_UseMask)
  {
    driver->SetMaskImage(m_MaskImage);
  }

  try
  {
    driver->UpdateLargestPossibleRegion();
  }
  catch (const itk::ExceptionObject & e)
  {
    // On the error stream with the rest of the errors, on one line.
    throw unexpectedError(e);
  }
  std::cout << "Creating images" << std::endl;

  this->FormResults(driver.GetPointer());
}

// The method body is visible in this source file alone, so another image or scalar type needs its
// own instantiation line here.
template void LCCzedEzadiz<ScalarImage, ScalarImage, double>::RunLCC(MovingImagePointer);
} // namespace zem
