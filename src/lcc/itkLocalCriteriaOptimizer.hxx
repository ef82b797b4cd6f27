/*
 * Computes, for one registration iteration, a local correlation map rho and a force field from the
 * moving image warped by the displacement field and the fixed image warped by the inverse field,
 * then turns both into an update field. InitializeIteration must come first: it resets the sums,
 * runs the warps, local moments, gradient terms, smoothing and normaliser in a fixed order, and
 * resamples the mask if one is in use. ComputeUpdateField, or ComputeUpdate voxel by voxel, then
 * reads those maps and adds to the metric and RMS change through a global data struct merged under
 * a lock. Buffers are reused heavily: the caller can lend its fields, one buffer may hold several
 * quantities in turn, and so the order of the passes is part of their correctness.
 */
#ifndef itkLocalCriteriaOptimizer_hxx
#define itkLocalCriteriaOptimizer_hxx

#include "lcc/itkLocalCriteriaOptimizer.h"

#include "simd/itkLCCWarpKernels.h"
#include "field/itkDisplacementFieldSquaring.h"
#include "itkImageScanlineIterator.h"
#include "lcc/itkLCCFieldHelpers.hxx"
#include "lcc/itkLCCOptimizerBuffers.h"
#include "field/itkTrilinearSampler.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace itk
{
// Sets the defaults. The metric and RMS change start at the largest double, so a value read before
// any voxel has been counted cannot pass for a converged one.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::LocalCriteriaOptimizer()
  : m_SigmaI(0.15f)
  , m_UseMask(false)
  , m_BoundaryCheck(true)
  , m_OverwriteDisplacementFields(false)
  , m_CentredMoments(false)
  , m_Metric(NumericTraits<double>::max())
  , m_SumOfSquaredCriterion(0.0)
  , m_NumberOfPixelsProcessed(0)
  , m_RMSChange(NumericTraits<double>::max())
  , m_SumOfSquaredChange(0.0)
  , m_TimeStep(1.0)
{
  // A radius of zero is enough because ComputeUpdate uses only the index of the neighbourhood;
  // everything that depends on neighbouring voxels is already in the force and rho maps.
  RadiusType radius;
  radius.Fill(0);
  this->SetRadius(radius);

  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_SimilarityCriteriaStandardDeviations[d] = 10.0;
  }
  m_FixedImageOrigin.Fill(0.0);
  m_FixedImageSpacing.Fill(1.0);
  m_FixedImageDirection.SetIdentity();

  m_MovingImageInterpolator = InterpolatorType::New();
  m_FixedImageInterpolator  = InterpolatorType::New();
  // WarpAndMoments does the warping itself; FusedPassesApply reads the coordinate and direction
  // tolerances of this filter, so changing them changes which fields are accepted.
  m_MovingImageWarper       = WarperType::New();
  m_MovingImageWarper->SetInterpolator(m_MovingImageInterpolator);
  // The same value that WarpAndMoments gives to points falling outside an image.
  m_MovingImageWarper->SetEdgePaddingValue(0.0);
  m_FixedImageWarper = WarperType::New();
  m_FixedImageWarper->SetInterpolator(m_MovingImageInterpolator);
  m_FixedImageWarper->SetEdgePaddingValue(0.0);
}

// Images and buffers are printed as pointers, so one that has been dropped or not yet allocated
// shows as null. The standard deviations are printed by fixed indices 0 to 2, which assumes three
// dimensions.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Printself" << std::endl;
  os << indent << "SimilarityCriteriaStandardDeviations: [" << m_SimilarityCriteriaStandardDeviations[0] << ", "
     << m_SimilarityCriteriaStandardDeviations[1] << ", " << m_SimilarityCriteriaStandardDeviations[2] << "]"
     << std::endl;
  os << indent << "SigmaI: " << m_SigmaI << std::endl;
  os << indent << "MaskImage: " << m_MaskImage.GetPointer() << std::endl;
  os << indent << "InverseDeformationField: " << m_InverseDeformationField.GetPointer() << std::endl;
  os << indent << "UseMask: " << (m_UseMask ? "on" : "off") << std::endl;
  os << indent << "BoundaryCheck: " << (m_BoundaryCheck ? "on" : "off") << std::endl;
  os << indent << "CentredMoments: " << (m_CentredMoments ? "on" : "off") << std::endl;
  os << indent << "MovingImageWarper: " << m_MovingImageWarper.GetPointer() << std::endl;
  os << indent << "FixedImageWarper: " << m_FixedImageWarper.GetPointer() << std::endl;
  os << indent << "LocalCorrelationImage: " << m_LocalCorrelationImage.GetPointer() << std::endl;
  os << indent << "ForceField: " << m_ForceField.GetPointer() << std::endl;
  os << indent << "FixedImageOrigin: " << m_FixedImageOrigin << std::endl;
  os << indent << "FixedImageSpacing: " << m_FixedImageSpacing << std::endl;
  os << indent << "FixedImageDirection: " << m_FixedImageDirection << std::endl;
  os << indent << "MovingImageInterpolator: " << m_MovingImageInterpolator.GetPointer() << std::endl;
  os << indent << "Metric: " << m_Metric << std::endl;
  os << indent << "SumOfSquaredCriterion: " << m_SumOfSquaredCriterion << std::endl;
  os << indent << "NumberOfPixelsProcessed: " << m_NumberOfPixelsProcessed << std::endl;
  os << indent << "RMSChange: " << m_RMSChange << std::endl;
  os << indent << "SumOfSquaredChange: " << m_SumOfSquaredChange << std::endl;
  os << indent << "TimeStep: " << m_TimeStep << std::endl;
  os << indent << "MaskOnFixedGrid: " << m_MaskOnFixedGrid.GetPointer() << std::endl;
  os << indent << "FixedImageInterpolator: " << m_FixedImageInterpolator.GetPointer() << std::endl;
  os << indent << "WarpedFixedImage: " << m_WarpedFixedImage.GetPointer() << std::endl;
  os << indent << "WarpedMovingImage: " << m_WarpedMovingImage.GetPointer() << std::endl;
  os << indent << "FixedMoment: " << m_FixedMoment.GetPointer() << std::endl;
  os << indent << "MovingMoment: " << m_MovingMoment.GetPointer() << std::endl;
  os << indent << "CrossMoment: " << m_CrossMoment.GetPointer() << std::endl;
  os << indent << "Normaliser: " << m_Normaliser.GetPointer() << std::endl;
  os << indent << "FirstTerm: " << m_FirstTerm.GetPointer() << std::endl;
  os << indent << "SecondTerm: " << m_SecondTerm.GetPointer() << std::endl;
  os << indent << "ThirdTerm: " << m_ThirdTerm.GetPointer() << std::endl;
  os << indent << "SharedScratchField: " << m_SharedScratchField.GetPointer() << std::endl;
  os << indent << "SharedUpdateField: " << m_SharedUpdateField.GetPointer() << std::endl;
  os << indent << "OverwriteDisplacementFields: " << (m_OverwriteDisplacementFields ? "on" : "off") << std::endl;
  os << indent << "FixedMean: " << m_FixedMean.GetPointer() << std::endl;
  os << indent << "MovingMean: " << m_MovingMean.GetPointer() << std::endl;
}

