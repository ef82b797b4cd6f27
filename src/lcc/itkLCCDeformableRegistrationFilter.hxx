/*
 * Applies the filter's settings to its fields: it converts standard deviations to voxels, smooths
 * fields with them and bounds the length of update vectors. Both smoothing entry points here end
 * in one routine that turns deviations into variances and hands them to the base class. Deviations
 * stay stored as they were set and are divided by a spacing at each use, so a changed units flag
 * takes effect at the next call.
 */
#ifndef itkLCCDeformableRegistrationFilter_hxx
#define itkLCCDeformableRegistrationFilter_hxx

#include "lcc/itkLCCDeformableRegistrationFilter.h"

#include "field/itkPassPieces.h"

#include <cmath>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::LCCDeformableRegistrationFilter()
{
  // Input 0, the initial field, is optional; the images are checked when the run starts.
  this->SetNumberOfIndexedInputs(2);
  // Primary is the name ITK gives input 0. While it is required, an update without an initial
  // field throws before any output is computed.
  this->RemoveRequiredInputName("Primary");

  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_SimilarityCriteriaStandardDeviations[d]         = 10.0;
    m_SimilarityCriteriaStandardDeviationsInVoxels[d] = 10.0;
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
const double *
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  GetSimilarityCriteriaStandardDeviations() const
{
  const FixedImageType * fixed = this->GetFixedImage();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // Start again from the stored value on each call, so that repeated calls do not divide by the
    // spacing twice. In world units a stored 10 with a spacing of 2 gives 5 voxels; without a
    // fixed image it stays 10.
    m_SimilarityCriteriaStandardDeviationsInVoxels[d] = m_SimilarityCriteriaStandardDeviations[d];
    if (this->GetUseWorldUnits() && fixed)
    {
      m_SimilarityCriteriaStandardDeviationsInVoxels[d] /= fixed->GetSpacing()[d];
    }
  }
  return m_SimilarityCriteriaStandardDeviationsInVoxels;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::HalfResolutionExponentialsApply() const
{
  if (!m_HalfResolutionExponentials || this->m_RegularizationType != 0 || !this->GetSmoothUpdateField())
  {
    return false;
  }
  const FixedImageType * fixed = this->GetFixedImage();
  // The fixed image supplies the spacing; without it the answer is false, even when the deviations
  // are already in voxels.
  if (fixed == nullptr)
  {
    return false;
  }
  const double * sd = this->GetUpdateFieldStandardDeviations();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    const double voxels = this->GetUseWorldUnits() ? sd[d] / fixed->GetSpacing()[d] : sd[d];
    // Every axis must reach the threshold, and exactly 2 voxels is enough. A deviation of 3 world
    // units on spacings 1, 1 and 2 gives 3, 3 and 1.5 voxels, so the last axis refuses. The
    // negated comparison also refuses a NaN.
    if (!(voxels >= HalfResolutionLeastSmoothing))
    {
      return false;
    }
  }
  return true;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SmoothGivenField(
  DeformationFieldType * field,
  const double *         sd)
{
  this->SmoothWithDeviations(field, sd, nullptr);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::AddUpdateAndSmoothVelocityField(
  const DeformationFieldType * update)
{
  // The output is overwritten while the update is only read. Neither the smoothing flag nor the
  // regularisation type is tested here, so the caller must decide whether this step applies.
  this->SmoothWithDeviations(this->GetOutput(), this->GetStandardDeviations(), update);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SmoothWithDeviations(
  DeformationFieldType *       field,
  const double *               sd,
  const DeformationFieldType * addend)
{
  const typename DeformationFieldType::SpacingType & spacing = field->GetSpacing();
  double                                             variances[ImageDimension];
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // The spacing is that of the field being smoothed, not of the fixed image. In world units a
    // deviation of 3 on a spacing of 1.5 becomes 2 voxels, hence a variance of 4.
    const double sdInVoxels = this->GetUseWorldUnits() ? sd[d] / spacing[d] : sd[d];
    variances[d]            = sdInVoxels * sdInVoxels;
  }
  this->SmoothFieldWithVariances(field, variances, addend);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::LimitUpdateStepLength(
  DeformationFieldType * update) const
{
  // Written as a negation so that a negative or NaN maximum also leaves the update untouched.
  if (!(m_MaximumUpdateStepLength > 0.0))
  {
    return;
  }
  const typename DeformationFieldType::SpacingType & spacing = update->GetSpacing();
  double                                             voxel   = 0.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // Mean spacing over the axes: 1, 1 and 4 give 2, so a maximum of 0.5 voxels becomes a limit of
    // 1 world unit.
    voxel += spacing[d] / ImageDimension;
  }
  const double limit   = m_MaximumUpdateStepLength * voxel;
  const double limit2  = limit * limit;
  auto *       vectors = update->GetBufferPointer();
  // Each vector on its own: the result does not depend on the split.
  ParallelizeRange(update->GetBufferedRegion().GetNumberOfPixels(),
                   [vectors, limit, limit2](SizeValueType first, SizeValueType last)
                   {
                     for (SizeValueType i = first; i < last; ++i)
                     {
                       double length2 = 0.0;
                       for (unsigned int d = 0; d < ImageDimension; ++d)
                       {
                         length2 += vectors[i][d] * vectors[i][d];
                       }
                       // Squared lengths are compared so that vectors within the limit cost no
                       // square root. Passing this test also means length2 is above zero, so the
                       // division below is defined.
                       if (length2 > limit2)
                       {
                         // One factor for all components keeps the direction. With a limit of 1,
                         // the vector (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
                         const double shrink = limit / std::sqrt(length2);
                         for (unsigned int d = 0; d < ImageDimension; ++d)
                         {
                           vectors[i][d] *= shrink;
                         }
                       }
                     }
                   });
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::InitializeIteration()
{
  // The images go to the difference function first, because the base class call then prepares that
  // function's iteration.
  this->GiveImagesToRegistrationFunction("LCCDeformableRegistrationFilterFunction");
  Superclass::InitializeIteration();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::PrintOtherStandardDeviations(
  std::ostream & os,
  Indent         indent) const
{
  this->PrintTriple(os, indent, "Similarity Criteria standard deviations: ", m_SimilarityCriteriaStandardDeviations);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::PrintSelf(std::ostream & os,
                                                                                          Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "SigmaI: " << m_SigmaI << std::endl;
  os << indent << "MaximumUpdateStepLength: " << m_MaximumUpdateStepLength << std::endl;
  os << indent << "UseWorldUnits: " << (this->GetUseWorldUnits() ? "on" : "off") << std::endl;
  os << indent << "UseMask: " << (m_UseMask ? "on" : "off") << std::endl;
  os << indent << "MaskImage: " << m_MaskImage.GetPointer() << std::endl;
  os << indent << "RegularizationType: " << this->m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << this->m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << this->m_BendingWeight << std::endl;
  os << indent << "BoundaryCheck: " << (m_BoundaryCheck ? "on" : "off") << std::endl;
  os << indent << "CentredMoments: " << (m_CentredMoments ? "on" : "off") << std::endl;
  os << indent << "IterationSquaringMargin: " << m_IterationSquaringMargin << std::endl;
  os << indent << "HalfResolutionExponentials: " << (m_HalfResolutionExponentials ? "on" : "off") << std::endl;
}
} // namespace itk

#endif
