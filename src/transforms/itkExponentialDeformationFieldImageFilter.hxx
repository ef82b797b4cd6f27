#ifndef itkExponentialDeformationFieldImageFilter_hxx
#define itkExponentialDeformationFieldImageFilter_hxx

#include "itkExponentialDeformationFieldImageFilter.h"
#include "itkImageScanlineConstIterator.h"
#include "itkImageScanlineIterator.h"
#include "itkProgressReporter.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace itk
{
template<typename TInputImage, typename TOutputImage>
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::ExponentialDeformationFieldImageFilter()
  : m_Divider(DividerType::New())
  , m_Multiplier(MultiplierType::New())
  , m_Caster(CasterType::New())
  , m_Negater(NegaterType::New())
  , m_Warper(WarperType::New())
  , m_Adder(AdderType::New())
{
  m_Warper->SetInterpolator(FieldInterpolatorType::New());
  m_Adder->InPlaceOn();
}

template<typename TInputImage, typename TOutputImage>
void
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "AutomaticNumberOfIterations: " << m_AutomaticNumberOfIterations << std::endl;
  os << indent << "MaximumNumberOfIterations:   " << m_MaximumNumberOfIterations << std::endl;
  os << indent << "ComputeInverse:   " << (m_ComputeInverse ? "On" : "Off") << std::endl;
}

template<typename TInputImage, typename TOutputImage>
unsigned int
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::ComputeNumberOfSquarings(const OutputImageType * f)
{
  if (!m_AutomaticNumberOfIterations)
  {
    return m_MaximumNumberOfIterations;
  }

  double minSpacing = f->GetSpacing()[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    if (f->GetSpacing()[d] < minSpacing)
    {
      minSpacing = f->GetSpacing()[d];
    }
  }

  // The largest squared norm, one local maximum per work unit; a maximum does not depend
  // on the order in which the work units merge.
  double     maxNorm2 = 0.0;
  std::mutex maxMutex;
  auto *     threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  threader->template ParallelizeImageRegion<ImageDimension>(
    f->GetRequestedRegion(),
    [f, &maxNorm2, &maxMutex](const RegionType & region)
    {
      double                                      localMax = 0.0;
      ImageScanlineConstIterator<OutputImageType> it(f, region);
      while (!it.IsAtEnd())
      {
        while (!it.IsAtEndOfLine())
        {
          const double norm2 = it.Get().GetSquaredNorm();
          if (norm2 > localMax)
          {
            localMax = norm2;
          }
          ++it;
        }
        it.NextLine();
      }
      const std::lock_guard<std::mutex> lock(maxMutex);
      if (localMax > maxNorm2)
      {
        maxNorm2 = localMax;
      }
    },
    nullptr);

  return this->NumberOfSquaringsFor(maxNorm2, minSpacing);
}

template<typename TInputImage, typename TOutputImage>
unsigned int
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::NumberOfSquaringsFor(double maxNorm2,
                                                                                        double minSpacing) const
{
  // e = log2(m / h) + 2: the first step f / 2^n then stays below h / 4 (n > e - 1).
  const double e = 0.5 * std::log(maxNorm2 / (minSpacing * minSpacing)) / 0.6931471805599453 + 2.0;
  if (!(e >= 0.0))
  {
    // Negative, or NaN; a zero field gives minus infinity.
    return 0;
  }
  // Compared before the conversion, so that an infinite e (a field whose squared norm
  // overflows) is capped rather than converted.
  if (e + 1.0 >= static_cast<double>(m_MaximumNumberOfIterations))
  {
    return m_MaximumNumberOfIterations;
  }
  return static_cast<unsigned int>(e + 1.0);
}

template<typename TInputImage, typename TOutputImage>
void
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  const InputImageType * inputPtr = this->GetInput();
  const RegionType       region   = inputPtr->GetRequestedRegion();
  if (region.GetNumberOfPixels() > 0 && region == this->GetOutput()->GetRequestedRegion() &&
      inputPtr->GetBufferedRegion().IsInside(region))
  {
    this->GenerateDataFused();
  }
  else
  {
    this->GenerateDataWithFilters();
  }
}