// Starts an iteration: clears the results of the last one, copies the fixed image's geometry, then
// forms rho, the force and, if wanted, the mask map. Throws when an image or the moving
// interpolator is missing, before any state has changed.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::InitializeIteration()
{
  if (!this->GetMovingImage() || !this->GetFixedImage() || !m_MovingImageInterpolator)
  {
    itkExceptionMacro(<< "MovingImage, FixedImage and/or Interpolator not set");
  }

  // These values stay if no voxel is kept in the iteration, since ReleaseGlobalDataPointer only
  // replaces them once its count is above zero.
  m_Metric                  = NumericTraits<double>::max();
  m_RMSChange               = NumericTraits<double>::max();
  m_SumOfSquaredCriterion   = 0.0;
  m_NumberOfPixelsProcessed = 0;
  m_SumOfSquaredChange      = 0.0;
  // The maps of the previous iteration go first, so that they never coexist with the new ones.
  m_LocalCorrelationImage = nullptr;
  m_ForceField            = nullptr;
  // Must be cleared even when the mask is off: a null map is what tells the update passes to work
  // without a mask, so a stale one would still be applied.
  m_MaskOnFixedGrid       = nullptr;

  const FixedImageType * fixedImage = this->GetFixedImage();
  m_FixedImageOrigin                = fixedImage->GetOrigin();
  m_FixedImageSpacing               = fixedImage->GetSpacing();
  m_FixedImageDirection             = fixedImage->GetDirection();

  this->EvaluateHighOrderTerms();

  // Comes after the high order terms because the mask is resampled on the grid of the force field,
  // which is formed there.
  if (m_UseMask && m_MaskImage)
  {
    this->ComputeMaskOnFixedGrid();
  }
}

// Tells whether the fused passes can index both fields and the output grid with one and the same
// voxel offset. This needs both images and both fields to be present, pixels in memory, fields
// buffered over their whole region, and a geometry equal to the fixed image's within tolerance.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::FusedPassesApply()
{
  const FixedImageType *        fixed   = this->GetFixedImage();
  const MovingImageType *       moving  = this->GetMovingImage();
  const DisplacementFieldType * forward = this->GetDisplacementField();
  const DisplacementFieldType * inverse = m_InverseDeformationField.GetPointer();
  if (!fixed || !moving || !forward || !inverse || !m_FixedImageInterpolator)
  {
    return false;
  }
  // An empty image has no voxel to interpolate from and no valid bounds, so it is turned away
  // before its spacing and geometry are used.
  if (fixed->GetBufferedRegion().GetNumberOfPixels() == 0 || moving->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return false;
  }
  // The warp filter's own test of a field on the output grid, with its tolerances.
  const double coordinateTolerance = m_MovingImageWarper->GetCoordinateTolerance() * fixed->GetSpacing()[0];
  // Unlike the coordinate tolerance, this is not scaled by the spacing, as direction cosines have
  // no length unit. A coordinate tolerance of 1e-6 with a first spacing of 2.0 gives 2e-6 for
  // origins and spacings.
  const double directionTolerance  = m_MovingImageWarper->GetDirectionTolerance();
  for (const DisplacementFieldType * field : { forward, inverse })
  {
    const RegionType & whole = field->GetLargestPossibleRegion();
    // Comparing both regions with the forward field's makes the two fields the same size and start
    // index, so the offset of a voxel in one is its offset in the other.
    if (field->GetBufferedRegion() != whole || field->GetRequestedRegion() != whole ||
        whole != forward->GetLargestPossibleRegion())
    {
      return false;
    }
    // Only the geometry is compared with the fixed image, not the region: the output grid is the
    // region of the fields, and the fixed image may be buffered over a different one.
    if (!fixed->GetOrigin().GetVnlVector().is_equal(field->GetOrigin().GetVnlVector(), coordinateTolerance) ||
        !fixed->GetSpacing().GetVnlVector().is_equal(field->GetSpacing().GetVnlVector(), coordinateTolerance) ||
        !fixed->GetDirection().GetVnlMatrix().as_ref().is_equal(field->GetDirection().GetVnlMatrix().as_ref(),
                                                                directionTolerance))
    {
      return false;
    }
  }
  return true;
}

// Guards the fused passes. They do no bounds or geometry checks of their own on the fields, so a
// field that does not fit is refused with an exception here.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::EvaluateHighOrderTerms()
{
  if (!this->FusedPassesApply())
  {
    itkExceptionMacro(<< "The displacement fields must be buffered over their whole grid, which must be the fixed "
                         "image's grid");
  }
  this->EvaluateHighOrderTermsFused();
}

