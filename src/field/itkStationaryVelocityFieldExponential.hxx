/*
 * Computes the exponential of a velocity field by dividing it into a small step and composing that
 * step with itself. GenerateData scales the field, measures its largest vector, asks
 * ComputeNumberOfHalvings how far to divide, then squares or repeatedly composes the result. When
 * requested, the log-Jacobian map is carried through the same loop, one update ahead of each
 * composition, and GetLogJacobianDeterminant hands it out after the run.
 */
#ifndef itkStationaryVelocityFieldExponential_hxx
#define itkStationaryVelocityFieldExponential_hxx

#include "field/itkStationaryVelocityFieldExponential.h"

#include "itkAddImageFilter.h"
#include "itkComposeDisplacementFieldsImageFilter.h"
#include "field/itkDivergence.h"
#include "itkDivideImageFilter.h"
#include "itkImageRegionConstIterator.h"
#include "itkMultiplyImageFilter.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"
#include "itkWarpImageFilter.h"

#include <cmath>

namespace itk
{
template<typename TInputImage, typename TOutputImage>
auto
StationaryVelocityFieldExponential<TInputImage, TOutputImage>::GetLogJacobianDeterminant() const
  -> LogJacobianImagePointer
{
  // The flag is tested, not the pointer: GenerateData clears the map at each run, so it is null if
  // the last run had the flag off.
  if (!m_LogJacobianDeterminantComputation)
  {
    itkExceptionMacro(<< "Log Jacobian Computation was not enabled");
  }
  return m_LogJacobian;
}

// Takes the squared norm m2 to spare a square root, hence the factor 0.5 before the logarithm.
// Below the cap, the largest vector divided by 2^N is shorter than a quarter of the spacing h.
// With m2 = 25 and h = 1, e is about 5.32, so N = 5 and the step is 5 / 32, about 0.16.
template<typename TInputImage, typename TOutputImage>
unsigned int
StationaryVelocityFieldExponential<TInputImage, TOutputImage>::ComputeNumberOfHalvings(double m2, double h)
{
  double e = 0.5 * std::log(m2 / (h * h)) / 0.6931471805599453 + 2.0 + 1.0;
  // Also catches NaN, and minus infinity for a zero field.
  if (!(e >= 0.0))
  {
    e = 0.0;
  }
  // Compared as a double before the conversion, since converting a value too large for an unsigned
  // int, or infinity, is undefined.
  if (e >= static_cast<double>(MaximumNumberOfHalvings))
  {
    return MaximumNumberOfHalvings;
  }
  return static_cast<unsigned int>(e);
}

template<typename TInputImage, typename TOutputImage>
void
StationaryVelocityFieldExponential<TInputImage, TOutputImage>::GenerateData()
{
  using ScalarImageType  = Image<typename InputPixelType::ValueType, ImageDimension>;
  using MultiplierType   = MultiplyImageFilter<InputImageType, ScalarImageType, InputImageType>;
  using DividerType      = DivideImageFilter<InputImageType, ScalarImageType, InputImageType>;
  using ComposerType     = ComposeDisplacementFieldsImageFilter<InputImageType, InputImageType>;
  using InterpolatorType = VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<InputImageType, double>;
  using WarperType       = WarpImageFilter<LogJacobianImageType, LogJacobianImageType, InputImageType>;
  using AdderType        = AddImageFilter<LogJacobianImageType, LogJacobianImageType, LogJacobianImageType>;
  using FieldPointer     = typename InputImageType::Pointer;

  const InputImageType * input     = this->GetInput();
  const unsigned int     workUnits = this->GetNumberOfWorkUnits();
  // Taken before the internal filters widen it to the whole input.
  const typename InputImageType::RegionType requestedRegion = input->GetRequestedRegion();

  // 1. Field to exponentiate.
  typename InputImageType::ConstPointer field = input;
  // A factor of exactly 1 skips the multiplication and its copy. Otherwise the norm below is
  // measured on the scaled field, so the number of halvings suits what is really exponentiated.
  if (!(m_MultiplicativeFactor == 1.0))
  {
    auto multiplier = MultiplierType::New();
    multiplier->SetInput1(input);
    multiplier->SetConstant2(m_MultiplicativeFactor);
    multiplier->SetNumberOfWorkUnits(workUnits);
    multiplier->Update();
    field = multiplier->GetOutput();
  }

  // 2.-4. Smallest spacing, largest squared norm over the requested region, number of halvings.
  const auto & spacing = field->GetSpacing();
  double       h       = spacing[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    if (spacing[d] < h)
    {
      h = spacing[d];
    }
  }
  double m2 = 0.0;
  for (ImageRegionConstIterator<InputImageType> it(field, requestedRegion); !it.IsAtEnd(); ++it)
  {
    const double norm2 = it.Get().GetSquaredNorm();
    if (norm2 > m2)
    {
      m2 = norm2;
    }
  }
  const unsigned int halvings = ComputeNumberOfHalvings(m2, h);
  // The shift is done on a signed int, which the cap of 30 halvings keeps from overflowing.
  const double       divisor  = static_cast<double>(1 << halvings);

  // 5. Small step w.
  FieldPointer w;
  {
    auto divider = DividerType::New();
    divider->SetInput1(field);
    divider->SetConstant2(divisor);
    divider->SetNumberOfWorkUnits(workUnits);
    divider->Update();
    w = divider->GetOutput();
    // Detached so that the step outlives the divider as an independent image.
    w->DisconnectPipeline();
  }
  // Releases the scaled copy, if one was made, before the loop allocates its own fields.
  field = nullptr;

  // 6. Log-Jacobian of the small step.
  m_LogJacobian = nullptr;
  LogJacobianImagePointer stepLogJacobian;
  if (m_LogJacobianDeterminantComputation)
  {
    // To first order, log det(I + Dw) is the trace of Dw, which is the divergence of w; the small
    // step keeps the error low.
    stepLogJacobian = Divergence<InputImageType, LogJacobianImageType>(w);
    m_LogJacobian   = stepLogJacobian;
  }

  // 7.-8. Squarings, or compositions with the small step.
  const bool         squaring = (m_IterativeScheme == NumericalScheme::ScalingAndSquaring);
  // The composition starts from one small step, so forward Euler needs one fewer than 2^N. With N
  // = 3, three squarings go through 2, 4 and 8 steps, while Euler adds 7 to the first.
  const unsigned int steps    = squaring ? halvings : static_cast<unsigned int>(divisor - 1.0);

  auto composer = ComposerType::New();
  composer->SetInterpolator(InterpolatorType::New());
  composer->SetNumberOfWorkUnits(workUnits);
  typename WarperType::Pointer warper;
  typename AdderType::Pointer  adder;
  if (m_LogJacobianDeterminantComputation)
  {
    warper = WarperType::New();
    // The warper does not take origin, spacing and direction from its input, so they are set here
    // to keep the map on the output's grid.
    warper->SetOutputOrigin(this->GetOutput()->GetOrigin());
    warper->SetOutputSpacing(this->GetOutput()->GetSpacing());
    warper->SetOutputDirection(this->GetOutput()->GetDirection());
    warper->SetNumberOfWorkUnits(workUnits);
    adder = AdderType::New();
    adder->SetNumberOfWorkUnits(workUnits);
  }

  // Both names start on the same image, which the loop only reads. When squaring, step follows
  // phi; otherwise it stays the small step w.
  FieldPointer phi  = w;
  FieldPointer step = w;
  for (unsigned int k = 0; k < steps; ++k)
  {
    // On entry to each iteration m_LogJacobian is the map of phi. It must be updated before the
    // composition, because squaring then replaces step.
    if (m_LogJacobianDeterminantComputation)
    {
      // Chain rule of the log-determinant: the map of the composed transformation is the map
      // read through the step, plus the step's own map.
      warper->SetInput(m_LogJacobian);
      warper->SetDisplacementField(step);
      warper->UpdateLargestPossibleRegion();
      adder->SetInput1(warper->GetOutput());
      // When squaring, the step is phi itself, so its own map is the current one; otherwise it is
      // the small step's map.
      adder->SetInput2(squaring ? m_LogJacobian : stepLogJacobian);
      adder->Update();
      LogJacobianImagePointer sum = adder->GetOutput();
      // Detached so that the adder's next update creates a new image instead of writing over the
      // one held here, which is then an input.
      sum->DisconnectPipeline();
      m_LogJacobian = sum;
    }

    // The new displacement at x is step(x) + phi(x + step(x)), the same reading through the step
    // as for the map above.
    composer->SetDisplacementField(phi);
    composer->SetWarpingField(step);
    composer->Update();
    FieldPointer composed = composer->GetOutput();
    composed->DisconnectPipeline();
    phi = composed;
    if (squaring)
    {
      step = composed;
    }
  }

  // 9. The result becomes this filter's output.
  this->GraftOutput(phi);
}

template<typename TInputImage, typename TOutputImage>
void
StationaryVelocityFieldExponential<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "IterativeScheme: " << m_IterativeScheme << std::endl;
  os << indent << "LogJacobianComputation:   " << (m_LogJacobianDeterminantComputation ? "On" : "Off") << std::endl;
}
} // namespace itk

#endif