template<typename TInputImage, typename TOutputImage>
void
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::GenerateDataFused()
{
  static_assert(ImageDimension == 3, "the fused passes are written for three dimensions");
  using IndexType      = typename OutputImageType::IndexType;
  using PointType      = typename OutputImageType::PointType;
  using ValueType      = typename OutputPixelType::ValueType;

  const InputImageType * inputPtr  = this->GetInput();
  OutputImageType *      outputPtr = this->GetOutput();
  const RegionType       region    = inputPtr->GetRequestedRegion();
  auto *                 threader  = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  const auto parallel = [threader, &region](auto body)
  { threader->template ParallelizeImageRegion<ImageDimension>(region, body, nullptr); };

  outputPtr->SetBufferedRegion(region);
  outputPtr->Allocate(false);

  // f = factor * v as the multiplier forms it; its largest squared norm, one maximum per
  // work unit (a maximum does not depend on the order in which they merge).
  const double factor   = m_MultiplicativeFactor;
  double       maxNorm2 = 0.0;
  {
    std::mutex maxMutex;
    parallel(
      [inputPtr, factor, &maxNorm2, &maxMutex](const RegionType & piece)
      {
        double localMax = 0.0;
        for (ImageScanlineConstIterator<InputImageType> it(inputPtr, piece); !it.IsAtEnd(); it.NextLine())
        {
          for (; !it.IsAtEndOfLine(); ++it)
          {
            const auto   f     = static_cast<OutputPixelType>(it.Get() * factor);
            const double norm2 = f.GetSquaredNorm();
            if (norm2 > localMax)
            {
              localMax = norm2;
            }
          }
        }
        const std::lock_guard<std::mutex> lock(maxMutex);
        if (localMax > maxNorm2)
        {
          maxNorm2 = localMax;
        }
      });
  }
  unsigned int numberOfSquarings = m_MaximumNumberOfIterations;
  if (m_AutomaticNumberOfIterations)
  {
    double minSpacing = inputPtr->GetSpacing()[0];
    for (unsigned int d = 1; d < ImageDimension; ++d)
    {
      minSpacing = std::min(minSpacing, inputPtr->GetSpacing()[d]);
    }
    numberOfSquarings = this->NumberOfSquaringsFor(maxNorm2, minSpacing);
  }

  ProgressReporter progress(this, 0, numberOfSquarings + 1, numberOfSquarings + 1);

  // The squarings alternate between the output and the scratch field; the first step goes
  // where the last squaring leaves the output.
  OutputImageType * buffers[2] = { outputPtr, outputPtr };
  if (numberOfSquarings > 0)
  {
    if (m_Scratch.IsNull())
    {
      m_Scratch = OutputImageType::New();
    }
    m_Scratch->CopyInformation(outputPtr);
    m_Scratch->SetRegions(region);
    m_Scratch->Allocate(false);
    buffers[1] = m_Scratch;
  }
  OutputImageType * first = buffers[numberOfSquarings % 2];

  // u0 = f, -f, or +-f / 2^n, with 2^n exact in double for any n.
  const bool   inverse = m_ComputeInverse;
  const double divisor =
    numberOfSquarings == 0 ? 1.0 : std::ldexp(1.0, static_cast<int>(numberOfSquarings)) * (inverse ? -1.0 : 1.0);
  const unsigned int n = numberOfSquarings;
  parallel(
    [inputPtr, first, factor, inverse, divisor, n](const RegionType & piece)
    {
      ImageScanlineConstIterator<InputImageType> in(inputPtr, piece);
      ImageScanlineIterator<OutputImageType>     out(first, piece);
      for (; !in.IsAtEnd(); in.NextLine(), out.NextLine())
      {
        for (; !in.IsAtEndOfLine(); ++in, ++out)
        {
          const auto f = static_cast<OutputPixelType>(in.Get() * factor);
          if (n == 0)
          {
            out.Set(inverse ? static_cast<OutputPixelType>(-f) : f);
          }
          else
          {
            out.Set(static_cast<OutputPixelType>(f / divisor));
          }
        }
      }
    });
  progress.CompletedPixel();

  // Each squaring: u <- u + u o (Id + u), the warp of the field by itself with linear
  // interpolation inside and the nearest voxel's value outside, as the warp filter and its
  // interpolator compute it, and the sum, in one pass.
  const IndexType start = region.GetIndex();
  IndexType       end;
  OffsetValueType stride[ImageDimension];
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    end[d]    = start[d] + static_cast<IndexValueType>(region.GetSize(d)) - 1;
    stride[d] = d == 0 ? 1 : stride[d - 1] * static_cast<OffsetValueType>(region.GetSize(d - 1));
  }
  for (unsigned int i = 0; i < numberOfSquarings; ++i)
  {
    const OutputImageType * const u       = buffers[(numberOfSquarings - i) % 2];
    OutputImageType * const       next    = buffers[(numberOfSquarings - i + 1) % 2];
    const OutputPixelType * const uBuffer = u->GetBufferPointer();
    parallel(
      [u, next, uBuffer, start, end, stride](const RegionType & piece)
      {
        ImageScanlineIterator<OutputImageType> out(next, piece);
        for (; !out.IsAtEnd(); out.NextLine())
        {
          IndexType index = out.GetIndex();
          for (; !out.IsAtEndOfLine(); ++out, ++index[0])
          {
            OffsetValueType here = 0;
            for (unsigned int d = 0; d < ImageDimension; ++d)
            {
              here += (index[d] - start[d]) * stride[d];
            }
            const OutputPixelType & displacement = uBuffer[here];
            PointType               point;
            u->TransformIndexToPhysicalPoint(index, point);
            for (unsigned int j = 0; j < ImageDimension; ++j)
            {
              point[j] += displacement[j];
            }
            const auto cindex = u->template TransformPhysicalPointToContinuousIndex<double>(point);

            IndexType baseIndex;
            double    distance[ImageDimension];
            for (unsigned int d = 0; d < ImageDimension; ++d)
            {
              baseIndex[d] = Math::Floor<IndexValueType>(cindex[d]);
              if (baseIndex[d] >= start[d])
              {
                if (baseIndex[d] < end[d])
                {
                  distance[d] = cindex[d] - static_cast<double>(baseIndex[d]);
                }
                else
                {
                  baseIndex[d] = end[d];
                  distance[d]  = 0.0;
                }
              }
              else
              {
                baseIndex[d] = start[d];
                distance[d]  = 0.0;
              }
            }
            OffsetValueType base = 0;
            for (unsigned int d = 0; d < ImageDimension; ++d)
            {
              base += (baseIndex[d] - start[d]) * stride[d];
            }
            double warped[ImageDimension] = { 0.0, 0.0, 0.0 };
            double totalOverlap           = 0.0;
            for (unsigned int counter = 0; counter < (1u << ImageDimension); ++counter)
            {
              double          overlap  = 1.0;
              OffsetValueType neighbor = base;
              unsigned int    upper    = counter;
              for (unsigned int d = 0; d < ImageDimension; ++d)
              {
                if (upper & 1)
                {
                  neighbor += stride[d];
                  overlap *= distance[d];
                }
                else
                {
                  overlap *= 1.0 - distance[d];
                }
                upper >>= 1;
              }
              if (overlap)
              {
                const OutputPixelType & value = uBuffer[neighbor];
                for (unsigned int k = 0; k < ImageDimension; ++k)
                {
                  warped[k] += overlap * static_cast<double>(value[k]);
                }
                totalOverlap += overlap;
              }
              if (totalOverlap == 1.0)
              {
                break;
              }
            }
            OutputPixelType sum;
            for (unsigned int k = 0; k < ImageDimension; ++k)
            {
              sum[k] = displacement[k] + static_cast<ValueType>(warped[k]);
            }
            out.Set(sum);
          }
        }
      });
    progress.CompletedPixel();
  }
  this->GetOutput()->Modified();
}