// Runs the passes of one iteration. Each pass may overwrite what an earlier one has read for the
// last time, so a step cannot be moved without checking which buffers share memory in
// PrepareBuffers.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::EvaluateHighOrderTermsFused()
{
  // The passes step through vector buffers by three doubles per voxel, split a vector field into
  // three scalar planes and name sizes 0 to 2 directly.
  static_assert(ImageDimension == 3, "the fused passes are written for three dimensions");
  const RegionType region = this->GetDisplacementField()->GetLargestPossibleRegion();

  // 0. The buffers of the iteration, lent by the caller where it can.
  DisplacementFieldType * third = nullptr;
  const bool              lent  = this->PrepareBuffers(region, third);

  // 1. Both warps and the products of the local moments, the local means (read from the
  // warped images before they are squared in place), and the gradient terms.
  this->WarpAndMoments(region);
  // Runs before the gradient terms and the squaring because it needs the warped intensities
  // themselves; after MomentsFromWarpedImages their buffers hold squares or are handed to the
  // normaliser.
  if (m_CentredMoments)
  {
    this->LocalMeans();
  }
  // With lent buffers this overwrites both displacement fields and the first products of the warp,
  // so both warps must be finished.
  this->GradientTerms(third);
  this->MomentsFromWarpedImages(region, lent);

  // 2. The local moments smoothed, and their boundary treatment, applied where they are read.
  const double * const sd         = m_SimilarityCriteriaStandardDeviations;
  // Collected only now, because MomentsFromWarpedImages may have pointed the fixed and moving
  // moments at other images. Taken earlier, two of these would be the update field's planes, which
  // now hold gradient terms.
  ScalarImageType *    moments[3] = { m_FixedMoment, m_MovingMoment, m_CrossMoment };
  SmoothGivenFieldsInPlace(moments, 3, sd);
  using LocalCriteriaOptimizerDetail::MomentLevelsOf;
  simd::MomentLevels         levels[4] = {};
  // Null switches the boundary treatment off in the kernels. Otherwise it points at the whole
  // array, so entries filled in later steps are seen through the same pointer.
  const simd::MomentLevels * treatment = m_BoundaryCheck ? levels : nullptr;
  if (m_BoundaryCheck && !m_CentredMoments)
  {
    // Taken after the smoothing, since the levels have to describe the values that the normaliser
    // and the force will read. The order is fixed moment, moving moment, cross moment, normaliser.
    levels[0] = MomentLevelsOf(m_FixedMoment.GetPointer());
    levels[1] = MomentLevelsOf(m_MovingMoment.GetPointer());
    levels[2] = MomentLevelsOf(m_CrossMoment.GetPointer());
  }

  // 3. The gradient terms smoothed together.
  DisplacementFieldType * terms[3] = { m_FirstTerm, m_SecondTerm, third };
  // Smoothed with the same standard deviations as the moments, so that numerators and denominators
  // of the force refer to the same local window.
  SmoothGivenFieldsInPlace(terms, 3, sd);
  if (m_CentredMoments)
  {
    // Needs the smoothed moments and the smoothed gradient terms together, and has to finish
    // before the normaliser reads the moments. It is given the levels array because the block
    // above leaves it unfilled in this mode.
    this->CentreMoments(third, levels);
  }

  // 4. The normaliser, and its own boundary treatment.
  this->Normaliser(treatment);
  if (m_BoundaryCheck && !m_CentredMoments)
  {
    // Can only be taken once the normaliser has been written, which is why it is not filled with
    // the other three. Force receives it through the treatment pointer.
    levels[3] = MomentLevelsOf(m_Normaliser.GetPointer());
  }

  // 5. rho and the force.
  this->Force(treatment, third);
  m_LocalCorrelationImage = m_CrossMoment;
  // Force has written its result over the first self term, and rho over the cross moment, so the
  // two maps are second references to those buffers and cost no further memory.
  m_ForceField            = m_FirstTerm;
  this->DropIterationViews(lent);
}

