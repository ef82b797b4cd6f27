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
  os << indent << "ScratchField: " << m_ScratchField.GetPointer() << std::endl;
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

  const bool inverse = m_ComputeInverse;
  if (numberOfSquarings == 0)
  {
    // exp(f) ~ f, or -f.
    parallel(
      [inputPtr, outputPtr, factor, inverse](const RegionType & piece)
      {
        ImageScanlineConstIterator<InputImageType> in(inputPtr, piece);
        ImageScanlineIterator<OutputImageType>     out(outputPtr, piece);
        for (; !in.IsAtEnd(); in.NextLine(), out.NextLine())
        {
          for (; !in.IsAtEndOfLine(); ++in, ++out)
          {
            const auto f = static_cast<OutputPixelType>(in.Get() * factor);
            out.Set(inverse ? static_cast<OutputPixelType>(-f) : f);
          }
        }
      });
    progress.CompletedPixel();
    this->GetOutput()->Modified();
    return;
  }

  // The squarings alternate between the output and the scratch field so that the last one
  // writes the output; the first reads the velocity field and forms the first step
  // u0 = +-f / 2^n where it reads it. Dividing by 2^n and multiplying by 2^-n round alike,
  // both powers being exact.
  if (numberOfSquarings > 1)
  {
    if (m_ScratchField.IsNull())
    {
      m_ScratchField = OutputImageType::New();
    }
    m_ScratchField->CopyInformation(outputPtr);
    m_ScratchField->SetRegions(region);
    m_ScratchField->Allocate(false);
  }
  progress.CompletedPixel();
  const double inverseDivisor = std::ldexp(1.0, -static_cast<int>(numberOfSquarings)) * (inverse ? -1.0 : 1.0);
  const InputPixelType * const inputBuffer = inputPtr->GetBufferPointer();
  const auto                   firstStep   = [inputBuffer, factor, inverseDivisor](OffsetValueType o) -> OutputPixelType
  { return static_cast<OutputPixelType>(static_cast<OutputPixelType>(inputBuffer[o] * factor) * inverseDivisor); };
  // A factor of one changes no value (x * 1 is x): the first step is one product then.
  const auto unitFirstStep = [inputBuffer, inverseDivisor](OffsetValueType o) -> OutputPixelType
  { return static_cast<OutputPixelType>(static_cast<OutputPixelType>(inputBuffer[o]) * inverseDivisor); };

  const OutputImageType * previous = nullptr;
  for (unsigned int i = 0; i < numberOfSquarings; ++i)
  {
    OutputImageType * const next = (numberOfSquarings - 1 - i) % 2 == 0 ? outputPtr : m_ScratchField.GetPointer();
    if (i == 0 && factor == 1.0)
    {
      this->Square(inputPtr, unitFirstStep, next, region);
    }
    else if (i == 0)
    {
      this->Square(inputPtr, firstStep, next, region);
    }
    else
    {
      const OutputPixelType * const buffer = previous->GetBufferPointer();
      this->Square(
        previous, [buffer](OffsetValueType o) -> const OutputPixelType & { return buffer[o]; }, next, region);
    }
    previous = next;
    progress.CompletedPixel();
  }
  this->GetOutput()->Modified();
}

namespace ExponentialDeformationFieldImageFilterDetail
{
/** The matrices an image uses in its own index and point transforms, which the image
 * keeps protected: read through pointers to members, so that a loop can hold them in
 * locals and give the same values as the image's transforms. */
template<unsigned int VDimension>
struct ImageMatrices : public ImageBase<VDimension>
{
  using MatrixType = typename ImageBase<VDimension>::DirectionType;

  static const MatrixType &
  IndexToPoint(const ImageBase<VDimension> * image)
  {
    return image->*(&ImageMatrices::m_IndexToPhysicalPoint);
  }

  static const MatrixType &
  PointToIndex(const ImageBase<VDimension> * image)
  {
    return image->*(&ImageMatrices::m_PhysicalPointToIndex);
  }
};
} // namespace ExponentialDeformationFieldImageFilterDetail

