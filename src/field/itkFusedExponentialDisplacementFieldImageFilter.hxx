/*
 * Computes the exponential of a velocity field by scaling and squaring: the field is divided by
 * 2^n, then composed with itself n times. GenerateData first gets n from ComputeNumberOfSquarings,
 * and hands the cases it does not handle to the superclass before allocating anything. The
 * squarings alternate between the output and a scratch field kept between runs, with the starting
 * buffer picked so that the last result lands in the output. With n = 0 the field is copied, or
 * negated for the inverse.
 */
#ifndef itkFusedExponentialDisplacementFieldImageFilter_hxx
#define itkFusedExponentialDisplacementFieldImageFilter_hxx

#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"

#include "field/itkImageRegionLines.h"
#include "field/itkPassPieces.h"
#include "itkMath.h"
#include "field/itkDisplacementFieldSquaring.h"
#include "itkMultiThreaderBase.h"
#include "itkProgressReporter.h"

#include <algorithm>
#include <mutex>

namespace itk
{
// With the automatic choice off, the maximum is itself the number of squarings. Otherwise n comes
// from the largest vector norm, in units of the smallest spacing, so that norm / 2^n stays below a
// quarter unless the maximum cuts n short.
template<typename TInputImage, typename TOutputImage>
unsigned int
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::ComputeNumberOfSquarings(
  const InputImageType * input) const
{
  if (!this->GetAutomaticNumberOfIterations())
  {
    return this->GetMaximumNumberOfIterations();
  }

  // The largest norm is the same whichever work unit finds it.
  InputPixelRealValueType maxnorm2 = 0.0;
  std::mutex              maxMutex;
  const auto              largest = [&](const RegionType & piece)
  {
    // Each piece keeps its own maximum and takes the lock once, at its end, rather than for each
    // pixel.
    InputPixelRealValueType local = 0.0;
    ForEachLineOfRegion(input,
                        piece,
                        [&](const auto &, OffsetValueType offset, SizeValueType length)
                        {
                          const InputPixelType * p = input->GetBufferPointer() + offset;
                          for (SizeValueType x = 0; x < length; ++x)
                          {
                            const InputPixelRealValueType norm2 = p[x].GetSquaredNorm();
                            if (norm2 > local)
                            {
                              local = norm2;
                            }
                          }
                        });
    const std::lock_guard<std::mutex> lock(maxMutex);
    if (local > maxnorm2)
    {
      maxnorm2 = local;
    }
  };
  MultiThreaderBase * threader = const_cast<Self *>(this)->GetMultiThreader();
  threader->SetNumberOfWorkUnits(PassPieces(this->GetNumberOfWorkUnits()));
  threader->template ParallelizeImageRegion<ImageDimension>(input->GetRequestedRegion(), largest, nullptr);

  // From here on, the library's own rule, step by step.
  double minpixelspacing = input->GetSpacing()[0];
  for (unsigned int i = 1; i < ImageDimension; ++i)
  {
    if (input->GetSpacing()[i] < minpixelspacing)
    {
      minpixelspacing = input->GetSpacing()[i];
    }
  }
  // maxnorm2 is a square, so the spacing is squared too, and halving the logarithm below takes the
  // root. For a norm of 10 spacings this gives 100, then 2 + 3.32 = 5.32; adding 1 and truncating
  // makes 6 squarings, and a scaled norm of 10 / 64 = 0.16.
  maxnorm2 /= Math::sqr(minpixelspacing);
  const InputPixelRealValueType numiterfloat =
    (maxnorm2 > 0) ? 2.0 + 0.5 * std::log(maxnorm2) / Math::ln2 : NumericTraits<InputPixelRealValueType>::min();
  unsigned int numiter = 0;
  // A negative value, from a norm below a quarter of the spacing, means no squaring. A zero field
  // gets the smallest positive number in place of the logarithm of zero, and so one squaring if
  // the maximum allows it.
  if (numiterfloat >= 0.0)
  {
    numiter = std::min(static_cast<unsigned int>(numiterfloat + 1.0), this->GetMaximumNumberOfIterations());
  }
  return numiter;
}

template<typename TInputImage, typename TOutputImage>
void
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  const InputImageType * input  = this->GetInput();
  OutputImageType *      output = this->GetOutput();

  const unsigned int numiter = this->ComputeNumberOfSquarings(input);
  // Beyond 30 squarings 2^n is no longer an int, as the library computes it.
  if (!input->GetBufferedRegion().IsInside(output->GetRequestedRegion()) || numiter > 30)
  {
    // Also taken when the input buffer does not cover the requested output, since the loops below
    // read the input at output indices without a bounds check.
    this->Superclass::GenerateData();
    return;
  }