// Decides where each quantity of the iteration lives and returns whether all buffers were lent.
// There are three cases: everything lent by the caller, only the two displacement fields given up,
// or buffers of this object's own, with the scratch field used for the third vector term when
// there is one. On return, third points to the buffer of the cross gradient term.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::PrepareBuffers(const RegionType &       region,
                                                                                      DisplacementFieldType *& third)
{
  using LocalCriteriaOptimizerDetail::Reuse;
  const FixedImageType * fixed = this->GetFixedImage();

  // The maps of a previous call give their buffers back, unless someone else holds them.
  m_LocalCorrelationImage = nullptr;
  // Dropped before the buffers are requested again, as this second reference to the first vector
  // term would make it look as if it were still in use.
  m_ForceField            = nullptr;
  using LocalCriteriaOptimizerDetail::ViewOnGrid;
  DisplacementFieldType * const forward = this->GetDisplacementField();
  DisplacementFieldType * const inverse = m_InverseDeformationField.GetPointer();
  DisplacementFieldType * const scratch = m_SharedScratchField.GetPointer();
  DisplacementFieldType * const update  = m_SharedUpdateField.GetPointer();
  // Both self terms are written over the fields, so the fields must not share one pixel container;
  // if they did, the second term would destroy the first. In that case the iteration quietly falls
  // back to its own buffers.
  const bool overwrite = m_OverwriteDisplacementFields && forward->GetPixelContainer() != inverse->GetPixelContainer();
  // With every buffer lent, only the normaliser is this optimizer's own: the warped images
  // and the cross moment in the three planes of the scratch field (idle from the
  // exponentials to the velocity field's smoothing, after rho's last read), the first two
  // squared in place into the fixed and moving moments once the gradient terms are formed
  // (the warp's own products go to the update field, overwritten next); the self terms in
  // the exponentials' buffers, the cross term in the update field's (idle until the update
  // is formed from the force and rho).
  const bool lent =
    overwrite && scratch && update && update->GetBufferPointer() && update->GetBufferedRegion() == region;
  if (lent)
  {
    // The scratch field is put on the grid here, while the update field must already have the
    // right region, which the test above has established.
    LocalCriteriaOptimizerDetail::AllocateOnGrid(scratch, fixed, region);
    double * const      planes = scratch->GetBufferPointer()->GetDataPointer();
    double * const      dump   = update->GetBufferPointer()->GetDataPointer();
    const SizeValueType n      = region.GetNumberOfPixels();
    // A vector field of n voxels holds 3n doubles, used here as three scalar images one after
    // another. For a 4x4x4 grid n is 64, so the warped fixed image takes doubles 0 to 63, the
    // warped moving image 64 to 127 and the cross moment 128 to 191.
    m_WarpedFixedImage         = ViewOnGrid<ScalarImageType>(planes, fixed, region);
    m_WarpedMovingImage        = ViewOnGrid<ScalarImageType>(planes + n, fixed, region);
    m_CrossMoment              = ViewOnGrid<ScalarImageType>(planes + 2 * n, fixed, region);
    // These views lie over the same memory as the third term set below. The warp's squares are
    // thus lost when GradientTerms runs, and MomentsFromWarpedImages forms them again in the
    // scratch planes.
    m_FixedMoment              = ViewOnGrid<ScalarImageType>(dump, fixed, region);
    m_MovingMoment             = ViewOnGrid<ScalarImageType>(dump + n, fixed, region);
    Reuse<ScalarImageType>(m_Normaliser, fixed, region);
    // A member holds this view, not just the raw pointer, so that the shared buffer stays
    // referenced until DropIterationViews.
    m_ThirdTerm = LocalCriteriaOptimizerDetail::ShareOnGrid(update, fixed, region);
    third       = m_ThirdTerm.GetPointer();
  }
  else
  {
    // No normaliser is requested in this branch: it takes over the warped fixed image's buffer
    // later, in MomentsFromWarpedImages.
    Reuse<ScalarImageType>(m_WarpedFixedImage, fixed, region);
    Reuse<ScalarImageType>(m_WarpedMovingImage, fixed, region);
    Reuse<ScalarImageType>(m_FixedMoment, fixed, region);
    Reuse<ScalarImageType>(m_MovingMoment, fixed, region);
    Reuse<ScalarImageType>(m_CrossMoment, fixed, region);
    // The third vector buffer: the shared scratch field when one is given (allocated on
    // the grid if it is not already), else one of this optimizer's own.
    third = scratch;
    if (third)
    {
      // Frees a third term that an earlier iteration without a scratch field may have left behind.
      m_ThirdTerm = nullptr;
      LocalCriteriaOptimizerDetail::AllocateOnGrid(third, fixed, region);
    }
    else
    {
      Reuse<DisplacementFieldType>(m_ThirdTerm, fixed, region);
      third = m_ThirdTerm.GetPointer();
    }
  }
  // The self terms in the buffers of exp(v) and exp(-v) when the caller gives them up (the
  // warps are their last readers), else in buffers of this optimizer's own.
  if (overwrite)
  {
    using LocalCriteriaOptimizerDetail::ShareOnGrid;
    // From here on the two fields and the two self terms are the same memory. The warps still read
    // them as displacements; GradientTerms is the first to write to them, after which the caller's
    // fields no longer hold displacements.
    m_FirstTerm  = ShareOnGrid(forward, fixed, region);
    m_SecondTerm = ShareOnGrid(inverse, fixed, region);
  }
  else
  {
    Reuse<DisplacementFieldType>(m_FirstTerm, fixed, region);
    Reuse<DisplacementFieldType>(m_SecondTerm, fixed, region);
  }

  // The caller has to pass this flag on to MomentsFromWarpedImages and DropIterationViews, which
  // undo the aliasing differently in the two cases.
  return lent;
}

// Gives the buffers of the warped images their second use, once the gradient terms have been
// formed. When lent, they become the fixed and moving moments, squared in place; otherwise the
// moments from the warp are still intact and one buffer becomes the normaliser.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::MomentsFromWarpedImages(
  const RegionType & region,
  bool               lent)
{
  if (lent)
  {
    // Moves the moments from the update field, which now holds the cross gradient term, to the
    // scratch planes. The warped image members then refer to the same images, so their values must
    // not be read as intensities after this.
    m_FixedMoment    = m_WarpedFixedImage;
    m_MovingMoment   = m_WarpedMovingImage;
    double * const A = m_FixedMoment->GetBufferPointer();
    double * const B = m_MovingMoment->GetBufferPointer();
    // Each voxel depends on itself alone, so squaring in place gives the same result however the
    // range is split: a pair (3, -2) becomes (9, 4), just what the warp had stored.
    ParallelizeRange(region.GetNumberOfPixels(),
                     [=](SizeValueType first, SizeValueType last)
                     { simd::SquaresOfVoxels(A + first, B + first, last - first); });
  }
  else
  {
    // D goes into the warped fixed image's buffer, which nothing reads any more.
    m_Normaliser = m_WarpedFixedImage;
  }
}

// Ends the aliases that are valid only within an iteration. The rho and force maps remain for the
// update.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::DropIterationViews(bool lent)
{
  if (lent)
  {
    // The views of the scratch field, rho aside, and of the update field, about to be
    // written over.
    m_WarpedFixedImage  = nullptr;
    m_WarpedMovingImage = nullptr;
    m_FixedMoment       = nullptr;
    m_MovingMoment      = nullptr;
    m_ThirdTerm         = nullptr;
  }
  else
  {
    // Here the normaliser is a second name for the warped fixed image's buffer. Dropping it leaves
    // that member as its one holder here, so that PrepareBuffers can use the buffer again.
    m_Normaliser = nullptr;
  }
}