template<typename TInputImage, typename TOutputImage>
void
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::GenerateDataWithFilters()
{
  const InputImageType * inputPtr  = this->GetInput();
  OutputImageType *      outputPtr = this->GetOutput();

  const ThreadIdType workUnits = this->GetNumberOfWorkUnits();
  m_Multiplier->SetNumberOfWorkUnits(workUnits);
  m_Divider->SetNumberOfWorkUnits(workUnits);
  m_Caster->SetNumberOfWorkUnits(workUnits);
  m_Negater->SetNumberOfWorkUnits(workUnits);
  m_Warper->SetNumberOfWorkUnits(workUnits);
  m_Adder->SetNumberOfWorkUnits(workUnits);

  // f = factor * v, over the region asked of this filter (the field sizes change from one
  // update to the next in a multi-resolution run, so the region is set every time).
  m_Multiplier->SetInput(inputPtr);
  m_Multiplier->SetConstant(m_MultiplicativeFactor);
  m_Multiplier->GetOutput()->SetRequestedRegion(inputPtr->GetRequestedRegion());
  m_Multiplier->Update();
  OutputImageType * f = m_Multiplier->GetOutput();

  const unsigned int numberOfSquarings = this->ComputeNumberOfSquarings(f);

  ProgressReporter progress(this, 0, numberOfSquarings + 1, numberOfSquarings + 1);

  if (numberOfSquarings == 0)
  {
    if (!m_ComputeInverse)
    {
      m_Caster->SetInput(f);
      m_Caster->GraftOutput(outputPtr);
      m_Caster->Update();
      this->GraftOutput(m_Caster->GetOutput());
    }
    else
    {
      m_Negater->SetInput(f);
      m_Negater->GraftOutput(outputPtr);
      m_Negater->Update();
      this->GraftOutput(m_Negater->GetOutput());
    }
    // The scaled field is not needed until the next update.
    f->ReleaseData();
    this->GetOutput()->Modified();
    progress.CompletedPixel();
    return;
  }

  // First order approximation: u0 = +-f / 2^n, with 2^n exact in double for any n.
  const double divisor = std::ldexp(1.0, static_cast<int>(numberOfSquarings));
  m_Divider->SetInput(f);
  m_Divider->GraftOutput(outputPtr);
  m_Divider->SetConstant(m_ComputeInverse ? -divisor : divisor);
  m_Divider->Update();
  this->GraftOutput(m_Divider->GetOutput());
  this->GetOutput()->Modified();

  m_Warper->SetOutputOrigin(f->GetOrigin());
  m_Warper->SetOutputSpacing(f->GetSpacing());
  m_Warper->SetOutputDirection(f->GetDirection());
  f->ReleaseData();
  progress.CompletedPixel();

  for (unsigned int i = 0; i < numberOfSquarings; ++i)
  {
    // w(x) = u(x + u(x)), then u <- u + w in u's own buffer.
    m_Warper->SetInput(this->GetOutput());
    m_Warper->SetDisplacementField(this->GetOutput());
    m_Warper->GetOutput()->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
    m_Warper->Update();

    OutputImagePointer warped = m_Warper->GetOutput();
    warped->DisconnectPipeline();

    m_Adder->SetInput1(this->GetOutput());
    m_Adder->SetInput2(warped);
    m_Adder->GetOutput()->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
    m_Adder->Update();
    this->GraftOutput(m_Adder->GetOutput());
    // The warped copy is replaced at the next squaring; free it now so that it is not kept
    // between updates.
    warped->ReleaseData();
    this->GetOutput()->Modified();
    progress.CompletedPixel();
  }
}
} // namespace itk

#endif
