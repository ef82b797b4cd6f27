/*
 * Integrates a stationary velocity field into the displacement of its flow, starting from the
 * small step w = f / 2^n. GenerateData gets n from the step-count policy, then Square doubles the
 * step n times or ForwardEuler appends w 2^n - 1 times. When the log-Jacobian map is wanted, w is
 * stored as a field of its own, its divergence seeds m_LogJacobian, and AdvanceLogJacobian must
 * run once per composition with the displacement that composition warps by. Without the map, the
 * squaring route reads the input directly.
 */
#ifndef itkVelocityFieldExponential_hxx
#define itkVelocityFieldExponential_hxx

#include "field/itkVelocityFieldExponential.h"

#include "field/itkDivergence.h"
#include "field/itkImageRegionLines.h"
#include "field/itkPassPieces.h"
#include "simd/itkLineReductions.h"

#include "itkAddImageFilter.h"
#include "itkComposeDisplacementFieldsImageFilter.h"
#include "itkProgressReporter.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"
#include "itkWarpImageFilter.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

namespace itk
{
template<typename TInputImage, typename TOutputImage>
auto
VelocityFieldExponential<TInputImage, TOutputImage>::GetLogJacobianDeterminant() const -> LogJacobianImagePointer
{
  if (!m_LogJacobianDeterminantComputation)
  {
    itkExceptionMacro(<< "Log Jacobian Computation was not enabled");
  }
  return m_LogJacobian;
}

// Drops the pixels but keeps the image object, so filters that share it stay linked to the same
// one; Square sets its regions and allocates it again when n > 1.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::ReleaseScratchField()
{
  if (m_ScratchField)
  {
    m_ScratchField->Initialize();
  }
}

// Each piece finds its own maximum without locking and merges it at the end, so the mutex is taken
// once per piece, not per voxel. The result stays squared, which spares a root per voxel.
template<typename TInputImage, typename TOutputImage>
double
VelocityFieldExponential<TInputImage, TOutputImage>::LargestSquaredNorm(const InputImageType * input,
                                                                        const RegionType &     region) const
{
  constexpr bool threeDoubles = std::is_same<InputPixelType, Vector<double, 3>>::value;
  const double   factor       = m_MultiplicativeFactor;
  // One maximum per work unit; a maximum does not depend on the order in which they merge.
  double     maxNorm2 = 0.0;
  std::mutex maxMutex;
  const auto largest = [&](const RegionType & piece)
  {
    double local = 0.0;
    ForEachLineOfRegion(input,
                        piece,
                        [&](const auto &, OffsetValueType offset, SizeValueType length)
                        {
                          const InputPixelType * const p = input->GetBufferPointer() + offset;
                          if constexpr (threeDoubles)
                          {
                            local = simd::MaxSquaredNormOfScaledVectors(p[0].GetDataPointer(), length, factor, local);
                          }
                          else
                          {
                            for (SizeValueType x = 0; x < length; ++x)
                            {
                              const double norm2 = static_cast<OutputPixelType>(p[x] * factor).GetSquaredNorm();
                              // A NaN norm fails this comparison and leaves the maximum as it was.
                              if (norm2 > local)
                              {
                                local = norm2;
                              }
                            }
                          }
                        });
    const std::lock_guard<std::mutex> lock(maxMutex);
    if (local > maxNorm2)
    {
      maxNorm2 = local;
    }
  };
  MultiThreaderBase * threader = const_cast<Self *>(this)->GetMultiThreader();
  threader->SetNumberOfWorkUnits(PassPieces(this->GetNumberOfWorkUnits()));
  threader->template ParallelizeImageRegion<ImageDimension>(region, largest, nullptr);
  return maxNorm2;
}

template<typename TInputImage, typename TOutputImage>
unsigned int
VelocityFieldExponential<TInputImage, TOutputImage>::NumberOfSquaringsFor(double maxNorm2, double minSpacing) const
{
  // log2(m / h) + k: the first step f / 2^n then stays below h * 2^(1 - k), h / 4 by default.
  // Added as (k - 1) + 1 so that the default counts to the same bits as it always did.
  const double e = 0.5 * std::log(maxNorm2 / (minSpacing * minSpacing)) / 0.6931471805599453 +
                   (static_cast<double>(m_SquaringMargin) - 1.0) + 1.0;
  // Written as a negation so that NaN is taken here along with zero; the minimum keeps a limit of
  // 0 iterations in force.
  if (!(maxNorm2 > 0.0) && m_SquaringCountRule == SquaringCountRule::ImageLibrary)
  {
    // The library counts from the smallest positive double there.
    return std::min(1u, this->GetMaximumNumberOfIterations());
  }
  if (!(e >= 0.0))
  {
    // Negative, or NaN; a zero field gives minus infinity.
    return 0;
  }
  // Compared before the conversion, so that an infinite e (a field whose squared norm
  // overflows) is capped rather than converted.
  if (e >= static_cast<double>(this->GetMaximumNumberOfIterations()))
  {
    return this->GetMaximumNumberOfIterations();
  }
  return static_cast<unsigned int>(e);
}

// With the automatic count off, the maximum is the count itself and the field is not scanned.
// Otherwise the smallest spacing is the strictest choice: a step under a quarter of it is under a
// quarter voxel along each axis.
template<typename TInputImage, typename TOutputImage>
unsigned int
VelocityFieldExponential<TInputImage, TOutputImage>::ComputeNumberOfSquarings(const InputImageType * input) const
{
  if (!this->GetAutomaticNumberOfIterations())
  {
    return this->GetMaximumNumberOfIterations();
  }
  double minSpacing = input->GetSpacing()[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    if (input->GetSpacing()[d] < minSpacing)
    {
      minSpacing = input->GetSpacing()[d];
    }
  }
  return this->NumberOfSquaringsFor(this->LargestSquaredNorm(input, input->GetRequestedRegion()), minSpacing);
}

// Writes the small step; scale carries both the 2^-n and the sign of an inverse. The input has to
// buffer the whole of the destination's buffered region, which holds because GenerateData takes
// that region from the input.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::ScaleInto(const InputImageType * input,
                                                               double                 scale,
                                                               OutputImageType *      destination)
{
  const double factor = m_MultiplicativeFactor;
  const auto   body   = [&](const RegionType & piece)
  {
    ForEachLineOfRegion(destination,
                        piece,
                        [&](const auto & index, OffsetValueType offset, SizeValueType length)
                        {
                          // The offset comes from the index, not from the destination's offset,
                          // since the two buffers need not start at the same voxel.
                          const InputPixelType * in  = input->GetBufferPointer() + input->ComputeOffset(index);
                          OutputPixelType *      out = destination->GetBufferPointer() + offset;
                          for (SizeValueType x = 0; x < length; ++x)
                          {
                            for (unsigned int k = 0; k < ImageDimension; ++k)
                            {
                              out[x][k] = static_cast<typename OutputPixelType::ValueType>(
                                (static_cast<double>(in[x][k]) * factor) * scale);
                            }
                          }
                        });
  };
  auto * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(PassPieces(this->GetNumberOfWorkUnits()));
  threader->template ParallelizeImageRegion<ImageDimension>(destination->GetBufferedRegion(), body, nullptr);
}

