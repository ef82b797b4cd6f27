/*
 * Carries a registration from the stored settings to its two resulting transforms.
 * StartRegistration() checks the images, has PrepareMovingImage() match the histogram if asked,
 * and passes the moving image to the run of the chosen update rule. ConfigureDriver() copies the
 * settings into a driver and so belongs before its run, while FormResults() reads the driver's
 * output and belongs after it. Missing images, an unknown rule and a failed histogram matching are
 * reported as std::runtime_error.
 */
#ifndef zemLCCzedEzadiz_hxx
#define zemLCCzedEzadiz_hxx

#include "framework/zemLCCzedEzadiz.h"

#include "itkHistogramMatchingImageFilter.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "transform/itkStationaryVelocityFieldTransform.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zem
{
/** A failure inside a driver's run, reported on one line: "Unexpected error: " and the
 * library's description. */
inline std::runtime_error
unexpectedError(const itk::ExceptionObject & error)
{
  std::string text = error.GetDescription();
  std::replace(text.begin(), text.end(), '\n', ' ');
  // Newlines at the end of the description have become spaces by now and are cut, so "Bad size\n"
  // gives "Unexpected error: Bad size". The empty() test comes first because back() needs at least
  // one character.
  while (!text.empty() && text.back() == ' ')
  {
    text.pop_back();
  }
  return std::runtime_error("Unexpected error: " + text);
}

template<typename TFixedImage, typename TMovingImage, typename TScalar>
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::LCCzedEzadiz()
{
  // Both results start as new transforms, so neither pointer is null before a run; FormResults()
  // replaces them.
  this->m_Transformation = itk::StationaryVelocityFieldTransform<TScalar, FixedImageType::ImageDimension>::New();
  m_DisplacementFieldTransformation = DisplacementFieldTransformType::New();
}

template<typename TFixedImage, typename TMovingImage, typename TScalar>
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::~LCCzedEzadiz() = default;

template<typename TFixedImage, typename TMovingImage, typename TScalar>
void
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::StartRegistration()
{
  // Both images are checked before PrepareMovingImage(), which may read the two of them for the
  // histogram matching.
  if (!this->m_FixedImage)
  {
    throw std::runtime_error("Fixed image has not been set.");
  }
  if (!this->m_MovingImage)
  {
    throw std::runtime_error("Moving image has not been set.");
  }
  const MovingImagePointer moving = this->PrepareMovingImage();
  switch (m_UpdateRule)
  {
    case 2:
      this->RunLCC(moving);
      break;
    case 0:
    case 1:
      this->RunSSD(moving);
      break;
    default:
      throw std::runtime_error("Unsupported update rule.");
  }
}

template<typename TFixedImage, typename TMovingImage, typename TScalar>
auto
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::PrepareMovingImage() const -> MovingImagePointer
{
  // Without matching, the run gets the caller's own image object, not a copy.
  if (!m_UseHistogramMatching)
  {
    return this->m_MovingImage;
  }
  using MatcherType = itk::HistogramMatchingImageFilter<MovingImageType, FixedImageType, double>;
  auto matcher      = MatcherType::New();
  matcher->SetInput(this->m_MovingImage);
  matcher->SetReferenceImage(this->m_FixedImage);
  matcher->SetNumberOfHistogramLevels(1024);
  matcher->SetNumberOfMatchPoints(7);
  // Restricts the matching to values above the mean intensity, so that a large dark background
  // does not dominate the histograms.
  matcher->ThresholdAtMeanIntensityOn();
  try
  {
    matcher->Update();
  }
  catch (const itk::ExceptionObject &)
  {
    throw std::runtime_error("Could not match the histogram of input images.");
  }
  MovingImagePointer matched = matcher->GetOutput();
  // The matcher goes out of scope on return; detaching its output leaves a plain image that no
  // later pipeline update tries to regenerate.
  matched->DisconnectPipeline();
  return matched;
}

template<typename TFixedImage, typename TMovingImage, typename TScalar>
template<typename TDriver, typename TFilter>
void
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::ConfigureDriver(TDriver *          driver,
                                                                  TFilter *          filter,
                                                                  FixedImagePointer  fixed,
                                                                  MovingImagePointer moving) const
{
  driver->SetFixedImage(fixed);
  driver->SetMovingImage(moving);
  driver->SetRegistrationFilter(filter);
  // The pointer passed next carries no length, so the level count is taken from the same vector:
  // the default { 15, 10, 5 } gives three levels.
  driver->SetNumberOfLevels(static_cast<unsigned int>(m_Iterations.size()));
  driver->SetNumberOfIterations(m_Iterations.data());

  // Fields are carried from level to level by nearest-neighbour resampling.
  using FieldType = typename TDriver::VelocityFieldType;
  driver->GetFieldExpander()->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<FieldType, double>::New());

  // Type 0 uses the two standard deviations and type 1 the two weights. Any other value is still
  // handed to the driver, but none of these four settings goes with it.
  driver->m_RegularizationType = m_RegularizationType;
  if (m_RegularizationType == 0)
  {
    // A standard deviation below 0.1 switches the corresponding smoothing off.
    if (m_StationaryVelocityFieldStandardDeviation >= 0.1)
    {
      driver->SetStandardDeviationsWorldUnit(m_StationaryVelocityFieldStandardDeviation);
      driver->SmoothVelocityFieldOn();
    }
    else
    {
      driver->SmoothVelocityFieldOff();
    }
    // Decided apart from the velocity field smoothing: with the defaults, 1.5 turns that one on
    // and 0.0 turns this one off. Each branch sets its switch explicitly, so the driver's own
    // default plays no part.
    if (m_UpdateFieldStandardDeviation >= 0.1)
    {
      driver->SetUpdateFieldStandardDeviationsWorldUnit(m_UpdateFieldStandardDeviation);
      driver->SmoothUpdateFieldOn();
    }
    else
    {
      driver->SmoothUpdateFieldOff();
    }
  }
  else if (m_RegularizationType == 1)
  {
    // The driver takes its weights in single precision, so about seven significant digits of each
    // setting are kept.
    driver->m_HarmonicWeight = static_cast<float>(m_HarmonicWeight);
    driver->m_BendingWeight  = static_cast<float>(m_BendingWeight);
  }

  if (m_InitialTransformation)
  {
    // Whether it came from a velocity field file or a sampled linear transformation, the
    // initial field starts the velocity field. The driver only reads it.
    driver->SetArbitraryInitialVelocityField(
      const_cast<FieldType *>(m_InitialTransformation->GetParametersAsVectorField()));
  }
}