template<typename TInputImage, typename TOutputImage>
template<typename TBufferImage, typename TSource>
void
ExponentialDeformationFieldImageFilter<TInputImage, TOutputImage>::Square(const TBufferImage * layout,
                                                                          const TSource &      u,
                                                                          OutputImageType *    next,
                                                                          const RegionType &   region)
{
  using ValueType = typename OutputPixelType::ValueType;
  using Matrices  = ExponentialDeformationFieldImageFilterDetail::ImageMatrices<ImageDimension>;

  // w(x) = u(x + u(x)) as the warp filter and its interpolator compute it: the point of the
  // index plus u(x), its continuous index, linear interpolation among the neighbours of the
  // region (the nearest voxel's value outside), skipping zero weights and stopping once
  // they sum to one; then next(x) = u(x) + w(x). u is read at offsets of layout's buffer.
  // The transforms are the image's own, written out with the same operations in the same
  // order on local copies of its matrices.
  constexpr unsigned int        N        = ImageDimension;
  const OutputImageType * const geometry = this->GetOutput();
  double                        origin[N];
  double                        toPoint[N][N];
  double                        toIndex[N][N];
  for (unsigned int r = 0; r < N; ++r)
  {
    origin[r] = geometry->GetOrigin()[r];
    for (unsigned int c = 0; c < N; ++c)
    {
      toPoint[r][c] = Matrices::IndexToPoint(geometry)[r][c];
      toIndex[r][c] = Matrices::PointToIndex(geometry)[r][c];
    }
  }
  IndexValueType  start[N];
  IndexValueType  end[N];
  IndexValueType  bufferStart[N];
  OffsetValueType stride[N];
  for (unsigned int d = 0; d < N; ++d)
  {
    start[d]       = region.GetIndex(d);
    end[d]         = start[d] + static_cast<IndexValueType>(region.GetSize(d)) - 1;
    bufferStart[d] = layout->GetBufferedRegion().GetIndex(d);
    stride[d]      = layout->GetOffsetTable()[d];
  }
  bool axisAligned = true;
  for (unsigned int r = 0; r < N; ++r)
  {
    for (unsigned int c = 0; c < N; ++c)
    {
      axisAligned = axisAligned && (r == c || (toPoint[r][c] == 0.0 && toIndex[r][c] == 0.0));
    }
  }
  OffsetValueType corner[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    corner[counter] =
      ((counter & 1) ? stride[0] : 0) + ((counter & 2) ? stride[1] : 0) + ((counter & 4) ? stride[2] : 0);
  }
  OutputPixelType * const nextBuffer = next->GetBufferPointer();
  const auto              nextStart  = next->GetBufferedRegion().GetIndex();
  const OffsetValueType * nextStride = next->GetOffsetTable();

  auto * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  threader->template ParallelizeImageRegion<N>(
    region,
    [&, corner, origin, toPoint, toIndex, start, end, bufferStart, stride, nextBuffer, nextStart](
      const RegionType & piece)
    {
      // Locals, so that the stores into the output cannot be taken to change them.
      const TSource                 source      = u;
      const OffsetValueType * const nextStrides = nextStride;
      const IndexValueType          length      = static_cast<IndexValueType>(piece.GetSize(0));
      const SizeValueType           lines       = piece.GetNumberOfPixels() / piece.GetSize(0);
      for (SizeValueType line = 0; line < lines; ++line)
      {
        IndexValueType  index[N] = { piece.GetIndex(0),
                                     piece.GetIndex(1) + static_cast<IndexValueType>(line % piece.GetSize(1)),
                                     piece.GetIndex(2) + static_cast<IndexValueType>(line / piece.GetSize(1)) };
        OffsetValueType here     = 0;
        OffsetValueType there    = 0;
        for (unsigned int d = 0; d < N; ++d)
        {
          here += (index[d] - bufferStart[d]) * stride[d];
          there += (index[d] - nextStart[d]) * nextStrides[d];
        }
        // With axis-aligned matrices the terms of the zero entries are zeros: leaving them
        // out changes at most the sign of a zero coordinate, which neither the floor nor the
        // weights see (a zero weight is skipped either way). Along a line only the first
        // coordinate of the point changes.
        const double pointY = origin[1] + toPoint[1][1] * index[1];
        const double pointZ = origin[2] + toPoint[2][2] * index[2];
        for (IndexValueType x = 0; x < length; ++x, ++index[0], ++here, ++there)
        {
          const auto & displacement = source(here);
          double       cindex[N];
          bool         done = false;
          if (axisAligned)
          {
            const double c0 = ((origin[0] + toPoint[0][0] * index[0]) + displacement[0]) - origin[0];
            const double c1 = (pointY + displacement[1]) - origin[1];
            const double c2 = (pointZ + displacement[2]) - origin[2];
            // A zero entry times an infinite coordinate is NaN: such voxels take the full sums.
            if (c0 - c0 == 0.0 && c1 - c1 == 0.0 && c2 - c2 == 0.0)
            {
              cindex[0] = toIndex[0][0] * c0;
              cindex[1] = toIndex[1][1] * c1;
              cindex[2] = toIndex[2][2] * c2;
              done      = true;
            }
          }
          if (!done)
          {
            double centred[N];
            for (unsigned int i = 0; i < N; ++i)
            {
              double point = origin[i];
              for (unsigned int j = 0; j < N; ++j)
              {
                point += toPoint[i][j] * index[j];
              }
              centred[i] = (point + displacement[i]) - origin[i];
            }
            for (unsigned int r = 0; r < N; ++r)
            {
              cindex[r] = 0.0;
              for (unsigned int c = 0; c < N; ++c)
              {
                cindex[r] += toIndex[r][c] * centred[c];
              }
            }
          }
          OffsetValueType base = 0;
          double          low[N];
          double          high[N];
          for (unsigned int r = 0; r < N; ++r)
          {
            IndexValueType b        = Math::Floor<IndexValueType>(cindex[r]);
            double         distance = 0.0;
            if (b >= start[r])
            {
              if (b < end[r])
              {
                distance = cindex[r] - static_cast<double>(b);
              }
              else
              {
                b = end[r];
              }
            }
            else
            {
              b = start[r];
            }
            low[r]  = 1.0 - distance;
            high[r] = distance;
            base += (b - bufferStart[r]) * stride[r];
          }

          // The eight neighbours in the interpolator's order (bit d of the counter picks the
          // upper neighbour along axis d), a weight being (w0 * w1) * w2 as its running product.
          const double ll         = low[0] * low[1];
          const double hl         = high[0] * low[1];
          const double lh         = low[0] * high[1];
          const double hh         = high[0] * high[1];
          const double overlap[8] = { ll * low[2],  hl * low[2],  lh * low[2],  hh * low[2],
                                      ll * high[2], hl * high[2], lh * high[2], hh * high[2] };
          double       w0         = 0.0;
          double       w1         = 0.0;
          double       w2         = 0.0;
          double       total      = 0.0;
          for (unsigned int counter = 0; counter < 8; ++counter)
          {
            const double weight = overlap[counter];
            if (weight)
            {
              const auto & value = source(base + corner[counter]);
              w0 += weight * static_cast<double>(value[0]);
              w1 += weight * static_cast<double>(value[1]);
              w2 += weight * static_cast<double>(value[2]);
              total += weight;
            }
            if (total == 1.0)
            {
              break;
            }
          }
          OutputPixelType & sum = nextBuffer[there];
          sum[0]                = displacement[0] + static_cast<ValueType>(w0);
          sum[1]                = displacement[1] + static_cast<ValueType>(w1);
          sum[2]                = displacement[2] + static_cast<ValueType>(w2);
        }
      }
    },
    nullptr);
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