// Computes L(x + step(x)) + addend(x) on the output's grid and replaces m_LogJacobian with it. The
// addend may be m_LogJacobian itself, as in Square, because the old map is only read until the sum
// is complete.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::AdvanceLogJacobian(const OutputImageType *      step,
                                                                        const LogJacobianImageType * addend)
{
  using MapWarperType = WarpImageFilter<LogJacobianImageType, LogJacobianImageType, OutputImageType>;
  using MapAdderType  = AddImageFilter<LogJacobianImageType, LogJacobianImageType, LogJacobianImageType>;
  // A view of the step without a pipeline, so that the warp never reaches back into this filter.
  const OutputImagePointer stepView = OutputImageType::New();
  stepView->Graft(step);
  auto warper = MapWarperType::New();
  // The warp does not take its output origin, spacing and direction from its input; with its
  // defaults the map could be resampled on a different grid.
  warper->SetOutputOrigin(this->GetOutput()->GetOrigin());
  warper->SetOutputSpacing(this->GetOutput()->GetSpacing());
  warper->SetOutputDirection(this->GetOutput()->GetDirection());
  warper->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  warper->SetInput(m_LogJacobian);
  warper->SetDisplacementField(stepView);
  warper->UpdateLargestPossibleRegion();
  auto adder = MapAdderType::New();
  adder->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  adder->SetInput1(warper->GetOutput());
  adder->SetInput2(addend);
  adder->Update();
  LogJacobianImagePointer sum = adder->GetOutput();
  // Detached from the adder, which goes out of scope here, so that the map stands alone as the
  // input of the next step's warp.
  sum->DisconnectPipeline();
  m_LogJacobian = sum;
}