// To be called once the update has been formed and before the lent fields are used for something
// else. It drops the force map, so ComputeUpdate and ComputeUpdateField throw until the next
// InitializeIteration. Does nothing when overwriting is off, as the maps then do not lie in the
// displacement fields.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ReleaseBorrowedBuffers()
{
  // The views keep the lent containers alive: dropped before the lenders form new ones.
  if (m_OverwriteDisplacementFields)
  {
    m_ForceField = nullptr;
    m_FirstTerm  = nullptr;
    m_SecondTerm = nullptr;
    // rho, when it lies in the scratch field, which the next smoothing overwrites.
    if (m_CrossMoment && !m_CrossMoment->GetPixelContainer()->GetContainerManageMemory())
    {
      // A container that does not manage its memory marks a view into a lent plane. A cross moment
      // with a buffer of its own is kept, and rho remains readable.
      m_LocalCorrelationImage = nullptr;
      m_CrossMoment           = nullptr;
    }
  }
}

// Forms the products of image and gradient line by line: the two self terms from each warped image
// alone, and the cross term from both. It reads the warped intensities, so it must run before they
// are squared, and it may write over the displacement fields, so it must run after the warps.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GradientTerms(DisplacementFieldType * third)
{
  // The gradients of both warped images as the single-precision gradient filter gives them
  // (central differences, border voxels repeated, rotated to physical axes), widened.
  const double * const F  = m_WarpedFixedImage->GetBufferPointer();
  const double * const M  = m_WarpedMovingImage->GetBufferPointer();
  double * const       T1 = m_FirstTerm->GetBufferPointer()->GetDataPointer();
  double * const       T2 = m_SecondTerm->GetBufferPointer()->GetDataPointer();
  double * const       T3 = third->GetBufferPointer()->GetDataPointer();
  // The helper supplies the buffer offset v of the first voxel of a line. Scalars are read at v
  // and vectors at 3v, as the components are interleaved: a line starting at voxel 64 writes from
  // double 192 on.
  LocalCriteriaOptimizerDetail::ForEachGradientLine(
    m_WarpedFixedImage.GetPointer(),
    [&](const simd::GradientTermsGeometry & geometry,
        const simd::GradientTermsLine &     line,
        OffsetValueType                     v,
        SizeValueType                       count)
    { simd::GradientTermsOfLine(geometry, line, F + v, M + v, T1 + 3 * v, T2 + 3 * v, T3 + 3 * v, count); });
}

// Forms the denominator D from the smoothed fixed and moving moments, with their boundary
// treatment if levels is not null. D must not share memory with either moment, since Force reads
// all three again.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::Normaliser(const simd::MomentLevels * levels)
{
  const double * const A = m_FixedMoment->GetBufferPointer();
  const double * const B = m_MovingMoment->GetBufferPointer();
  double * const       D = m_Normaliser->GetBufferPointer();
  // The kernel gets pointers shifted to its own part, and each part writes a separate stretch of
  // D, so no locking is needed.
  ParallelizeRange(m_Normaliser->GetBufferedRegion().GetNumberOfPixels(),
                   [=](SizeValueType first, SizeValueType last)
                   { simd::NormaliserOfVoxels(A + first, B + first, D + first, last - first, levels); });
}

// The last pass over the moments and gradient terms. Its inputs must be smoothed, and levels, when
// not null, must have all four entries filled. Rho and the force are written over two of the
// inputs, so it can run only once per iteration.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::Force(const simd::MomentLevels *    levels,
                                                                             const DisplacementFieldType * third)
{
  // rho = C / D into C's buffer, and the force G(cross) / D + (the self terms G(F grad F) / A
  // - G(M grad M) / B) into the first vector buffer.
  const double * const A  = m_FixedMoment->GetBufferPointer();
  const double * const B  = m_MovingMoment->GetBufferPointer();
  double * const       C  = m_CrossMoment->GetBufferPointer();
  const double * const D  = m_Normaliser->GetBufferPointer();
  double * const       T1 = m_FirstTerm->GetBufferPointer()->GetDataPointer();
  const double * const T2 = m_SecondTerm->GetBufferPointer()->GetDataPointer();
  const double * const T3 = third->GetBufferPointer()->GetDataPointer();
  // One call of the kernel handles both results for a voxel. They cannot be split into two passes
  // as they stand, because writing rho destroys the cross moment and writing the force destroys
  // the first self term.
  ParallelizeRange(m_CrossMoment->GetBufferedRegion().GetNumberOfPixels(),
                   [=](SizeValueType first, SizeValueType last)
                   {
                     simd::ForceOfVoxels(A + first,
                                         B + first,
                                         C + first,
                                         D + first,
                                         T1 + 3 * first,
                                         T2 + 3 * first,
                                         T3 + 3 * first,
                                         last - first,
                                         levels);
                   });
}

