#ifndef itkGaussianFieldSmoother_hxx
#define itkGaussianFieldSmoother_hxx

#include "itkGaussianFieldSmoother.h"

#include "itkGaussianOperator.h"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

namespace itk
{
namespace GaussianFieldSmootherDetail
{
/** out[e] = the sum over the taps t of kernel[t] * sources[t][e], from a zero start and the
 * taps in order, for e < length: a block of outputs at a time, kept in registers. */
template<typename T>
void
AccumulateTaps(T * out, const T * const * sources, const T * kernel, SizeValueType taps, SizeValueType length)
{
  // For length 21, blocks start at e = 0 and 8, and the last loop does the remaining 5. Both loops
  // add the taps in the same order, so an output's value does not depend on which loop forms it.
  // The output must not overlap the sources: later outputs read source elements that an earlier
  // store would have changed.
  constexpr SizeValueType block = 8;
  SizeValueType           e     = 0;
  for (; e + block <= length; e += block)
  {
    T sum[block] = {};
    for (SizeValueType t = 0; t < taps; ++t)
    {
      const T         c      = kernel[t];
      const T * const source = sources[t] + e;
      for (SizeValueType i = 0; i < block; ++i)
      {
        sum[i] += c * source[i];
      }
    }
    for (SizeValueType i = 0; i < block; ++i)
    {
      out[e + i] = sum[i];
    }
  }
  for (; e < length; ++e)
  {
    T sum{};
    for (SizeValueType t = 0; t < taps; ++t)
    {
      sum += kernel[t] * sources[t][e];
    }
    out[e] = sum;
  }
}

// Sixteen outputs at a time in four 256-bit sums, then four, then one; without "fma" in
// the target the products and sums stay separate roundings, as in the plain loops.
__attribute__((target("avx2"))) inline void
AccumulateTapsAVX2(double * out, const double * const * sources, const double * kernel, SizeValueType taps, SizeValueType length)
{
  // For length 23, the first loop does 16 outputs, the second 4 and the scalar one 3.
  SizeValueType e = 0;
  for (; e + 16 <= length; e += 16)
  {
    __m256d s0 = _mm256_setzero_pd();
    __m256d s1 = _mm256_setzero_pd();
    __m256d s2 = _mm256_setzero_pd();
    __m256d s3 = _mm256_setzero_pd();
    for (SizeValueType t = 0; t < taps; ++t)
    {
      const __m256d        c      = _mm256_set1_pd(kernel[t]);
      const double * const source = sources[t] + e;
      // Unaligned loads are needed because the sources of the axis-0 pass are shifted from one
      // another by single voxels.
      s0                          = _mm256_add_pd(s0, _mm256_mul_pd(c, _mm256_loadu_pd(source)));
      s1                          = _mm256_add_pd(s1, _mm256_mul_pd(c, _mm256_loadu_pd(source + 4)));
      s2                          = _mm256_add_pd(s2, _mm256_mul_pd(c, _mm256_loadu_pd(source + 8)));
      s3                          = _mm256_add_pd(s3, _mm256_mul_pd(c, _mm256_loadu_pd(source + 12)));
    }
    _mm256_storeu_pd(out + e, s0);
    _mm256_storeu_pd(out + e + 4, s1);
    _mm256_storeu_pd(out + e + 8, s2);
    _mm256_storeu_pd(out + e + 12, s3);
  }
  for (; e + 4 <= length; e += 4)
  {
    __m256d sum = _mm256_setzero_pd();
    for (SizeValueType t = 0; t < taps; ++t)
    {
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(kernel[t]), _mm256_loadu_pd(sources[t] + e)));
    }
    _mm256_storeu_pd(out + e, sum);
  }
  for (; e < length; ++e)
  {
    double sum = 0.0;
    for (SizeValueType t = 0; t < taps; ++t)
    {
      sum += kernel[t] * sources[t][e];
    }
    out[e] = sum;
  }
}

inline bool
HasAVX2()
{
  // A function-local static is initialised once, even when several work units get here together;
  // later calls just read the flag.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
} // namespace GaussianFieldSmootherDetail

template<typename TField>
GaussianFieldSmoother<TField>::GaussianFieldSmoother()
{
  static_assert(ImageDimension == 3, "three-dimensional fields only");
  static_assert(sizeof(PixelType) == PixelType::Dimension * sizeof(ScalarType), "pixels of packed components only");
  m_Scratch  = FieldType::New();
  m_Threader = MultiThreaderBase::New();
}

