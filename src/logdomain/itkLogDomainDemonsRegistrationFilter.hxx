/*
 * Runs demons registration on a stationary velocity field v, which is the filter's output. At the
 * start of an iteration the difference function receives the deformation field of v and borrowed
 * scratch memory for its warped image. The threads then write an update for the voxels of their
 * regions, and ApplyUpdate composes it with v through the BCH filter, with smoothing before and
 * after when switched on. The force settings and metrics live in the difference function and are
 * reached by a checked cast. The scratch memory is shared with the smoothing, so the updates must
 * be finished before smoothing begins.
 */
#ifndef itkLogDomainDemonsRegistrationFilter_hxx
#define itkLogDomainDemonsRegistrationFilter_hxx

#include "logdomain/itkLogDomainDemonsRegistrationFilter.h"

#include "field/itkImageRegionLines.h"

#include <cmath>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField>
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::LogDomainDemonsRegistrationFilter()
{
  // The accessors below need an ESM demons function, so a replacement must derive from that class
  // or they throw.
  this->SetDifferenceFunction(FusedRegistrationFunctionType::New());
  this->m_Exponentiator = FusedExponentiatorType::New();

  m_Multiplier = MultiplyByConstantType::New();
  m_Multiplier->InPlaceOn();

  m_BCHFilter = BCHFilterType::New();
  m_BCHFilter->InPlaceOn();
  // With 2 terms the composition is the plain sum v + u; further terms add Lie brackets of the two
  // fields.
  m_BCHFilter->SetNumberOfApproximationTerms(2);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::DownCastDifferenceFunctionType()
  -> DemonsRegistrationFunctionType *
{
  // The cast gives null for a function of another class and for one that is not set, so both cases
  // end in the exception.
  auto * drfp = dynamic_cast<DemonsRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!drfp)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return drfp;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::DownCastDifferenceFunctionType() const
  -> const DemonsRegistrationFunctionType *
{
  const auto * drfp = dynamic_cast<const DemonsRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!drfp)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return drfp;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
double
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetMetric() const
{
  return this->DownCastDifferenceFunctionType()->GetMetric();
}

// The reference leads into the difference function, so it holds only while that function lives,
// and its value changes as iterations run.
template<typename TFixedImage, typename TMovingImage, typename TField>
const double &
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetRMSChange() const
{
  return this->DownCastDifferenceFunctionType()->GetRMSChange();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUseGradientType(GradientType gtype)
{
  this->DownCastDifferenceFunctionType()->SetUseGradientType(gtype);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetUseGradientType() const -> GradientType
{
  return this->DownCastDifferenceFunctionType()->GetUseGradientType();
}

// The library's ESM function gives a zero update where the absolute intensity difference is below
// this threshold.
template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetIntensityDifferenceThreshold(double threshold)
{
  this->DownCastDifferenceFunctionType()->SetIntensityDifferenceThreshold(threshold);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
double
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetIntensityDifferenceThreshold() const
{
  return this->DownCastDifferenceFunctionType()->GetIntensityDifferenceThreshold();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetMaximumUpdateStepLength(double step)
{
  this->DownCastDifferenceFunctionType()->SetMaximumUpdateStepLength(step);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
double
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetMaximumUpdateStepLength() const
{
  return this->DownCastDifferenceFunctionType()->GetMaximumUpdateStepLength();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetNumberOfBCHApproximationTerms(
  unsigned int numberOfTerms)
{
  m_BCHFilter->SetNumberOfApproximationTerms(numberOfTerms);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
unsigned int
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetNumberOfBCHApproximationTerms() const
{
  return m_BCHFilter->GetNumberOfApproximationTerms();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::InitializeIteration()
{
  DemonsRegistrationFunctionType * f = this->DownCastDifferenceFunctionType();
  // The field and the scratch memory must be in place before the superclass call, because
  // initialising the function warps the moving image through this field.
  f->SetDisplacementField(this->GetDeformationField());
  if (auto * fused = dynamic_cast<FusedRegistrationFunctionType *>(f))
  {
    // The warped image lives in the scratch field, idle until the smoothing.
    SizeValueType scalars = 0;
    auto *        memory  = this->IdleScratchMemory(scalars);
    fused->SetWarpedImageMemory(memory, scalars);
  }

  this->Superclass::InitializeIteration();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::ApplyUpdate(const TimeStepType & dt)
{
  VelocityFieldType * update   = this->GetUpdateBuffer();
  VelocityFieldType * velocity = this->GetOutput();

  if (this->GetSmoothUpdateField())
  {
    // The smoothing may overwrite the scratch field and with it the warped image, which is no
    // longer needed once the updates are computed.
    this->SmoothUpdateField();
  }

  // The ESM function's time step is 1, so this normally does not run.
  if (std::fabs(dt - 1.0) > 1.0e-4)
  {
    // A step of 0.5 halves the update here, while 1.00005 differs from 1 by less than the
    // tolerance and counts as 1.
    m_Multiplier->SetConstant(dt);
    m_Multiplier->SetInput(update);
    m_Multiplier->GraftOutput(update);
    m_Multiplier->Update();
    // An in-place filter releases its input's data after running, so the update field has to take
    // the buffer back from the output.
    update->Graft(m_Multiplier->GetOutput());
  }

  // The order of the inputs matters from 3 terms on, since exchanging v and u flips the sign of
  // their bracket.
  m_BCHFilter->SetInput(0, velocity);
  m_BCHFilter->SetInput(1, update);
  if (m_BCHFilter->GetInPlace())
  {
    // Writes straight into the velocity field's buffer.
    m_BCHFilter->GraftOutput(velocity);
  }
  m_BCHFilter->GetOutput()->SetRequestedRegion(velocity->GetRequestedRegion());
  m_BCHFilter->Update();
  // Needed in both modes: in place the input's data was released, and otherwise the result lies in
  // a buffer of the BCH filter.
  this->GraftOutput(m_BCHFilter->GetOutput());

  if (this->m_RegularizationType == 0 && this->GetSmoothVelocityField())
  {
    this->SmoothVelocityField();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::ThreadedCalculateChange(
  const typename Superclass::ThreadRegionType & regionToProcess,
  ThreadIdType                                  threadId) -> TimeStepType
{
  const auto * function =
    dynamic_cast<const FusedRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  // Another function is evaluated by the superclass instead of by lines.
  if (!function)
  {
    return this->Superclass::ThreadedCalculateChange(regionToProcess, threadId);
  }
  const VelocityFieldType * velocity   = this->GetOutput();
  VelocityFieldType *       update     = this->GetUpdateBuffer();
  void *                    globalData = function->GetGlobalDataPointer();
  ForEachLineOfRegion(velocity,
                      regionToProcess,
                      [&](const auto & index, OffsetValueType offset, SizeValueType length)
                      {
                        // The velocity offset comes from the line walker, but the update's is
                        // computed from its own buffered region, so the two buffers need not start
                        // at the same index.
                        function->ComputeUpdatesOfLine(index,
                                                       length,
                                                       velocity->GetBufferPointer() + offset,
                                                       update->GetBufferPointer() + update->ComputeOffset(index),
                                                       globalData);
                      });
  const TimeStepType timeStep = function->ComputeGlobalTimeStep(globalData);
  // The time step is read first because this call ends the use of the data. In the library's ESM
  // function the release also adds the thread's sums to the metric and RMS change.
  function->ReleaseGlobalDataPointer(globalData);
  return timeStep;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::PostProcessOutput()
{
  this->Superclass::PostProcessOutput();
  // Only the next run needs them again.
  for (auto * exponentiator : { this->m_Exponentiator.GetPointer(), this->m_InverseExponentiator.GetPointer() })
  {
    if (auto * fused = dynamic_cast<FusedExponentiatorType *>(exponentiator))
    {
      fused->ReleaseScratchField();
    }
  }
  if (auto * fused = dynamic_cast<FusedRegistrationFunctionType *>(this->DownCastDifferenceFunctionType()))
  {
    // The function does not own this memory, so it must not keep the pointer after the run.
    fused->SetWarpedImageMemory(nullptr, 0);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  this->PrintObjectOrNull(os, indent, "Multiplier: ", m_Multiplier);
  this->PrintObjectOrNull(os, indent, "BCHFilter: ", m_BCHFilter);
}
} // namespace itk

#endif