// Warps both images and forms their products in one pass over the output grid, so the fields are
// read only once. The moving image follows the displacement field and the fixed image the inverse
// field. The fields must have passed FusedPassesApply, as they are read by the offset of the
// output voxel without a check.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::WarpAndMoments(const RegionType & region)
{
  using VectorType = PixelType;
  // Both warps as the warp filter computes them (the point of the output index plus the
  // field, tested against the interpolator's buffer, then its linear interpolation, edge
  // padding 0), and the three products of the local moments.
  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  double * const          F      = m_WarpedFixedImage->GetBufferPointer();
  double * const          M      = m_WarpedMovingImage->GetBufferPointer();
  double * const          A      = m_FixedMoment->GetBufferPointer();
  double * const          Bm     = m_MovingMoment->GetBufferPointer();
  double * const          C      = m_CrossMoment->GetBufferPointer();
  // Must come before the geometries and samplers are built: setting the input image is what gives
  // an interpolator its index bounds.
  m_MovingImageInterpolator->SetInputImage(moving);
  m_FixedImageInterpolator->SetInputImage(fixed);
  using SamplerType = TrilinearSampler<InterpolatorType>;
  const SamplerType        movingSampler(m_MovingImageInterpolator.GetPointer());
  const SamplerType        fixedSampler(m_FixedImageInterpolator.GetPointer());
  const VectorType * const u = this->GetDisplacementField()->GetBufferPointer();
  const VectorType * const w = m_InverseDeformationField->GetBufferPointer();
  // The output grid of the warps: the fixed image's geometry over the fields' region.
  const ScalarImageType * const grid = m_WarpedFixedImage.GetPointer();
  // The images' own index and point transforms and the interpolators' bounds, held in
  // locals of the loop (the same operations in the same order) so that the stores of the
  // loop do not make them reload.
  using Matrices        = DisplacementFieldSquaringDetail::ImageMatrices<ImageDimension>;
  using WarpGeometry    = simd::WarpGeometry;
  // Gathers what the loop needs to know about one image into plain numbers. toIndex selects the
  // matrix: point to index for the images that are sampled, index to point for the output grid.
  const auto geometryOf = [](const ScalarImageType * image, const InterpolatorType * interpolator, bool toIndex)
  {
    WarpGeometry g;
    const auto & matrix = toIndex ? Matrices::PointToIndex(image) : Matrices::IndexToPoint(image);
    const auto & size   = image->GetBufferedRegion().GetSize();
    g.buffer            = image->GetBufferPointer();
    for (unsigned int r = 0; r < ImageDimension; ++r)
    {
      g.origin[r] = image->GetOrigin()[r];
      // The bounds in continuous index space, half a voxel beyond the outer voxel centres. For ten
      // voxels starting at index 0 they are -0.5 and 9.5.
      g.low[r]    = interpolator->GetStartContinuousIndex()[r];
      g.high[r]   = interpolator->GetEndContinuousIndex()[r];
      g.first[r]  = static_cast<double>(interpolator->GetStartIndex()[r]);
      g.last[r]   = static_cast<double>(interpolator->GetEndIndex()[r]);
      // The distance in voxels between neighbours along each axis. A buffer of 10x20x30 gives 1,
      // 10 and 200.
      g.stride[r] = r == 0 ? 1.0 : g.stride[r - 1] * static_cast<double>(size[r - 1]);
      for (unsigned int c = 0; c < ImageDimension; ++c)
      {
        g.matrix[r][c] = matrix[r][c];
      }
    }
    return g;
  };
  const WarpGeometry movingGeometry = geometryOf(moving, m_MovingImageInterpolator, true);
  const WarpGeometry fixedGeometry  = geometryOf(fixed, m_FixedImageInterpolator, true);
  // Only the grid's origin and index-to-point matrix are read (the output voxel's point).
  const WarpGeometry gridGeometry = geometryOf(grid, m_FixedImageInterpolator, false);
  // The line kernel holds offsets in 32 bits, and its lanes off the trilinear branch read
  // the first voxel's neighbours, which must exist.
  const auto fitsLanes = [](const ScalarImageType * image)
  {
    // The limit is strict: 1024x1024x1024 is exactly 2^30 voxels and is refused. An image one
    // voxel thick along some axis has no neighbour there, so it is refused too.
    const auto & size = image->GetBufferedRegion().GetSize();
    return image->GetBufferedRegion().GetNumberOfPixels() < (SizeValueType{ 1 } << 30) && size[0] > 1 && size[1] > 1 &&
           size[2] > 1;
  };
  // Both images must fit, as the kernel samples them together. If one does not, the voxel loop
  // below handles whole lines and the result is still complete.
  const bool lines = fitsLanes(moving) && fitsLanes(fixed);
  // Captures by value, so each work unit reads copies of the pointers, geometries and samplers.
  // The pieces do not overlap, and a voxel writes only to its own offset in the five outputs.
  ParallelizeRegion(region,
                    [=](const RegionType & piece)
                    {
                      using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
                      const WarpGeometry mg     = movingGeometry;
                      const WarpGeometry fg     = fixedGeometry;
                      const WarpGeometry gg     = gridGeometry;
                      // Samples one image at a physical point: subtracts the origin, applies the
                      // point-to-index matrix, tests the bounds and interpolates.
                      const auto sample = [](const WarpGeometry & g, const SamplerType & sampler, const double * p)
                      {
                        double cvector[ImageDimension];
                        for (unsigned int k = 0; k < ImageDimension; ++k)
                        {
                          cvector[k] = p[k] - g.origin[k];
                        }
                        ContinuousIndexType c;
                        for (unsigned int r = 0; r < ImageDimension; ++r)
                        {
                          double sum = 0.0;
                          for (unsigned int k = 0; k < ImageDimension; ++k)
                          {
                            sum += g.matrix[r][k] * cvector[k];
                          }
                          c[r] = sum;
                        }
                        for (unsigned int j = 0; j < ImageDimension; ++j)
                        {
                          // The lower bound is inside and the upper one outside: with bounds -0.5
                          // and 9.5, -0.5 is sampled and 9.5 gives 0. Written as a negated test so
                          // that a NaN coordinate, which fails every comparison, also returns 0
                          // and never reaches the sampler.
                          if (!(c[j] >= g.low[j] && c[j] < g.high[j]))
                          {
                            return 0.0;
                          }
                        }
                        return static_cast<double>(sampler.Evaluate(c));
                      };
                      for (ImageScanlineConstIterator<ScalarImageType> it(grid, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        const IndexType       lineStart = it.GetIndex();
                        // The offset is relative to the buffer start, so a region whose index does
                        // not begin at zero is handled as well. The two fields share this region
                        // and hence this offset.
                        const OffsetValueType first     = grid->ComputeOffset(lineStart);
                        const SizeValueType   count     = piece.GetSize(0);
                        SizeValueType         x         = 0;
                        if (lines)
                        {
                          const double lineIndex[ImageDimension] = { static_cast<double>(lineStart[0]),
                                                                     static_cast<double>(lineStart[1]),
                                                                     static_cast<double>(lineStart[2]) };
                          // Returns how many voxels of the line it has done; the loop below
                          // carries on from there. If it does 16 of 19, voxels 16 to 18 remain.
                          x                                      = simd::WarpLine(gg,
                                             mg,
                                             fg,
                                             lineIndex,
                                             u[first].GetDataPointer(),
                                             w[first].GetDataPointer(),
                                             M + first,
                                             F + first,
                                             A + first,
                                             Bm + first,
                                             C + first,
                                             count);
                        }
                        // The voxels the line kernel leaves, as it computes them.
                        for (; x < count; ++x)
                        {
                          IndexType index = lineStart;
                          index[0] += static_cast<IndexValueType>(x);
                          const OffsetValueType v = first + static_cast<OffsetValueType>(x);
                          double                pm[ImageDimension];
                          double                pf[ImageDimension];
                          for (unsigned int i = 0; i < ImageDimension; ++i)
                          {
                            // The physical point of the output voxel. With origin 10, spacing 2
                            // and no rotation, index 5 gives 20; a displacement of 0.5 then
                            // samples at 20.5. Displacements are thus in physical units, not
                            // voxels.
                            double point = gg.origin[i];
                            for (unsigned int j = 0; j < ImageDimension; ++j)
                            {
                              point += gg.matrix[i][j] * static_cast<double>(index[j]);
                            }
                            pm[i] = point + u[v][i];
                            pf[i] = point + w[v][i];
                          }
                          const double mv = sample(mg, movingSampler, pm);
                          const double fv = sample(fg, fixedSampler, pf);
                          // The intensities are kept next to their products because the local
                          // means and the gradient terms still need them. A point outside its
                          // image contributes 0 to its own square and to the cross product.
                          M[v]            = mv;
                          F[v]            = fv;
                          A[v]            = fv * fv;
                          Bm[v]           = mv * mv;
                          C[v]            = fv * mv;
                        }
                      }
                    });

  // The interpolators would otherwise keep the images of this level alive.
  m_MovingImageInterpolator->SetInputImage(nullptr);
  m_FixedImageInterpolator->SetInputImage(nullptr);
}

// Frees the working buffers but leaves the rho and force maps, so an update can still be computed
// afterwards. The next iteration requests the buffers again.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ReleaseScratchBuffers()
{
  for (ScalarImagePointer * buffer : { &m_WarpedFixedImage, &m_WarpedMovingImage, &m_FixedMoment, &m_MovingMoment })
  {
    *buffer = nullptr;
  }
  m_Normaliser        = nullptr;
  m_SecondTerm        = nullptr;
  m_ThirdTerm         = nullptr;
  // Without this field PrepareBuffers cannot take the fully lent path, so it has to be set again
  // before an iteration that should use it.
  m_SharedUpdateField = nullptr;
  m_FixedMean         = nullptr;
  m_MovingMean        = nullptr;
  // Those two may be the maps of the iteration, which keep them alive.
  m_CrossMoment = nullptr;
  m_FirstTerm   = nullptr;
}

// Hands the work to the shared field helper and returns its result; no member is read or changed.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeGradient(
  const ScalarImageType * image) const -> DisplacementFieldTypePointer
{
  return LocalCriteriaOptimizerDetail::GradientAsField<GradientImageType, DisplacementFieldType>(image);
}