// Each pass reads previous and writes next, and the two must differ, since a warp reads voxels
// other than the one it writes. Counting the parity back from the last pass settles this: n = 3
// writes output, scratch, output, and n = 2 writes scratch, output. A single pass needs no scratch
// field. n must be at least 1, or nothing is written.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::Square(unsigned int             n,
                                                            double                   scale,
                                                            const OutputImageType *  w,
                                                            ProgressReporter &       progress)
{
  OutputImageType * const output = this->GetOutput();
  if (n > 1)
  {
    if (m_ScratchField.IsNull())
    {
      m_ScratchField = OutputImageType::New();
    }
    m_ScratchField->CopyInformation(output);
    m_ScratchField->SetRegions(output->GetBufferedRegion());
    m_ScratchField->Allocate(false);
  }
  auto * const            threader  = this->GetMultiThreader();
  const ThreadIdType      workUnits = this->GetNumberOfWorkUnits();
  const OutputImageType * previous  = w;
  for (unsigned int i = 0; i < n; ++i)
  {
    // The squarings alternate between the output and the scratch field so that the last
    // one writes the output.
    OutputImageType * const next = (n - 1 - i) % 2 == 0 ? output : m_ScratchField.GetPointer();
    // The map has to advance with the same u that is about to be squared, so this comes before
    // previous moves on to the new field.
    if (m_LogJacobian && previous)
    {
      this->AdvanceLogJacobian(previous, m_LogJacobian);
    }
    if (previous)
    {
      Squaring::Square(previous, Squaring::SourceScaling::None, 1.0, 1.0, next, threader, workUnits);
    }
    else
    {
      // A factor of one changes no value (x * 1 is x): the first step is one product then.
      FirstSquaring::Square(this->GetInput(),
                            m_MultiplicativeFactor == 1.0 ? FirstSquaring::SourceScaling::Scale
                                                          : FirstSquaring::SourceScaling::FactorThenScale,
                            m_MultiplicativeFactor,
                            scale,
                            next,
                            threader,
                            workUnits);
    }
    previous = next;
    progress.CompletedPixel();
  }
}

