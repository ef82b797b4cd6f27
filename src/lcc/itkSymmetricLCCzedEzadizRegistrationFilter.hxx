/*
 * Iterates a velocity field v, kept in the filter's output, by handing exp(v) and its inverse to
 * one optimizer and adding the update that the optimizer returns. InitializeIteration forms the
 * two exponentials and copies the settings, CalculateChange has the update written into the update
 * buffer, and ApplyUpdate limits, smooths and scales that update before adding it to v.
 * Exponentiators, optimizer and update buffer lend each other memory, so these steps must keep
 * their order and the optimizer must let go of borrowed buffers before the next exponentials.
 */
#ifndef itkSymmetricLCCzedEzadizRegistrationFilter_hxx
#define itkSymmetricLCCzedEzadizRegistrationFilter_hxx

#include "lcc/itkSymmetricLCCzedEzadizRegistrationFilter.h"

#include <cmath>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SymmetricLCCzedEzadizRegistrationFilter()
{
  // The base class stores the optimizer as a general difference function, which is why the other
  // methods fetch it back through GetForwardRegistrationFunctionType.
  auto forward = LocalCriteriaOptimizerType::New();
  this->SetDifferenceFunction(forward.GetPointer());

  m_BackwardDifferenceFunction = LocalCriteriaOptimizerType::New().GetPointer();

  m_Multiplier = MultiplierType::New();
  // In place, scaling the update by the time step needs no second vector field.
  m_Multiplier->InPlaceOn();

  m_Adder = AdderType::New();
  m_Adder->InPlaceOn();

  // One scratch field serves both exponentiators, so they must run one after the other, as
  // InitializeIteration does.
  m_ExponentialScratchField = DeformationFieldType::New();
  this->m_Exponentiator->SetScratchField(m_ExponentialScratchField);
  this->m_InverseExponentiator->SetScratchField(m_ExponentialScratchField);

  m_HalfExponentiator        = HalfExponentialType::New();
  m_HalfInverseExponentiator = HalfExponentialType::New();
  // The two half exponentiators are of the same type; this flag alone makes the second one give
  // the inverse.
  m_HalfInverseExponentiator->ComputeInverseOn();
}

// Throws instead of returning null when the difference function was replaced by one of another
// type, so callers use the result without a test.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  GetForwardRegistrationFunctionType() -> LocalCriteriaOptimizerType *
{
  auto * f = dynamic_cast<LocalCriteriaOptimizerType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return f;
}