// Resamples the mask onto the grid of the force field, which must therefore exist. This lets the
// update passes read the mask by the same voxel offset as the force and rho.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeMaskOnFixedGrid()
{
  const MaskImageType * const mask       = m_MaskImage.GetPointer();
  const RegionType            maskRegion = mask->GetBufferedRegion();
  // Without this test an empty mask would be sampled with no voxel behind it. Failing loudly also
  // keeps a mask that was never loaded from silently excluding voxels.
  if (maskRegion.GetNumberOfPixels() == 0)
  {
    itkExceptionMacro(<< "The mask image has no pixels in memory");
  }

  m_MaskOnFixedGrid = LocalCriteriaOptimizerDetail::MaskOnGrid<MaskMapType>(mask, m_ForceField.GetPointer());
}

// Computes the update of a single voxel by calling the same kernel as ComputeUpdateField with a
// count of one, so the two routes follow the same rule. Results go to globalData when it is given;
// the members are not touched until that struct is released.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeUpdate(
  const NeighborhoodType & neighborhood,
  void *                   globalData,
  const FloatOffsetType &  itkNotUsed(offset)) -> PixelType
{
  PixelType update;
  update.Fill(0.0);
  // Also reached after ReleaseBorrowedBuffers has dropped the maps, not only before the first
  // iteration.
  if (!m_ForceField || !m_LocalCorrelationImage)
  {
    itkExceptionMacro(<< "ComputeUpdate called before InitializeIteration");
  }

  // The force, the LCC map and the mask map share one buffered region.
  const OffsetValueType voxel = m_ForceField->ComputeOffset(neighborhood.GetIndex());
  // A null mask pointer means that no voxel is masked out by the map.
  const unsigned char * mask  = m_MaskOnFixedGrid ? m_MaskOnFixedGrid->GetBufferPointer() + voxel : nullptr;
  simd::UpdateSums      sums;
  simd::UpdateOfVoxels(m_ForceField->GetBufferPointer()[voxel].GetDataPointer(),
                       m_LocalCorrelationImage->GetBufferPointer() + voxel,
                       mask,
                       static_cast<double>(m_SigmaI),
                       update.GetDataPointer(),
                       1,
                       sums);
  // A voxel that the kernel does not keep adds nothing to the sums or the count, so it does not
  // dilute the mean metric.
  if (globalData && sums.kept != 0)
  {
    auto * const global = static_cast<GlobalDataStruct *>(globalData);
    global->m_SumOfSquaredCriterion += sums.criterion;
    global->m_NumberOfPixelsProcessed += 1;
    global->m_SumOfSquaredChange += sums.change;
  }
  return update;
}

// Checks that the update, force, rho and mask, if present, have one buffered region. Both maps are
// tested for null first, as the comparisons that follow dereference them.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::CanComputeUpdateField(
  const DisplacementFieldType * update) const
{
  return update && m_ForceField && m_LocalCorrelationImage &&
         update->GetBufferedRegion() == m_ForceField->GetBufferedRegion() &&
         m_LocalCorrelationImage->GetBufferedRegion() == m_ForceField->GetBufferedRegion() &&
         (!m_MaskOnFixedGrid || m_MaskOnFixedGrid->GetBufferedRegion() == m_ForceField->GetBufferedRegion());
}