// Call this only once the driver has finished, since both transforms are built from its output
// velocity field.
template<typename TFixedImage, typename TMovingImage, typename TScalar>
template<typename TDriver>
void
LCCzedEzadiz<TFixedImage, TMovingImage, TScalar>::FormResults(TDriver * driver)
{
  using VelocityTransformType = itk::StationaryVelocityFieldTransform<TScalar, FixedImageType::ImageDimension>;
  auto velocityTransform      = VelocityTransformType::New();
  velocityTransform->SetParametersAsVectorField(driver->GetOutput());

  // A final displacement field already held by the driver is used as it is; only when there is
  // none is the exponential of the velocity field computed here.
  typename TDriver::DisplacementFieldType::Pointer displacement = driver->GetFinalDisplacementField();
  if (!displacement)
  {
    auto exponentiator = driver->GetExponentiator();
    exponentiator->SetInput(driver->GetOutput());
    // The exponentiator belongs to the driver and may have been used before, so the forward
    // direction is set here and not assumed.
    exponentiator->ComputeInverseOff();
    exponentiator->Update();
    // Hold the field before disconnecting it: the filter gives up its reference.
    displacement = exponentiator->GetOutput();
    displacement->DisconnectPipeline();
  }
  auto displacementTransform = DisplacementFieldTransformType::New();
  displacementTransform->SetParametersAsVectorField(displacement);

  // Both members are assigned last, so an exception in the steps above leaves the previous pair of
  // results in place and never a mix of two runs.
  this->m_Transformation            = velocityTransform;
  m_DisplacementFieldTransformation = displacementTransform;
}
} // namespace zem

#endif