  // One step for the scaling and one for each squaring; with no squaring, the copy is the single
  // step.
  ProgressReporter progress(this, 0, numiter + 1, numiter + 1);
  this->AllocateOutputs();

  if (numiter == 0)
  {
    if (!this->GetComputeInverse())
    {
      const RegionType region = output->GetBufferedRegion();
      const auto       copy   = [&](const RegionType & piece)
      {
        ForEachLineOfRegion(output,
                            piece,
                            [&](const auto & index, OffsetValueType offset, SizeValueType length)
                            {
                              const InputPixelType * in  = input->GetBufferPointer() + input->ComputeOffset(index);
                              OutputPixelType *      out = output->GetBufferPointer() + offset;
                              for (SizeValueType x = 0; x < length; ++x)
                              {
                                for (unsigned int k = 0; k < ImageDimension; ++k)
                                {
                                  out[x][k] = static_cast<typename OutputPixelType::ValueType>(in[x][k]);
                                }
                              }
                            });
      };
      this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
      this->GetMultiThreader()->template ParallelizeImageRegion<ImageDimension>(region, copy, nullptr);
    }
    else
    {
      this->Divide(input, static_cast<InputPixelRealValueType>(-1), output);
    }
    progress.CompletedPixel();
    return;
  }

  // Made on the first run that squares, then reused. Its geometry and region are set again each
  // time, since the output's may have changed.
  if (!m_ScratchField)
  {
    m_ScratchField = OutputImageType::New();
  }
  m_ScratchField->CopyInformation(output);
  m_ScratchField->SetRegions(output->GetBufferedRegion());
  m_ScratchField->Allocate();

  // u0 = f / 2^n, as the library divides; the reciprocal of a power of two is exact, so
  // scaling by it gives the same bits.
  const InputPixelRealValueType divisor = this->GetComputeInverse()
                                            ? -static_cast<InputPixelRealValueType>(1 << numiter)
                                            : static_cast<InputPixelRealValueType>(1 << numiter);
  progress.CompletedPixel();

  // The last squaring must land in the output: start in whichever buffer makes it so.
  OutputImageType * buffers[2] = { output, m_ScratchField.GetPointer() };
  // With n = 3 the results go to output, scratch, output; with n = 2 they go to scratch, output.
  unsigned int      target     = (numiter % 2 == 1) ? 0 : 1;
  // Scaling and first squaring are one call, so f / 2^n is not stored on its own. A negative
  // divisor starts from -f / 2^n instead, which leads to the exponential of -f, the inverse.
  FirstSquaring::Square(input,
                        FirstSquaring::SourceScaling::Scale,
                        1.0,
                        1.0 / divisor,
                        buffers[target],
                        this->GetMultiThreader(),
                        this->GetNumberOfWorkUnits());
  progress.CompletedPixel();
  for (unsigned int i = 1; i < numiter; ++i)
  {
    // Source and destination are different buffers on every turn; after the swap, target again
    // names the newest result.
    Squaring::Square(buffers[target],
                     Squaring::SourceScaling::None,
                     1.0,
                     1.0,
                     buffers[1 - target],
                     this->GetMultiThreader(),
                     this->GetNumberOfWorkUnits());
    target = 1 - target;
    progress.CompletedPixel();
  }
}

// Source and destination may be buffered over different regions, so each line's offset is worked
// out in both. The source buffer must cover the destination's.
template<typename TInputImage, typename TOutputImage>
void
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::Divide(const InputImageType *  source,
                                                                                InputPixelRealValueType divisor,
                                                                                OutputImageType *       destination)
{
  const auto divide = [&](const RegionType & piece)
  {
    ForEachLineOfRegion(destination,
                        piece,
                        [&](const auto & index, OffsetValueType offset, SizeValueType length)
                        {
                          const InputPixelType * in  = source->GetBufferPointer() + source->ComputeOffset(index);
                          OutputPixelType *      out = destination->GetBufferPointer() + offset;
                          for (SizeValueType x = 0; x < length; ++x)
                          {
                            out[x] = static_cast<OutputPixelType>(in[x] / divisor);
                          }
                        });
  };
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  this->GetMultiThreader()->template ParallelizeImageRegion<ImageDimension>(
    destination->GetBufferedRegion(), divide, nullptr);
}

template<typename TInputImage, typename TOutputImage>
void
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::ReleaseScratchField()
{
  // Initialize frees the pixels but keeps the object, so the next run that squares has only to
  // allocate again.
  if (m_ScratchField)
  {
    m_ScratchField->Initialize();
  }
}

template<typename TInputImage, typename TOutputImage>
void
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os,
                                                                                   Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "ScratchField: " << m_ScratchField.GetPointer() << std::endl;
}
} // namespace itk

#endif
