#ifndef itkLocalCriteriaOptimizerCentredMoments_hxx
#define itkLocalCriteriaOptimizerCentredMoments_hxx

// The stages of LocalCriteriaOptimizer that centre the local moments on the local means,
// run only with m_CentredMoments.

#include "lcc/itkLocalCriteriaOptimizer.h"

#include "lcc/itkBoundaryLevels.h"
#include "lcc/itkLCCFieldHelpers.h"

#include <algorithm>

namespace itk
{
namespace LocalCriteriaOptimizerDetail
{
/** Centred variances of this fraction of their largest value or less count as flat and
 * are raised to it, so that where an image is nearly flat over the window (a background,
 * the fringe of an object) rho and the force stay finite and small: the force of the
 * centred criterion does not shrink with the contrast, and noise there would otherwise
 * fold the field (measured on the brain cases of bench/README.md: at 1e-4 and 1e-3 of
 * it the background folded, at 1e-2 not). The 7 % level of the uncentred moments would
 * flatten the low-contrast interior instead. */
constexpr double kFlatVarianceFraction = 1e-2;

/** The boundary treatment of a centred variance: raised to kFlatVarianceFraction of its
 * largest value, exact zeros included. */
template<typename TImage>
simd::MomentLevels
CentredMomentLevels(const TImage * variance)
{
  double low  = 0.0;
  double high = 0.0;
  ComputeRange(variance, low, high);
  const double floor = kFlatVarianceFraction * high;
  if (!(floor > 0.0))
  {
    // Flat everywhere: the zero normaliser makes every update zero.
    return simd::MomentLevels{ 0.0, 1.0, 0.0 };
  }
  // Kept where v * scale > 0.07, that is above the floor; replaced by the floor elsewhere.
  return simd::MomentLevels{ 0.07 / floor, 0.0, floor };
}
} // namespace LocalCriteriaOptimizerDetail

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::LocalMeans()
{
  using LocalCriteriaOptimizerDetail::Reuse;
  const ScalarImageType * const grid   = m_WarpedFixedImage.GetPointer();
  const RegionType              region = grid->GetBufferedRegion();
  Reuse<ScalarImageType>(m_FixedMean, grid, region);
  Reuse<ScalarImageType>(m_MovingMean, grid, region);
  const double * const F  = m_WarpedFixedImage->GetBufferPointer();
  const double * const M  = m_WarpedMovingImage->GetBufferPointer();
  double * const       mF = m_FixedMean->GetBufferPointer();
  double * const       mM = m_MovingMean->GetBufferPointer();
  ParallelizeRange(region.GetNumberOfPixels(),
                   [=](SizeValueType first, SizeValueType last)
                   {
                     std::copy(F + first, F + last, mF + first);
                     std::copy(M + first, M + last, mM + first);
                   });
  ScalarImageType * means[2] = { m_FixedMean, m_MovingMean };
  SmoothGivenFieldsInPlace(means, 2, m_SimilarityCriteriaStandardDeviations);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::CentreMoments(DisplacementFieldType * third,
                                                                                     simd::MomentLevels *    levels)
{
  const double * const mF = m_FixedMean->GetBufferPointer();
  const double * const mM = m_MovingMean->GetBufferPointer();
  double * const       A  = m_FixedMoment->GetBufferPointer();
  double * const       B  = m_MovingMoment->GetBufferPointer();
  double * const       C  = m_CrossMoment->GetBufferPointer();
  double * const       T1 = m_FirstTerm->GetBufferPointer()->GetDataPointer();
  double * const       T2 = m_SecondTerm->GetBufferPointer()->GetDataPointer();
  double * const       T3 = third->GetBufferPointer()->GetDataPointer();
  LocalCriteriaOptimizerDetail::ForEachGradientLine(
    m_FixedMean.GetPointer(),
    [&](const simd::GradientTermsGeometry & geometry,
        const simd::GradientTermsLine &     line,
        OffsetValueType                     v,
        SizeValueType                       count)
    {
      simd::CentredTermsOfLine(
        geometry, line, mF + v, mM + v, A + v, B + v, C + v, T1 + 3 * v, T2 + 3 * v, T3 + 3 * v, count);
    });
  if (m_BoundaryCheck)
  {
    // The covariance may be of either sign and the normaliser is bounded below by the
    // variances' floors: neither is changed.
    using LocalCriteriaOptimizerDetail::CentredMomentLevels;
    levels[0] = CentredMomentLevels(m_FixedMoment.GetPointer());
    levels[1] = CentredMomentLevels(m_MovingMoment.GetPointer());
    levels[2] = simd::MomentLevels{ 0.0, 1.0, 0.0 };
    levels[3] = simd::MomentLevels{ 0.0, 1.0, 0.0 };
  }
}
} // end namespace itk

#endif