template<typename TField>
auto
GaussianFieldSmoother<TField>::Coefficients(unsigned int direction, double variance) const -> CoefficientList
{
  GaussianOperator<ScalarType, ImageDimension> oper;
  oper.SetDirection(direction);
  oper.SetVariance(variance);
  oper.SetMaximumError(m_MaximumError);
  oper.SetMaximumKernelWidth(m_MaximumKernelWidth);
  // Computes the coefficients from the variance, error and width set above, so it has to follow
  // them.
  oper.CreateDirectional();
  // The operator's radius is zero off its axis, so its buffer is the kernel itself.
  return CoefficientList(oper.Begin(), oper.End());
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SetNumberOfWorkUnits(ThreadIdType units)
{
  m_Threader->SetNumberOfWorkUnits(units);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothInPlace(FieldType * field, const double * variances, const FieldType * addend)
{
  if (field == nullptr || variances == nullptr)
  {
    itkExceptionMacro(<< "The field or the variances are missing");
  }
  if (addend && addend->GetBufferedRegion() != field->GetBufferedRegion())
  {
    itkExceptionMacro(<< "The addend is not buffered over the field's region");
  }

  // Every voxel of the scratch buffer is written by the first pass; Allocate keeps the
  // memory it already holds for the same number of voxels.
  m_Scratch->CopyInformation(field);
  m_Scratch->SetRequestedRegion(field->GetRequestedRegion());
  m_Scratch->SetBufferedRegion(field->GetBufferedRegion());
  m_Scratch->Allocate();

  SizeValueType size[ImageDimension];
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    size[d] = field->GetBufferedRegion().GetSize(d);
  }
  if (field->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return;
  }

  // The passes alternate between the two buffers, the last one writing into the scratch.
  FieldType * buffers[2] = { field, m_Scratch.GetPointer() };
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    const CoefficientList kernel = this->Coefficients(d, variances[d]);
    const auto *          in     = reinterpret_cast<const ScalarType *>(buffers[d % 2]->GetBufferPointer());
    auto *                out    = reinterpret_cast<ScalarType *>(buffers[(d + 1) % 2]->GetBufferPointer());
    const ScalarType * sum = (d == 0 && addend) ? reinterpret_cast<const ScalarType *>(addend->GetBufferPointer()) : nullptr;
    this->SmoothAxis(in, sum, out, size, d, kernel);
  }

  const typename FieldType::PixelContainerPointer result = m_Scratch->GetPixelContainer();
  m_Scratch->SetPixelContainer(field->GetPixelContainer());
  field->SetPixelContainer(result);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothAxis(const ScalarType *    in,
                                         const ScalarType *    addend,
                                         ScalarType *          out,
                                         const SizeValueType * size,
                                         unsigned int          d,
                                         const CoefficientList & kernel)
{
  constexpr unsigned int nc        = PixelType::Dimension;
  const SizeValueType    rowLength = size[0] * nc;
  const SizeValueType    stride[3] = { nc, rowLength, rowLength * size[1] };
  const SizeValueType    taps      = kernel.size();
  const auto             radius    = static_cast<OffsetValueType>(taps / 2);

  // Rows along axis 0 are the unit of work. Along axes 1 and 2 the rows of one line
  // follow each other, so the input rows a pass reads stay in cache from one output row
  // to the next.
  const unsigned int  lineAxis  = (d == 0) ? 1 : d;
  const unsigned int  otherAxis = (d == 2) ? 1 : 2;
  const SizeValueType lineCount = size[lineAxis];
  const SizeValueType rows      = size[1] * size[2];
  const SizeValueType units     = std::min<SizeValueType>(rows, std::max<ThreadIdType>(1, m_Threader->GetNumberOfWorkUnits()));

  const auto clamp = [](OffsetValueType i, SizeValueType n) -> SizeValueType
  { return static_cast<SizeValueType>(std::min<OffsetValueType>(std::max<OffsetValueType>(i, 0), n - 1)); };

  const auto work = [&](SizeValueType unit)
  {
    const SizeValueType first = unit * rows / units;
    const SizeValueType last  = (unit + 1) * rows / units;
    // Along axis 0 the row is copied once with the border voxels repeated, so every tap
    // reads a plain shifted row.
    std::vector<ScalarType>         padded(d == 0 ? (size[0] + 2 * radius) * nc : 0);
    std::vector<const ScalarType *> sources(taps);
    for (SizeValueType r = first; r < last; ++r)
    {
      const SizeValueType other    = r / lineCount;
      const SizeValueType position = r % lineCount;
      const SizeValueType row      = other * stride[otherAxis] + position * stride[lineAxis];
      if (d == 0)
      {
        const ScalarType * source = in + row;
        ScalarType *       inside = padded.data() + radius * nc;
        if (addend)
        {
          const ScalarType * added = addend + row;
          for (SizeValueType e = 0; e < rowLength; ++e)
          {
            inside[e] = source[e] + added[e];
          }
        }
        else
        {
          std::copy_n(source, rowLength, inside);
        }
        // The border voxels repeated, from the row as this pass reads it.
        for (OffsetValueType p = 0; p < radius; ++p)
        {
          std::copy_n(inside, nc, padded.data() + p * nc);
          std::copy_n(inside + rowLength - nc, nc, inside + rowLength + p * nc);
        }
        for (SizeValueType t = 0; t < taps; ++t)
        {
          sources[t] = padded.data() + t * nc;
        }
      }
      else
      {
        const SizeValueType base = row - position * stride[d];
        for (SizeValueType t = 0; t < taps; ++t)
        {
          const OffsetValueType at = static_cast<OffsetValueType>(position) + static_cast<OffsetValueType>(t) - radius;
          sources[t]               = in + base + clamp(at, size[d]) * stride[d];
        }
      }

      // The taps in the operator's order from a zero start, as the library's inner product.
      ScalarType * const target = out + row;
      if constexpr (std::is_same<ScalarType, double>::value)
      {
        if (m_UseAVX2 && GaussianFieldSmootherDetail::HasAVX2())
        {
          GaussianFieldSmootherDetail::AccumulateTapsAVX2(target, sources.data(), kernel.data(), taps, rowLength);
          continue;
        }
      }
      GaussianFieldSmootherDetail::AccumulateTaps(target, sources.data(), kernel.data(), taps, rowLength);
    }
  };
  m_Threader->ParallelizeArray(0, units, work, nullptr);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::ReleaseScratch()
{
  // The smoother stays usable: the next SmoothInPlace sets the regions and allocates again.
  m_Scratch->Initialize();
}

template<typename TField>
void
GaussianFieldSmoother<TField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
  // Prints the setting, not whether the processor has AVX2.
  os << indent << "UseAVX2: " << (m_UseAVX2 ? "on" : "off") << std::endl;
}
} // namespace itk

#endif
