/*
 * Registers two images in both directions at once while keeping a single velocity field v.
 * InitializeIteration gives the forward function exp(v) and the backward one the exchanged images
 * with exp(-v); the threads evaluate both, and ApplyUpdate brings the result into v. The number of
 * BCH terms picks the path and must not change during a run: with 2 the threads store half the
 * difference of the updates in one buffer, with more a second buffer keeps the backward update for
 * two separate compositions. The warped images borrow scratch memory that the smoothing takes over
 * later, so the updates must be complete by then.
 */
#ifndef itkSymmetricLogDomainDemonsRegistrationFilter_hxx
#define itkSymmetricLogDomainDemonsRegistrationFilter_hxx

#include "logdomain/itkSymmetricLogDomainDemonsRegistrationFilter.h"

#include "itkImageRegionIterator.h"
#include "field/itkImageRegionLines.h"
#include "itkMath.h"
#include "itkNeighborhoodAlgorithm.h"
#include "itkSubtractImageFilter.h"
#include "field/itkVelocityFieldBCHCompositionFilter.h"

#include <cmath>
#include <vector>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField>
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::
  SymmetricLogDomainDemonsRegistrationFilter()
{
  this->SetDifferenceFunction(FusedRegistrationFunctionType::New());
  // A separate object, because a function holds its own images, displacement field and metric
  // sums.
  m_BackwardDifferenceFunction = FusedRegistrationFunctionType::New();
  this->m_Exponentiator        = FusedExponentiatorType::New();
  this->m_InverseExponentiator = FusedExponentiatorType::New();
  // The inverse setting makes this exponentiator form exp(-v) from v itself, so no negated copy of
  // the field is needed.
  this->m_InverseExponentiator->ComputeInverseOn();

  m_Multiplier = MultiplyByConstantType::New();
  m_Multiplier->InPlaceOn();

  m_Adder = AdderType::New();
  m_Adder->InPlaceOn();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetForwardRegistrationFunctionType()
  -> DemonsRegistrationFunctionType *
{
  // A function that is unset or of another class gives null and ends in the exception, so callers
  // need no null test of their own.
  auto * f = dynamic_cast<DemonsRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return f;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetForwardRegistrationFunctionType()
  const -> const DemonsRegistrationFunctionType *
{
  const auto * f = dynamic_cast<const DemonsRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return f;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetBackwardRegistrationFunctionType()
  -> DemonsRegistrationFunctionType *
{
  // The backward function can be replaced through its setter, also by one of another class, so it
  // is checked at each access just as the forward one is.
  auto * b = dynamic_cast<DemonsRegistrationFunctionType *>(m_BackwardDifferenceFunction.GetPointer());
  if (!b)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return b;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetBackwardRegistrationFunctionType()
  const -> const DemonsRegistrationFunctionType *
{
  const auto * b = dynamic_cast<const DemonsRegistrationFunctionType *>(m_BackwardDifferenceFunction.GetPointer());
  if (!b)
  {
    itkExceptionMacro(<< "Could not cast difference function to SymmetricDemonsRegistrationFunction");
  }
  return b;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
double
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetMetric() const
{
  // With a forward metric of 10 and a backward one of 14 the result is 12. Both must come from the
  // same iteration for the mean to have a meaning.
  return 0.5 * (this->GetForwardRegistrationFunctionType()->GetMetric() +
                this->GetBackwardRegistrationFunctionType()->GetMetric());
}

template<typename TFixedImage, typename TMovingImage, typename TField>
template<typename TValue>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetOnBoth(
  void (DemonsRegistrationFunctionType::*setter)(TValue),
  TValue value)
{
  // Both casts come before either setter runs, so if one throws, neither function has been changed
  // and the two stay in step.
  DemonsRegistrationFunctionType * forward  = this->GetForwardRegistrationFunctionType();
  DemonsRegistrationFunctionType * backward = this->GetBackwardRegistrationFunctionType();
  (forward->*setter)(value);
  (backward->*setter)(value);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
template<typename TValue>
TValue
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetFromBoth(
  TValue (DemonsRegistrationFunctionType::*getter)() const) const
{
  const TValue forward = (this->GetForwardRegistrationFunctionType()->*getter)();
  // The comparison is exact, without tolerance: values set through SetOnBoth are the same on both
  // sides, so a difference means that one function was set on its own.
  if (Math::NotExactlyEquals((this->GetBackwardRegistrationFunctionType()->*getter)(), forward))
  {
    itkExceptionMacro(<< "Forward and backward FiniteDifferenceFunctions not in sync");
  }
  return forward;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUseGradientType(GradientType gtype)
{
  this->SetOnBoth<GradientType>(&DemonsRegistrationFunctionType::SetUseGradientType, gtype);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetUseGradientType() const
  -> GradientType
{
  return this->GetFromBoth<GradientType>(&DemonsRegistrationFunctionType::GetUseGradientType);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetIntensityDifferenceThreshold(
  double threshold)
{
  this->SetOnBoth<double>(&DemonsRegistrationFunctionType::SetIntensityDifferenceThreshold, threshold);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
double
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetIntensityDifferenceThreshold() const
{
  return this->GetFromBoth<double>(&DemonsRegistrationFunctionType::GetIntensityDifferenceThreshold);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SetMaximumUpdateStepLength(double step)
{
  // If both functions keep their updates within a step L, the combined update does too, since half
  // the difference of two such vectors is at most 0.5 (L + L) = L long.
  this->SetOnBoth<double>(&DemonsRegistrationFunctionType::SetMaximumUpdateStepLength, step);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
double
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::GetMaximumUpdateStepLength() const
{
  return this->GetFromBoth<double>(&DemonsRegistrationFunctionType::GetMaximumUpdateStepLength);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::Initialize()
{
  // Clears the stop flag.
  this->Superclass::Initialize();

  // These checks run once before the iterations, so that the voxel loops can rely on a common grid
  // without testing it again.
  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  if (!fixed || !moving)
  {
    itkExceptionMacro(<< "A fixed and a moving image are required");
  }
  // Both functions index both images with the output's voxel index.
  if (fixed->GetLargestPossibleRegion() != moving->GetLargestPossibleRegion())
  {
    // Regions are compared with their start index as well as their size, so images of equal size
    // that start at different indices are refused too.
    itkExceptionMacro(<< "Registering images that have diffent sizes is not supported yet.");
  }
  // The norm joins the axes into one absolute tolerance: spacings (1, 1, 1) and (1, 1, 1.001)
  // differ by 0.001 and are refused, while rounding differences below 1e-10 pass.
  if ((fixed->GetSpacing() - moving->GetSpacing()).GetNorm() > 1e-10)
  {
    itkExceptionMacro(<< "Registering images that have diffent spacing is not supported yet.");
  }
  if (fixed->GetOrigin().EuclideanDistanceTo(moving->GetOrigin()) > 1e-10)
  {
    itkExceptionMacro(<< "Registering images that have diffent origins is not supported yet.");
  }
  // Below 2 terms there would be neither the voxel-wise combination nor a backward buffer.
  if (m_NumberOfBCHApproximationTerms < 2)
  {
    itkExceptionMacro(<< "NumberOfBCHApproximationTerms (" << m_NumberOfBCHApproximationTerms
                      << ") not supported: at least 2 terms are needed");
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::AllocateUpdateBuffer()
{
  // The forward buffer is needed for either number of terms; the call after it decides whether a
  // backward one is needed as well.
  this->Superclass::AllocateUpdateBuffer();
  this->AllocateBackwardUpdateBuffer();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::AllocateBackwardUpdateBuffer()
{
  // Clearing the pointer also lets go of a buffer left from an earlier run with more terms.
  if (m_NumberOfBCHApproximationTerms <= 2)
  {
    // The symmetric update is then formed voxel by voxel in the forward buffer.
    m_BackwardUpdateBuffer = nullptr;
    return;
  }
  if (!m_BackwardUpdateBuffer)
  {
    m_BackwardUpdateBuffer = VelocityFieldType::New();
  }
  const VelocityFieldType * output = this->GetOutput();
  // The backward buffer takes the output's grid and regions, so that one voxel index means the
  // same point in v and in both updates.
  m_BackwardUpdateBuffer->SetOrigin(output->GetOrigin());
  m_BackwardUpdateBuffer->SetSpacing(output->GetSpacing());
  m_BackwardUpdateBuffer->SetDirection(output->GetDirection());
  m_BackwardUpdateBuffer->SetLargestPossibleRegion(output->GetLargestPossibleRegion());
  m_BackwardUpdateBuffer->SetRequestedRegion(output->GetRequestedRegion());
  m_BackwardUpdateBuffer->SetBufferedRegion(output->GetBufferedRegion());
  // The regions must be set by now, because Allocate sizes the memory from the buffered region.
  m_BackwardUpdateBuffer->Allocate();
  typename VelocityFieldType::PixelType zero;
  zero.Fill(0.0);
  // Allocate does not clear the memory, so the fill gives voxels that no thread visits a zero
  // update.
  m_BackwardUpdateBuffer->FillBuffer(zero);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::InitializeIteration()
{
  // Both casts throw for a function that is not an ESM one, before anything of the iteration is
  // set up.
  DemonsRegistrationFunctionType * forward  = this->GetForwardRegistrationFunctionType();
  DemonsRegistrationFunctionType * backward = this->GetBackwardRegistrationFunctionType();

  forward->SetDisplacementField(this->GetDeformationField());

  // The images are exchanged anew in each iteration, because the superclass supplies them to the
  // forward function alone.
  backward->SetFixedImage(this->GetMovingImage());
  backward->SetMovingImage(this->GetFixedImage());
  backward->SetDisplacementField(this->GetInverseDisplacementField());
  auto * fusedForward  = dynamic_cast<FusedRegistrationFunctionType *>(forward);
  auto * fusedBackward = dynamic_cast<FusedRegistrationFunctionType *>(backward);
  // The memory is lent only if both functions can use it; otherwise neither is given a share.
  if (fusedForward && fusedBackward)
  {
    // Both warped images live in the scratch field, idle until the smoothing: a third of
    // it each.
    SizeValueType       scalars = 0;
    auto *              memory  = this->IdleScratchMemory(scalars);
    // A 3-D field of 1000 voxels holds 3000 scalars, so a share is 1000: the forward image takes
    // scalars 0 to 999 and the backward one 1000 to 1999.
    const SizeValueType voxels  = scalars / ImageDimension;
    fusedForward->SetWarpedImageMemory(memory, voxels);
    // The test keeps the offset from being added to a null pointer when there is no scratch memory
    // to lend.
    fusedBackward->SetWarpedImageMemory(memory != nullptr ? memory + voxels : nullptr, voxels);
  }
  // Must follow the setters above, because initialising the function warps its moving image
  // through the field it was given.
  backward->InitializeIteration();

  // Gives the forward function the fixed and moving images and initialises it.
  this->Superclass::InitializeIteration();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::ThreadedCalculateChange(
  const typename Superclass::ThreadRegionType & regionToProcess,
  ThreadIdType) -> TimeStepType
{
  using NeighborhoodIteratorType = typename FiniteDifferenceFunctionType::NeighborhoodType;
  using UpdateIteratorType       = ImageRegionIterator<VelocityFieldType>;
  using FaceCalculatorType       = NeighborhoodAlgorithm::ImageBoundaryFacesCalculator<VelocityFieldType>;

  FiniteDifferenceFunctionType * forward  = this->GetDifferenceFunction().GetPointer();
  FiniteDifferenceFunctionType * backward = m_BackwardDifferenceFunction.GetPointer();

  const typename FiniteDifferenceFunctionType::RadiusType radius = forward->GetRadius();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // In the voxel loop both functions read through one neighborhood iterator, which has a single
    // radius, so theirs must agree on every axis.
    if (radius[d] != backward->GetRadius()[d])
    {
      itkExceptionMacro(<< "Forward and backward FiniteDifferenceFunctions not in sync");
    }
  }

  VelocityFieldType * output      = this->GetOutput();
  VelocityFieldType * update      = this->GetUpdateBuffer();
  // With 2 terms BCH(v, u) is v + u, so 0.5 (BCH(v, u_f) - BCH(-v, u_b)) becomes v + 0.5 (u_f -
  // u_b). The updates can then be merged per voxel without storing the backward one as a field.
  const bool          combineHere = (m_NumberOfBCHApproximationTerms == 2);

  // This call obtains its own data from both functions, so the threads gather their sums apart
  // from one another. Both must be released at the end.
  void * forwardData  = forward->GetGlobalDataPointer();
  void * backwardData = backward->GetGlobalDataPointer();

  const auto * fusedForward  = dynamic_cast<const FusedRegistrationFunctionType *>(forward);
  const auto * fusedBackward = dynamic_cast<const FusedRegistrationFunctionType *>(backward);
  // The line form needs both functions to be the fused kind; if one is not, both go through the
  // voxel loop.
  if (fusedForward && fusedBackward)
  {
    // Both updates of a line, then their combination, as the voxel loop below forms them.
    std::vector<typename VelocityFieldType::PixelType> backwardLine(regionToProcess.GetSize(0));
    // The line buffer is as long as a row of this thread's region and is reused from line to line.
    // It belongs to this call, so threads do not share it.
    ForEachLineOfRegion(output,
                        regionToProcess,
                        [&](const auto & index, OffsetValueType offset, SizeValueType length)
                        {
                          const auto * v = output->GetBufferPointer() + offset;
                          auto *       u = update->GetBufferPointer() + update->ComputeOffset(index);
                          // With more than 2 terms the backward update goes straight into its
                          // field, with the offset taken from that field's own buffered region.
                          auto *       b = combineHere ? backwardLine.data()
                                                       : m_BackwardUpdateBuffer->GetBufferPointer() +
                                                     m_BackwardUpdateBuffer->ComputeOffset(index);
                          fusedForward->ComputeUpdatesOfLine(index, length, v, u, forwardData);
                          fusedBackward->ComputeUpdatesOfLine(index, length, v, b, backwardData);
                          if (combineHere)
                          {
                            for (SizeValueType x = 0; x < length; ++x)
                            {
                              // The backward update describes motion the other way, hence the
                              // minus sign: a component of 2 forward and -1 backward gives (2 + 1)
                              // * 0.5 = 1.5.
                              u[x] = (u[x] - b[x]) * 0.5;
                            }
                          }
                        });
  }
  else
  {

    FaceCalculatorType                        faceCalculator;
    // Splits the region into an interior part and faces near the border of the buffer, so that the
    // iterator needs its boundary handling only where the neighborhood can reach outside.
    typename FaceCalculatorType::FaceListType faceList = faceCalculator(output, regionToProcess, radius);
    for (const typename VelocityFieldType::RegionType & face : faceList)
    {
      NeighborhoodIteratorType it(radius, output, face);
      UpdateIteratorType       u(update, face);
      if (combineHere)
      {
        for (; !it.IsAtEnd(); ++it, ++u)
        {
          // The unmerged forward and backward updates are not kept, so ApplyUpdate sees their
          // combination alone.
          u.Value() = (forward->ComputeUpdate(it, forwardData) - backward->ComputeUpdate(it, backwardData)) * 0.5;
        }
      }
      else
      {
        UpdateIteratorType b(m_BackwardUpdateBuffer, face);
        for (; !it.IsAtEnd(); ++it, ++u, ++b)
        {
          u.Value() = forward->ComputeUpdate(it, forwardData);
          b.Value() = backward->ComputeUpdate(it, backwardData);
        }
      }
    }
  }

  // Both steps are read before the data are released. Two steps of 1 give 1, in which case
  // ApplyUpdate leaves the updates unscaled.
  const TimeStepType timeStep =
    0.5 * (forward->ComputeGlobalTimeStep(forwardData) + backward->ComputeGlobalTimeStep(backwardData));
  // In the library's ESM function this adds the thread's sums to the metric and RMS change that
  // GetMetric and ApplyUpdate read.
  forward->ReleaseGlobalDataPointer(forwardData);
  backward->ReleaseGlobalDataPointer(backwardData);
  return timeStep;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::MultiplyInPlace(
  VelocityFieldType * field,
  double              factor)
{
  m_Multiplier->SetConstant(factor);
  m_Multiplier->SetInput(field);
  // The output is given the field's own buffer, so the product needs no second field.
  m_Multiplier->GraftOutput(field);
  m_Multiplier->GetOutput()->SetRequestedRegion(field->GetRequestedRegion());
  m_Multiplier->Update();
  // The in-place run releases the data of its input, so the field must take the buffer back from
  // the output.
  field->Graft(m_Multiplier->GetOutput());
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::ApplyUpdate(const TimeStepType & dt)
{
  // The mean of the changes the two functions report, taken from the raw updates before smoothing,
  // scaling or merging.
  this->SetRMSChange(0.5 * (this->GetForwardRegistrationFunctionType()->GetRMSChange() +
                            this->GetBackwardRegistrationFunctionType()->GetRMSChange()));

  VelocityFieldType * velocity       = this->GetOutput();
  VelocityFieldType * update         = this->GetUpdateBuffer();
  const bool          scale          = std::fabs(dt - 1.0) > 1.0e-4;
  // Velocity smoothing belongs to regularization type 0; with another type both paths below leave
  // v as composed.
  const bool          smoothVelocity = this->m_RegularizationType == 0 && this->GetSmoothVelocityField();

  if (m_NumberOfBCHApproximationTerms > 2)
  {
    if (this->GetSmoothUpdateField())
    {
      // The two updates are still separate here, so they receive the same smoothing and later the
      // same scaling; treating one alone would break the symmetry between the directions.
      this->SmoothUpdateField();
      this->SmoothBackwardUpdateField();
    }
    if (scale)
    {
      this->MultiplyInPlace(update, dt);
      this->MultiplyInPlace(m_BackwardUpdateBuffer, dt);
    }

    // Not in place: v is read again, negated, for the backward composition.
    using BCHFilterType = VelocityFieldBCHCompositionFilter<VelocityFieldType, VelocityFieldType>;
    auto bch            = BCHFilterType::New();
    bch->InPlaceOff();
    bch->SetNumberOfApproximationTerms(m_NumberOfBCHApproximationTerms);
    bch->SetInput(0, velocity);
    bch->SetInput(1, update);
    bch->GetOutput()->SetRequestedRegion(velocity->GetRequestedRegion());
    bch->Update();
    VelocityFieldPointer forwardComposition = bch->GetOutput();
    // Gives the filter a new output for its second run; without this the backward composition
    // would overwrite the forward one.
    forwardComposition->DisconnectPipeline();

    // v is no longer needed: its buffer now holds -v.
    auto negater = MultiplyByConstantType::New();
    negater->InPlaceOn();
    negater->SetConstant(-1.0);
    negater->SetInput(velocity);
    negater->GraftOutput(velocity);
    negater->Update();
    // The in-place run released the data of its input, which is this filter's output. The graft
    // puts the buffer back, and the pointer velocity now leads to -v.
    this->GraftOutput(negater->GetOutput());

    // The same filter runs again, now for BCH(-v, u_b), with the term count and the in-place
    // setting of the first run.
    bch->SetInput(0, velocity);
    bch->SetInput(1, m_BackwardUpdateBuffer);
    bch->GetOutput()->SetRequestedRegion(velocity->GetRequestedRegion());
    bch->Update();
    VelocityFieldPointer backwardComposition = bch->GetOutput();
    backwardComposition->DisconnectPipeline();

    // -v is no longer needed either: the difference is written into the same buffer.
    using SubtracterType = SubtractImageFilter<VelocityFieldType, VelocityFieldType, VelocityFieldType>;
    auto subtracter      = SubtracterType::New();
    subtracter->SetInput1(forwardComposition);
    subtracter->SetInput2(backwardComposition);
    // Both inputs are separate fields by now, so writing into the velocity buffer destroys nothing
    // that is still to be read.
    subtracter->GraftOutput(velocity);
    subtracter->GetOutput()->SetRequestedRegion(velocity->GetRequestedRegion());
    subtracter->Update();
    this->GraftOutput(subtracter->GetOutput());

    // Leaving brackets aside, v = 1, u_f = 0.2 and u_b = -0.4 give compositions 1.2 and -1.4, a
    // difference of 2.6 and a new v of 1.3, the same as 1 + 0.5 (0.2 + 0.4).
    this->MultiplyInPlace(velocity, 0.5);
  }
  else
  {
    if (this->GetSmoothUpdateField())
    {
      // One smoothing is enough on this path, since the buffer already holds the combined update.
      this->SmoothUpdateField();
    }
    if (scale)
    {
      this->MultiplyInPlace(update, dt);
    }
    if (smoothVelocity)
    {
      // The sum is formed in the smoothing's first pass rather than in a pass of its own.
      this->AddUpdateAndSmoothVelocityField(update);
      // Leaves before the smoothing at the end of the method, which would otherwise smooth v a
      // second time.
      return;
    }
    // The velocity must be the first input, because an in-place filter overwrites that one; the
    // update field keeps its values.
    m_Adder->SetInput1(velocity);
    m_Adder->SetInput2(update);
    m_Adder->GraftOutput(velocity);
    m_Adder->GetOutput()->SetRequestedRegion(velocity->GetRequestedRegion());
    m_Adder->Update();
    this->GraftOutput(m_Adder->GetOutput());
  }

  // With 2 terms and smoothing on, the method has already returned, so this serves the path with
  // more terms.
  if (smoothVelocity)
  {
    this->SmoothVelocityField();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::SmoothBackwardUpdateField()
{
  // With 2 terms there is no backward buffer, and the call does nothing.
  if (m_BackwardUpdateBuffer)
  {
    this->SmoothGivenField(m_BackwardUpdateBuffer, this->GetUpdateFieldStandardDeviations());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::PostProcessOutput()
{
  this->Superclass::PostProcessOutput();
  // Only the next run needs them again.
  for (auto * exponentiator : { this->m_Exponentiator.GetPointer(), this->m_InverseExponentiator.GetPointer() })
  {
    // The cast gives null for an exponentiator that is unset or of another class, and such a one
    // is passed over.
    if (auto * fused = dynamic_cast<FusedExponentiatorType *>(exponentiator))
    {
      fused->ReleaseScratchField();
    }
  }
  for (auto * function : { this->GetForwardRegistrationFunctionType(), this->GetBackwardRegistrationFunctionType() })
  {
    if (auto * fused = dynamic_cast<FusedRegistrationFunctionType *>(function))
    {
      // The pointers lead into memory the functions do not own, so they are withdrawn once the run
      // is over and the next InitializeIteration lends them afresh.
      fused->SetWarpedImageMemory(nullptr, 0);
    }
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
SymmetricLogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::PrintSelf(std::ostream & os,
                                                                                         Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Intensity difference threshold: ";
  try
  {
    // The getter runs before its value is inserted, so if it throws, the label stands alone and
    // the handler completes the line.
    os << this->GetIntensityDifferenceThreshold() << std::endl;
  }
  catch (const ExceptionObject &)
  {
    // Printing must not throw: the two functions disagree or are not ESM functions.
    os << "(forward and backward functions differ)" << std::endl;
  }
  this->PrintObjectOrNull(os, indent, "Multiplier: ", m_Multiplier);
  this->PrintObjectOrNull(os, indent, "Adder: ", m_Adder);
  os << indent << "NumberOfBCHApproximationTerms: " << m_NumberOfBCHApproximationTerms << std::endl;
  os << indent << "BackwardDifferenceFunction: " << m_BackwardDifferenceFunction.GetPointer() << std::endl;
  os << indent << "BackwardUpdateBuffer: " << m_BackwardUpdateBuffer.GetPointer() << std::endl;
}
} // namespace itk

#endif
