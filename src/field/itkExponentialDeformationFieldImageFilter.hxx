#ifndef itkExponentialDeformationFieldImageFilter_hxx
#define itkExponentialDeformationFieldImageFilter_hxx

#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "simd/itkAVX2Dispatch.h"
#include "itkImageScanlineConstIterator.h"
#include "itkImageScanlineIterator.h"
#include "itkProgressReporter.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

namespace itk
{
namespace ExponentialDeformationFieldDetail
{
#ifdef ITK_AVX2_DISPATCH
/** The largest squared norm of factor * v over the count vectors of three doubles at v,
 * four at a time, and localMax if larger; a NaN norm is passed over, as the one-voxel loop
 * does. Returns the number of vectors done, a multiple of four. */
__attribute__((target("avx2"))) inline SizeValueType
MaxSquaredNormLineAVX2(const double * v, SizeValueType count, double factor, double & localMax)
{
  const __m256d scale   = _mm256_set1_pd(factor);
  __m256d       largest = _mm256_set1_pd(localMax);
  SizeValueType x       = 0;
  for (; x + 4 <= count; x += 4)
  {
    const double * const p  = v + 3 * x;
    const __m256d        fx = _mm256_mul_pd(_mm256_setr_pd(p[0], p[3], p[6], p[9]), scale);
    const __m256d        fy = _mm256_mul_pd(_mm256_setr_pd(p[1], p[4], p[7], p[10]), scale);
    const __m256d        fz = _mm256_mul_pd(_mm256_setr_pd(p[2], p[5], p[8], p[11]), scale);
    const __m256d        norm2 =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fx, fx), _mm256_mul_pd(fy, fy)), _mm256_mul_pd(fz, fz));
    // The second operand where the first is NaN: a NaN norm leaves the maximum as it is.
    largest = _mm256_max_pd(norm2, largest);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, largest);
  for (const double lane : lanes)
  {
    if (lane > localMax)
    {
      localMax = lane;
    }
  }
  return x;
}
#endif
} // namespace ExponentialDeformationFieldDetail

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
    // Four voxels at a time where the pixels are three doubles side by side.
    constexpr bool threeDoubles = std::is_same<typename InputImageType::PixelType, Vector<double, 3>>::value &&
                                  std::is_same<OutputPixelType, Vector<double, 3>>::value;
    const bool lanes4 = threeDoubles && m_UseAVX2 && ProcessorHasAVX2();
    parallel(
      [inputPtr, factor, lanes4, &maxNorm2, &maxMutex](const RegionType & piece)
      {
        double     localMax = 0.0;
        const auto consider = [factor, &localMax](const typename InputImageType::PixelType & v)
        {
          const auto   f     = static_cast<OutputPixelType>(v * factor);
          const double norm2 = f.GetSquaredNorm();
          if (norm2 > localMax)
          {
            localMax = norm2;
          }
        };
        for (ImageScanlineConstIterator<InputImageType> it(inputPtr, piece); !it.IsAtEnd(); it.NextLine())
        {
#ifdef ITK_AVX2_DISPATCH
          if (lanes4)
          {
            const auto * const  line  = inputPtr->GetBufferPointer() + inputPtr->ComputeOffset(it.GetIndex());
            const SizeValueType count = piece.GetSize(0);
            SizeValueType       x     = ExponentialDeformationFieldDetail::MaxSquaredNormLineAVX2(
              reinterpret_cast<const double *>(line), count, factor, localMax);
            for (; x < count; ++x)
            {
              consider(line[x]);
            }
            it.GoToEndOfLine();
            continue;
          }
#endif
          for (; !it.IsAtEndOfLine(); ++it)
          {
            consider(it.Get());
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
  const double inverseDivisor      = std::ldexp(1.0, -static_cast<int>(numberOfSquarings)) * (inverse ? -1.0 : 1.0);
  const OutputImageType * previous = nullptr;
  for (unsigned int i = 0; i < numberOfSquarings; ++i)
  {
    OutputImageType * const next = (numberOfSquarings - 1 - i) % 2 == 0 ? outputPtr : m_ScratchField.GetPointer();
    if (i == 0)
    {
      // A factor of one changes no value (x * 1 is x): the first step is one product then.
      FirstSquaring::Square(inputPtr,
                            factor == 1.0 ? FirstSquaring::SourceScaling::Scale
                                          : FirstSquaring::SourceScaling::FactorThenScale,
                            factor,
                            inverseDivisor,
                            next,
                            threader,
                            this->GetNumberOfWorkUnits());
    }
    else
    {
      Squaring::Square(previous, Squaring::SourceScaling::None, 1.0, 1.0, next, threader, this->GetNumberOfWorkUnits());
    }
    previous = next;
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