// The cost doubles with each unit of n: n = 3 takes 7 compositions and n = 10 takes 1023, against
// 3 and 10 squarings. phi starts as w, one step already taken, which is why the count is 2^n - 1.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::ForwardEuler(unsigned int n, OutputImageType * w)
{
  using ComposerType     = ComposeDisplacementFieldsImageFilter<OutputImageType, OutputImageType>;
  using InterpolatorType = VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<OutputImageType, double>;
  // Keeps div(w) alive: m_LogJacobian is replaced at each step, while this addend stays the same.
  const LogJacobianImagePointer stepLogJacobian = m_LogJacobian;
  auto                          composer        = ComposerType::New();
  composer->SetInterpolator(InterpolatorType::New());
  composer->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  const auto         steps = static_cast<SizeValueType>(std::ldexp(1.0, static_cast<int>(n)) - 1.0);
  OutputImagePointer phi   = w;
  for (SizeValueType k = 0; k < steps; ++k)
  {
    if (m_LogJacobian)
    {
      this->AdvanceLogJacobian(w, stepLogJacobian);
    }
    composer->SetDisplacementField(phi);
    composer->SetWarpingField(w);
    composer->Update();
    OutputImagePointer composed = composer->GetOutput();
    // Without this the composer would still own phi as its output while taking it as its input in
    // the next round.
    composed->DisconnectPipeline();
    phi = composed;
  }
  this->GraftOutput(phi);
}

// Chooses the route. Without a map, squaring needs no stored w, which saves one field of memory; a
// map or forward Euler needs it. At n = 0 the scaled field is already the answer for both schemes.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::GenerateData()
{
  static_assert(ImageDimension == 3, "the squarings are written for three dimensions");
  const InputImageType * input  = this->GetInput();
  OutputImageType *      output = this->GetOutput();
  const RegionType       region = input->GetBufferedRegion();
  output->SetBufferedRegion(region);
  output->Allocate(false);
  // Cleared first, since Square and ForwardEuler take a non-null map as the sign that it must be
  // advanced.
  m_LogJacobian = nullptr;

  const unsigned int n = this->ComputeNumberOfSquarings(input);
  // One step for the first stage, one for each squaring.
  ProgressReporter progress(this, 0, n + 1, n + 1);
  // u0 = +-f / 2^n; dividing by 2^n and multiplying by 2^-n round alike, both powers being exact.
  const double scale = std::ldexp(this->GetComputeInverse() ? -1.0 : 1.0, -static_cast<int>(n));
  const bool   euler = m_IterativeScheme == NumericalScheme::ForwardEuler && n > 0;
  if (!m_LogJacobianDeterminantComputation && !euler)
  {
    if (n == 0)
    {
      this->ScaleInto(input, scale, output);
    }
    progress.CompletedPixel();
    if (n > 0)
    {
      this->Square(n, scale, nullptr, progress);
    }
    output->Modified();
    return;
  }

  // The small step w itself is needed: its divergence starts the log-Jacobian map, and the
  // forward steps compose with it.
  OutputImagePointer w = OutputImageType::New();
  w->CopyInformation(output);
  w->SetRegions(region);
  w->Allocate(false);
  this->ScaleInto(input, scale, w);
  progress.CompletedPixel();
  if (m_LogJacobianDeterminantComputation)
  {
    // For a small step, log det(I + Dw) is close to the trace of Dw, which is div(w).
    m_LogJacobian = Divergence<OutputImageType, LogJacobianImageType>(w);
  }
  if (euler)
  {
    this->ForwardEuler(n, w);
  }
  else if (n == 0)
  {
    this->GraftOutput(w);
  }
  else
  {
    this->Square(n, scale, w, progress);
  }
  this->GetOutput()->Modified();
}

template<typename TInputImage, typename TOutputImage>
void
VelocityFieldExponential<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "SquaringCountRule: " << static_cast<int>(m_SquaringCountRule) << std::endl;
  os << indent << "SquaringMargin: " << m_SquaringMargin << std::endl;
  os << indent << "IterativeScheme: " << m_IterativeScheme << std::endl;
  os << indent << "MultiplicativeFactor: " << m_MultiplicativeFactor << std::endl;
  os << indent << "LogJacobianComputation:   " << (m_LogJacobianDeterminantComputation ? "On" : "Off") << std::endl;
  os << indent << "ScratchField: " << m_ScratchField.GetPointer() << std::endl;
}
} // namespace itk

#endif