// Fills the whole update field in parallel and adds its sums to the metric. The update may be the
// very field that was lent for the cross gradient term, which is fine because the force has
// already been formed from it.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeUpdateField(
  DisplacementFieldType * update)
{
  if (!m_ForceField || !m_LocalCorrelationImage)
  {
    itkExceptionMacro(<< "ComputeUpdateField called before InitializeIteration");
  }
  // A null update pointer is refused here too, as it fails the first condition of the check.
  if (!this->CanComputeUpdateField(update))
  {
    itkExceptionMacro(<< "The update buffer does not cover the grid of the iteration");
  }
  // The sums line by line, merged in scan order whatever the split into work units.
  const SizeValueType lineLength = update->GetBufferedRegion().GetSize(0);
  // The zero test avoids a division by zero for an empty region, which then has no lines and
  // leaves the metric as it was. A 64x64x32 region gives 2048 lines of 64 voxels.
  const SizeValueType lines      = lineLength == 0 ? 0 : update->GetBufferedRegion().GetNumberOfPixels() / lineLength;
  // One entry per line rather than per work unit. Floating-point addition depends on its order, so
  // sums kept per work unit would make the metric vary with the number of threads.
  std::vector<simd::UpdateSums> lineSums(lines);

  const double * const        force  = m_ForceField->GetBufferPointer()->GetDataPointer();
  const double * const        rho    = m_LocalCorrelationImage->GetBufferPointer();
  const unsigned char * const mask   = m_MaskOnFixedGrid ? m_MaskOnFixedGrid->GetBufferPointer() : nullptr;
  double * const              out    = update->GetBufferPointer()->GetDataPointer();
  const double                sigmaI = static_cast<double>(m_SigmaI);
  simd::UpdateSums * const    sums   = lineSums.data();
  ParallelizeRange(lines,
                   [=](SizeValueType first, SizeValueType last)
                   {
                     for (SizeValueType l = first; l < last; ++l)
                     {
                       const SizeValueType v = l * lineLength;
                       simd::UpdateOfVoxels(
                         force + 3 * v, rho + v, mask ? mask + v : nullptr, sigmaI, out + 3 * v, lineLength, sums[l]);
                     }
                   });

  auto * const global = static_cast<GlobalDataStruct *>(this->GetGlobalDataPointer());
  // Runs on the calling thread after the parallel part has ended, so the entries need no lock.
  for (const simd::UpdateSums & s : lineSums)
  {
    global->m_SumOfSquaredCriterion += s.criterion;
    global->m_SumOfSquaredChange += s.change;
    global->m_NumberOfPixelsProcessed += s.kept;
  }
  // Merges the totals into the members and deletes the struct, so global must not be used after
  // this.
  this->ReleaseGlobalDataPointer(global);
}

// The step is the stored constant; the sums of the iteration have no influence on it.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeGlobalTimeStep(
  void * itkNotUsed(globalData)) const -> TimeStepType
{
  return m_TimeStep;
}

// Allocates a zeroed struct for one work unit. The caller owns it and must pass it to
// ReleaseGlobalDataPointer, which is the only place here where it is merged and freed.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void *
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetGlobalDataPointer() const
{
  auto * const sums               = new GlobalDataStruct();
  sums->m_SumOfSquaredCriterion   = 0.0;
  sums->m_NumberOfPixelsProcessed = 0;
  sums->m_SumOfSquaredChange      = 0.0;
  return sums;
}

// Adds one struct to the totals and refreshes the metric and RMS change. It can be called from
// several threads, and the figures are right after each call for the voxels merged so far. The
// pointer must come from GetGlobalDataPointer and is deleted here.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ReleaseGlobalDataPointer(void * globalData) const
{
  auto * const sums = static_cast<GlobalDataStruct *>(globalData);
  {
    // The lock covers the derived figures as well as the sums; otherwise a thread could divide a
    // new sum by an old count. It is released before the delete, which needs no protection.
    const std::lock_guard<std::mutex> lock(m_MetricCalculationLock);
    m_SumOfSquaredCriterion += sums->m_SumOfSquaredCriterion;
    m_NumberOfPixelsProcessed += sums->m_NumberOfPixelsProcessed;
    m_SumOfSquaredChange += sums->m_SumOfSquaredChange;
    // If no voxel has been kept, the largest-double values from InitializeIteration stay in place
    // instead of a division by zero.
    if (m_NumberOfPixelsProcessed != 0)
    {
      const double count = static_cast<double>(m_NumberOfPixelsProcessed);
      // Means over all voxels merged since InitializeIteration. Two structs with criterion sums
      // 2.0 and 1.0, change sums 16 and 8 and counts 4 and 2 give a metric of 3/6 = 0.5 and an RMS
      // change of sqrt(24/6) = 2.
      m_Metric           = m_SumOfSquaredCriterion / count;
      m_RMSChange        = std::sqrt(m_SumOfSquaredChange / count);
    }
  }
  delete sums;
}

// The value covers the whole iteration only once every global data struct has been released.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
double
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetMetric() const
{
  return m_Metric;
}

// Returns a reference to the member, so a caller that keeps it will see the value change with
// later merges and be reset by the next InitializeIteration. Copy it to compare iterations.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
const double &
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetRMSChange() const
{
  return m_RMSChange;
}

// Returns the field itself, not a copy. When overwriting is on, its buffer holds a smoothed
// gradient term after InitializeIteration instead of the inverse displacements.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetInverseDeformationField() const
  -> DisplacementFieldTypePointer
{
  return m_InverseDeformationField;
}
} // end namespace itk

#include "lcc/itkLocalCriteriaOptimizerCentredMoments.hxx"

#endif
