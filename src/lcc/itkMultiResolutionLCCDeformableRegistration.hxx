/*
 * Supplies the LCC-specific steps that the multi-resolution base class calls while it runs one
 * registration filter over the pyramid. Settings that hold for the whole run go to the filter in
 * ConfigureRegistrationFilter; ConfigureLevel then replaces those that depend on the level. Level
 * values are computed afresh from this class's own members, never from what the filter holds, so
 * scaling does not accumulate from level to level. GraftLastField finally turns the last level's
 * half-way field into the output.
 */
#ifndef itkMultiResolutionLCCDeformableRegistration_hxx
#define itkMultiResolutionLCCDeformableRegistration_hxx

#include "lcc/itkMultiResolutionLCCDeformableRegistration.h"

#include "field/itkMultiplyByConstantImageFilter.h"
#include "lcc/itkSymmetricLCCzedEzadizRegistrationFilter.h"

#include <algorithm>
#include <cmath>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  MultiResolutionLCCDeformableRegistration()
{
  // The base is typed on LCCDeformableRegistrationFilter, and the symmetric filter is put in here.
  // GraftLastField doubles the result because this filter estimates a half-way field; a filter
  // that estimates the whole field would need a different GraftLastField.
  this->SetRegistrationFilter(
    SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TField>::New().GetPointer());
  m_MaskShrinker = MaskShrinkerType::New();
  // The array has no initialiser in the class, so it must be filled here. The 10.0 is in voxels or
  // world units, depending on the units flag.
  std::fill_n(m_SimilarityCriteriaStandardDeviations, ImageDimension, 10.0);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetMaskImage(
  const MaskImageType * mask)
{
  m_MaskImage = mask;
}

// Called from both configuration steps. The shrink factor is a power of two, the same on each
// axis: with 3 pyramid levels, levels 0, 1 and 2 give 4, 2 and 1.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::PrepareMask(
  unsigned int movingLevel)
{
  auto * filter = this->GetRegistrationFilter();
  if (!m_UseMask)
  {
    // Only the flag is cleared: a mask handed over earlier stays in the filter's m_MaskImage, so
    // the flag must be consulted before that member.
    filter->m_UseMask = false;
    return;
  }
  // The mask follows the default schedule of the moving pyramid, whatever its actual one.
  const double exponent =
    static_cast<double>(this->GetMovingImagePyramid()->GetNumberOfLevels()) - 1.0 - static_cast<double>(movingLevel);
  auto factor = static_cast<unsigned int>(std::pow(2.0, exponent));
  // A moving level beyond the pyramid's last gives a negative exponent, for example 2^-1 = 0.5,
  // which truncates to 0. A shrink factor must be at least 1, so the mask then keeps its full
  // resolution.
  if (factor == 0)
  {
    factor = 1;
  }
  typename MaskShrinkerType::ShrinkFactorsType factors;
  factors.Fill(factor);
  if (m_MaskShrinker->GetShrinkFactors() != factors)
  {
    m_MaskShrinker->SetShrinkFactors(factors);
  }
  m_MaskShrinker->SetInput(m_MaskImage);
  // The mask must be brought up to date here, since the filter gets the shrinker's output as a
  // plain member and not as a pipeline input. It is the same output object at each level, and a
  // later call refills it.
  m_MaskShrinker->Update();
  filter->m_UseMask   = true;
  filter->m_MaskImage = m_MaskShrinker->GetOutput();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::VerifyPreconditions()
  ITKv5_CONST
{
  // The initial field, input 0, is not tested because it is optional.
  if (!this->GetFixedImage() || !this->GetMovingImage())
  {
    itkExceptionMacro(<< "Fixed and/or moving image not set");
  }
  Superclass::VerifyPreconditions();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::ConfigureRegistrationFilter(
  unsigned int movingLevel)
{
  this->PrepareMask(movingLevel);
  auto * filter = this->GetRegistrationFilter();
  // In voxel units this window serves every level unchanged. In world units ConfigureLevel
  // replaces it with one widened for the level.
  filter->SetSimilarityCriteriaStandardDeviationsVoxelUnit(m_SimilarityCriteriaStandardDeviations);
  filter->SetSigmaI(m_SigmaI);
  filter->SetMaximumUpdateStepLength(m_MaximumUpdateStepLength);
  filter->SetCentredMoments(m_CentredMoments);
  filter->SetIterationSquaringMargin(m_IterationSquaringMargin);
  filter->SetHalfResolutionExponentials(m_HalfResolutionExponentials);
  filter->m_BoundaryCheck = m_BoundaryCheck;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::ConfigureLevel(
  unsigned int movingLevel)
{
  this->PrepareMask(movingLevel);
  auto * filter = this->GetRegistrationFilter();
  // The filter must already hold this level's fixed image, whose spacing is read here. With
  // spacing 1, 1, 4 the mean square is (1 + 1 + 16) / 3 = 6, so a sigma_i of 0.15 becomes 0.025.
  // Without the option, the value set by ConfigureRegistrationFilter stays in force.
  if (m_ScaleSigmaIToLevelSpacing)
  {
    const auto & spacing = filter->GetFixedImage()->GetSpacing();
    double       squared = 0.0;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      squared += spacing[d] * spacing[d] / ImageDimension;
    }
    filter->SetSigmaI(m_SigmaI / squared);
  }
  if (this->GetUseWorldUnits())
  {
    // Widen the window by the downsampling so that, in voxels of the level, it keeps its
    // full-resolution size; the field deviations too when they follow the level.
    const double   ratio      = this->GetDownsamplingRatio(movingLevel);
    // At a ratio of 4, a similarity deviation of 10 becomes 40, while a velocity deviation of 2
    // stays 2, or becomes 8 when the smoothing follows the level.
    const double   fieldRatio = m_SmoothingFollowsLevel ? ratio : 1.0;
    const double * velocity   = this->GetStandardDeviations();
    const double * update     = this->GetUpdateFieldStandardDeviations();
    double         velocityLevel[ImageDimension];
    double         updateLevel[ImageDimension];
    double         window[ImageDimension];
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      velocityLevel[d] = fieldRatio * velocity[d];
      updateLevel[d]   = fieldRatio * update[d];
      window[d]        = ratio * m_SimilarityCriteriaStandardDeviations[d];
    }
    filter->SetStandardDeviationsWorldUnit(velocityLevel);
    filter->SetUpdateFieldStandardDeviationsWorldUnit(updateLevel);
    filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GraftLastField(TField * field)
{
  // The whole transformation is the exponential of the half-way field taken twice.
  using DoublerType = MultiplyByConstantImageFilter<TField, float, TField>;
  auto doubler      = DoublerType::New();
  doubler->SetInput(field);
  doubler->SetConstant(2.0f);
  // The last field is this driver's own: doubled in its buffer rather than into a new one.
  doubler->InPlaceOn();
  // The doubling overwrites the half-way field, so the caller must not use that field's values
  // afterwards. Grafting then shares the doubled buffer with this object's output instead of
  // copying it.
  doubler->UpdateLargestPossibleRegion();
  this->GraftOutput(doubler->GetOutput());
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GenerateInputRequestedRegion()
{
  // The superclass runs first so that the whole-field request below has the last word. The cast is
  // needed because inputs are handed out as const, while the requested region is set on the data
  // object itself.
  Superclass::GenerateInputRequestedRegion();
  auto * initialField = const_cast<TField *>(this->GetInput(0));
  if (initialField)
  {
    initialField->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GenerateOutputInformation()
{
  if (!this->GetFixedImage())
  {
    Superclass::GenerateOutputInformation();
  }
  else
  {
    // ITK's default takes the output geometry from the primary input, which here is the initial
    // field, so the superclass is bypassed once a fixed image is present.
    this->CopyFixedImageInformation();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::PrintSelf(std::ostream & os,
                                                                                                  Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  // Reads exactly three values, so each array passed must have at least three elements. The label
  // is written without indentation, which is why each call follows its own indent.
  const auto printTriple = [&os](const char * label, const double * values)
  { os << label << "[" << values[0] << ", " << values[1] << ", " << values[2] << "]" << std::endl; };
  os << indent;
  printTriple("StandardDeviations: ", this->GetStandardDeviations());
  os << indent;
  printTriple("UpdateFieldStandardDeviations: ", this->GetUpdateFieldStandardDeviations());
  os << indent;
  printTriple("SimilarityCriteriaStandardDeviations: ", m_SimilarityCriteriaStandardDeviations);
  os << indent << "UseWorldUnits: " << (this->GetUseWorldUnits() ? "on" : "off") << std::endl;
  os << indent << "SigmaI: " << m_SigmaI << std::endl;
  os << indent << "ScaleSigmaIToLevelSpacing: " << (m_ScaleSigmaIToLevelSpacing ? "on" : "off") << std::endl;
  os << indent << "SmoothingFollowsLevel: " << (m_SmoothingFollowsLevel ? "on" : "off") << std::endl;
  os << indent << "MaximumUpdateStepLength: " << m_MaximumUpdateStepLength << std::endl;
  os << indent << "CentredMoments: " << (m_CentredMoments ? "on" : "off") << std::endl;
  os << indent << "IterationSquaringMargin: " << m_IterationSquaringMargin << std::endl;
  os << indent << "HalfResolutionExponentials: " << (m_HalfResolutionExponentials ? "on" : "off") << std::endl;
  os << indent << "SmoothVelocityField: " << (this->GetSmoothVelocityField() ? "on" : "off") << std::endl;
  os << indent << "SmoothUpdateField: " << (this->GetSmoothUpdateField() ? "on" : "off") << std::endl;
  os << indent << "RegularizationType: " << this->m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << this->m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << this->m_BendingWeight << std::endl;
  os << indent << "UseMask: " << (m_UseMask ? "on" : "off") << std::endl;
  // Prints the pointer, not the image's contents; it is null when no mask was set.
  os << indent << "MaskImage: " << m_MaskImage.GetPointer() << std::endl;
  os << indent << "MaskShrinker: " << m_MaskShrinker.GetPointer() << std::endl;
  os << indent << "BoundaryCheck: " << (m_BoundaryCheck ? "on" : "off") << std::endl;
  os << indent << "InitialVelocityField: " << this->GetInitialVelocityField() << std::endl;
}
} // namespace itk

#endif