// The const twin, needed by const methods such as GetMetric; it throws under the same condition.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  GetForwardRegistrationFunctionType() const -> const LocalCriteriaOptimizerType *
{
  const auto * f = dynamic_cast<const LocalCriteriaOptimizerType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return f;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
double
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::GetMetric() const
{
  return this->GetForwardRegistrationFunctionType()->GetMetric();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::Initialize()
{
  Superclass::Initialize();

  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  if (!fixed || !moving)
  {
    itkExceptionMacro(<< "A fixed and a moving image are required");
  }

  // Compares whole regions, start index as well as size: two images of equal size that start at
  // different indices are refused too.
  if (fixed->GetLargestPossibleRegion() != moving->GetLargestPossibleRegion())
  {
    itkExceptionMacro(<< "Registering images that have diffent sizes is not supported yet.");
  }
  // The tolerance is absolute, on the length of the difference vector: spacings of 1.0 and 1.0001
  // along one axis differ by 1e-4 and throw.
  if ((fixed->GetSpacing() - moving->GetSpacing()).GetNorm() > 1e-10)
  {
    itkExceptionMacro(<< "Registering images that have diffent spacing is not supported yet.");
  }
  if ((fixed->GetOrigin() - moving->GetOrigin()).GetNorm() > 1e-10)
  {
    itkExceptionMacro(<< "Registering images that have diffent origins is not supported yet.");
  }

  // The symmetric composition with more terms needs a backward update that this filter
  // does not compute.
  if (m_NumberOfBCHApproximationTerms > 2)
  {
    // Stops the run before the first iteration; ApplyUpdate tests the same setting again.
    itkExceptionMacro(<< "Only two BCH approximation terms are supported, not " << m_NumberOfBCHApproximationTerms);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::InitializeIteration()
{
  LocalCriteriaOptimizerType * f = this->GetForwardRegistrationFunctionType();
  DeformationFieldType *       v = this->GetOutput();

  // The last iteration's force lies in the buffer of exp(v): let it go before the
  // exponentials take new buffers.
  f->ReleaseBorrowedBuffers();
  const bool half = this->HalfResolutionExponentialsApply();
  // The choice is taken once, so that both exponentials of an iteration come from the same pair of
  // exponentiators.
  if (half)
  {
    // The exponentials of the whole field, on each level's grid.
    for (HalfExponentialType * e : { m_HalfExponentiator.GetPointer(), m_HalfInverseExponentiator.GetPointer() })
    {
      e->SetSquaringMargin(this->GetIterationSquaringMargin());
      e->SetInput(v);
      // v is changed in place between iterations; marking the filter as modified makes it run
      // again whatever the pipeline thinks of its input.
      e->Modified();
      e->UpdateLargestPossibleRegion();
    }
    f->SetDisplacementField(m_HalfExponentiator->GetOutput());
  }
  else
  {
    this->m_Exponentiator->SetSquaringMargin(this->GetIterationSquaringMargin());
    this->m_InverseExponentiator->SetSquaringMargin(this->GetIterationSquaringMargin());
    this->m_Exponentiator->SetInput(v);
    // Limits the work to the region requested of v, and so has to be set before Update.
    this->m_Exponentiator->GetOutput()->SetRequestedRegion(v->GetRequestedRegion());
    this->m_Exponentiator->Update();
    f->SetDisplacementField(this->m_Exponentiator->GetOutput());
  }

  // The window comes in voxels of the fixed image, while the optimizer's Gaussian takes
  // its sigma in world units: convert back, so that the window has the configured world
  // size at every level instead of shrinking with the level's spacing.
  const double *                               window  = this->GetSimilarityCriteriaStandardDeviations();
  const typename FixedImageType::SpacingType & spacing = this->GetFixedImage()->GetSpacing();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // For example, a window of 5 voxels at a spacing of 2 gives a sigma of 10 world units.
    f->m_SimilarityCriteriaStandardDeviations[d] = window[d] * spacing[d];
  }

  // With half-resolution exponentials the loop above has already formed the inverse, so it is only
  // handed over here.
  if (half)
  {
    f->m_InverseDeformationField = m_HalfInverseExponentiator->GetOutput();
  }
  else
  {
    // Runs only after exp(v) is finished, because both exponentiators work in the same scratch
    // field.
    this->m_InverseExponentiator->SetInput(v);
    this->m_InverseExponentiator->GetOutput()->SetRequestedRegion(v->GetRequestedRegion());
    this->m_InverseExponentiator->Update();
    f->m_InverseDeformationField = this->m_InverseExponentiator->GetOutput();
  }

  // Idle until the next iteration's exponentials, which overwrite it.
  f->m_SharedScratchField = m_ExponentialScratchField;
  // Idle until the optimizer forms the update in it.
  f->m_SharedUpdateField = this->GetUpdateBuffer();
  // Only the optimizer's warps read the exponentials, which are formed again next iteration.
  f->m_OverwriteDisplacementFields = true;
  // The settings are copied at every iteration, so a change made on the filter between two
  // iterations takes effect in the next one.
  f->m_SigmaI                      = static_cast<float>(this->m_SigmaI);
  f->m_BoundaryCheck               = this->m_BoundaryCheck;
  f->m_CentredMoments              = this->GetCentredMoments();
  if (this->m_UseMask)
  {
    f->m_UseMask   = true;
    f->m_MaskImage = this->m_MaskImage;
  }
  else
  {
    // Only the flag is cleared; a mask image set by an earlier iteration stays referenced by the
    // optimizer.
    f->m_UseMask = false;
  }

  // Comes last, so that the base class step finds the optimizer's fields, window and flags already
  // in place.
  Superclass::InitializeIteration();
}

// Takes the optimizer's whole-field computation when the update buffer covers exactly the output's
// requested region and the optimizer accepts it. In all other cases the base class computes the
// change.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::CalculateChange()
  -> TimeStepType
{
  LocalCriteriaOptimizerType * f = this->GetForwardRegistrationFunctionType();
  DeformationFieldType *       u = this->GetUpdateBuffer();
  if (u->GetBufferedRegion() != this->GetOutput()->GetRequestedRegion() || !f->CanComputeUpdateField(u))
  {
    return Superclass::CalculateChange();
  }
  f->ComputeUpdateField(u);
  // The whole-field path creates no per-thread data, hence the null pointer.
  return f->ComputeGlobalTimeStep(nullptr);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::ApplyUpdate(
  const TimeStepType & dt)
{
  // Repeated from Initialize because the number of terms could have been set between two
  // iterations.
  if (m_NumberOfBCHApproximationTerms > 2)
  {
    itkExceptionMacro(<< "Only two BCH approximation terms are supported, not " << m_NumberOfBCHApproximationTerms);
  }

  // Read before the update is limited, smoothed and scaled, so the reported change is the
  // optimizer's own figure and not the length of the step finally added to v.
  this->SetRMSChange(this->GetForwardRegistrationFunctionType()->GetRMSChange());

  // Limiting precedes smoothing, so the smoothing spreads vectors that are already limited.
  this->LimitUpdateStepLength(this->GetUpdateBuffer());
  if (this->GetSmoothUpdateField())
  {
    this->SmoothUpdateField();
  }

  DeformationFieldType * u = this->GetUpdateBuffer();
  // A step within 1e-4 of one counts as one and saves a pass over the field: 1.00005 leaves u as
  // it is, 0.5 halves it.
  if (std::abs(dt - 1.0) > 1.0e-4)
  {
    m_Multiplier->SetConstant(dt);
    m_Multiplier->SetInput(u);
    // Grafting u as the output makes the multiplier write into u's own buffer; the graft after
    // Update ties u to the result again.
    m_Multiplier->GraftOutput(u);
    m_Multiplier->Update();
    u->Graft(m_Multiplier->GetOutput());
  }

  DeformationFieldType * v = this->GetOutput();
  // The fused pass needs u and v buffered over the same region, with all of v requested. When one
  // of the conditions fails, the sum is formed by the adder below.
  if (this->m_RegularizationType == 0 && this->GetSmoothVelocityField() &&
      u->GetBufferedRegion() == v->GetBufferedRegion() && v->GetRequestedRegion() == v->GetBufferedRegion())
  {
    // The sum is formed in the smoothing's first pass rather than in a pass of its own.
    this->AddUpdateAndSmoothVelocityField(u);
  }
  else
  {
    // In place: the adder writes v + u into v's buffer, which the output takes back.
    m_Adder->SetInput1(v);
    m_Adder->SetInput2(u);
    m_Adder->GraftOutput(v);
    m_Adder->GetOutput()->SetRequestedRegion(v->GetRequestedRegion());
    m_Adder->Update();
    this->GraftOutput(m_Adder->GetOutput());

    if (this->m_RegularizationType == 1)
    {
      // Runs after the graft, when the output already holds v + u.
      this->SmoothVelocityField();
    }
  }

  // The buffers were changed behind the pipeline: the exponentiators must see a new field.
  this->GetOutput()->Modified();
  // The force is read: an observer forming exp(v) now would otherwise find it held.
  this->GetForwardRegistrationFunctionType()->ReleaseBorrowedBuffers();
}

// Frees the pixel memory that is needed only while iterating, after the base class step, which
// still finds the buffers. The filter objects stay, so that a later run can fill them again.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::PostProcessOutput()
{
  Superclass::PostProcessOutput();
  this->m_Exponentiator->GetOutput()->ReleaseData();
  this->m_InverseExponentiator->GetOutput()->ReleaseData();
  m_HalfExponentiator->ReleaseBuffers();
  m_HalfInverseExponentiator->ReleaseBuffers();
  this->GetForwardRegistrationFunctionType()->ReleaseScratchBuffers();
  // Empties the field but keeps the object, to which the exponentiators and the optimizer hold
  // pointers.
  m_ExponentialScratchField->Initialize();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
SymmetricLCCzedEzadizRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::PrintSelf(std::ostream & os,
                                                                                                  Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Multiplier: ";
  // The two arithmetic filters are printed in full, with a guard against null; the objects further
  // down appear only as addresses, where null is harmless.
  if (m_Multiplier)
  {
    m_Multiplier->Print(os, Indent(0));
  }
  else
  {
    os << "(null)" << std::endl;
  }
  os << indent << "Adder: ";
  if (m_Adder)
  {
    m_Adder->Print(os, Indent(0));
  }
  else
  {
    os << "(null)" << std::endl;
  }
  os << indent << "NumberOfBCHApproximationTerms: " << m_NumberOfBCHApproximationTerms << std::endl;
  os << indent << "BackwardDifferenceFunction: " << m_BackwardDifferenceFunction.GetPointer() << std::endl;
  os << indent << "BackwardUpdateBuffer: " << m_BackwardUpdateBuffer.GetPointer() << std::endl;
  os << indent << "ExponentialScratchField: " << m_ExponentialScratchField.GetPointer() << std::endl;
}
} // namespace itk

#endif
