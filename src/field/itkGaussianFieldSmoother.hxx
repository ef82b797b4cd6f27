#ifndef itkGaussianFieldSmoother_hxx
#define itkGaussianFieldSmoother_hxx

#include "field/itkGaussianFieldSmoother.h"

#include "itkGaussianOperator.h"
#include "field/itkPassPieces.h"
#include "simd/itkGaussianTaps.h"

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

} // namespace GaussianFieldSmootherDetail

template<typename TField>
GaussianFieldSmoother<TField>::GaussianFieldSmoother()
{
  static_assert(ImageDimension == 3, "three-dimensional fields only");
  static_assert(sizeof(PixelType) == PixelType::Dimension * sizeof(ScalarType), "pixels of packed components only");
  m_Scratch  = FieldType::New();
  m_Threader = MultiThreaderBase::New();
  m_Threader->SetNumberOfWorkUnits(PassPieces(m_Threader->GetNumberOfWorkUnits()));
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
  oper.CreateDirectional();
  // The operator's radius is zero off its axis, so its buffer is the kernel itself.
  return CoefficientList(oper.Begin(), oper.End());
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SetNumberOfWorkUnits(ThreadIdType units)
{
  m_Threader->SetNumberOfWorkUnits(PassPieces(units));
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

  // Axes 0 and 1 into the scratch buffer, plane by plane, then axis 2 back into the field.
  const CoefficientList kernel0 = this->Coefficients(0, variances[0]);
  const CoefficientList kernel1 = this->Coefficients(1, variances[1]);
  const CoefficientList kernel2 = this->Coefficients(2, variances[2]);
  const auto *          sum     = addend ? reinterpret_cast<const ScalarType *>(addend->GetBufferPointer()) : nullptr;
  auto *                values  = reinterpret_cast<ScalarType *>(field->GetBufferPointer());
  auto *                scratch = reinterpret_cast<ScalarType *>(m_Scratch->GetBufferPointer());
  this->SmoothPlanes(values, sum, scratch, size, kernel0, kernel1);
  this->SmoothAxis2(scratch, values, size, kernel2);
  field->Modified();
}

template<typename TField>
void
GaussianFieldSmoother<TField>::Accumulate(ScalarType *               target,
                                          const ScalarType * const * sources,
                                          const CoefficientList &    kernel,
                                          SizeValueType              length) const
{
  // The taps in the operator's order from a zero start, as the library's inner product.
  if constexpr (std::is_same<ScalarType, double>::value)
  {
    simd::AccumulateTaps(target, sources, kernel.data(), kernel.size(), length);
    return;
  }
  GaussianFieldSmootherDetail::AccumulateTaps(target, sources, kernel.data(), kernel.size(), length);
}

template<typename TField>
SizeValueType
GaussianFieldSmoother<TField>::NumberOfUnits(SizeValueType pieces) const
{
  return std::min<SizeValueType>(pieces, std::max<ThreadIdType>(1, m_Threader->GetNumberOfWorkUnits()));
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothPlanes(const ScalarType *      in,
                                           const ScalarType *      addend,
                                           ScalarType *            out,
                                           const SizeValueType *   size,
                                           const CoefficientList & kernel0,
                                           const CoefficientList & kernel1)
{
  constexpr unsigned int nc        = PixelType::Dimension;
  const SizeValueType    rowLength = size[0] * nc;
  const SizeValueType    taps0     = kernel0.size();
  const SizeValueType    taps1     = kernel1.size();
  const auto             radius0   = static_cast<OffsetValueType>(taps0 / 2);
  const auto             radius1   = static_cast<OffsetValueType>(taps1 / 2);
  const SizeValueType    units     = this->NumberOfUnits(size[2]);

  const auto work = [&](SizeValueType unit)
  {
    // The axis-0 pass of one plane stays in cache for the axis-1 pass that reads it. Each
    // row is first copied with its border voxels repeated, so every tap reads a plain
    // shifted row.
    std::vector<ScalarType>         padded((size[0] + 2 * static_cast<SizeValueType>(radius0)) * nc);
    std::vector<ScalarType>         plane(rowLength * size[1]);
    std::vector<const ScalarType *> sources(std::max(taps0, taps1));
    ScalarType * const              inside = padded.data() + radius0 * nc;
    for (SizeValueType z = unit * size[2] / units; z < (unit + 1) * size[2] / units; ++z)
    {
      for (SizeValueType y = 0; y < size[1]; ++y)
      {
        const SizeValueType row    = (z * size[1] + y) * rowLength;
        const ScalarType *  source = in + row;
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
        for (OffsetValueType p = 0; p < radius0; ++p)
        {
          std::copy_n(inside, nc, padded.data() + p * nc);
          std::copy_n(inside + rowLength - nc, nc, inside + rowLength + p * nc);
        }
        for (SizeValueType t = 0; t < taps0; ++t)
        {
          sources[t] = padded.data() + t * nc;
        }
        this->Accumulate(plane.data() + y * rowLength, sources.data(), kernel0, rowLength);
      }
      for (SizeValueType y = 0; y < size[1]; ++y)
      {
        for (SizeValueType t = 0; t < taps1; ++t)
        {
          const OffsetValueType at = static_cast<OffsetValueType>(y + t) - radius1;
          sources[t]               = plane.data() + Clamp(at, size[1]) * rowLength;
        }
        this->Accumulate(out + (z * size[1] + y) * rowLength, sources.data(), kernel1, rowLength);
      }
    }
  };
  m_Threader->ParallelizeArray(0, units, work, nullptr);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothAxis2(const ScalarType *      in,
                                          ScalarType *            out,
                                          const SizeValueType *   size,
                                          const CoefficientList & kernel)
{
  constexpr unsigned int nc          = PixelType::Dimension;
  const SizeValueType    rowLength   = size[0] * nc;
  const SizeValueType    planeLength = rowLength * size[1];
  const SizeValueType    taps        = kernel.size();
  const auto             radius      = static_cast<OffsetValueType>(taps / 2);
  const SizeValueType    rows        = size[1] * size[2];
  const SizeValueType    units       = this->NumberOfUnits(rows);

  const auto work = [&](SizeValueType unit)
  {
    // The rows of one line along axis 2 follow each other, so the input rows a row reads
    // stay in cache for the next.
    std::vector<const ScalarType *> sources(taps);
    for (SizeValueType r = unit * rows / units; r < (unit + 1) * rows / units; ++r)
    {
      const SizeValueType y = r / size[2];
      const SizeValueType z = r % size[2];
      for (SizeValueType t = 0; t < taps; ++t)
      {
        const OffsetValueType at = static_cast<OffsetValueType>(z + t) - radius;
        sources[t]               = in + y * rowLength + Clamp(at, size[2]) * planeLength;
      }
      this->Accumulate(out + y * rowLength + z * planeLength, sources.data(), kernel, rowLength);
    }
  };
  m_Threader->ParallelizeArray(0, units, work, nullptr);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SetScratchField(FieldType * scratch)
{
  if (scratch == nullptr)
  {
    itkExceptionMacro(<< "The scratch field is null");
  }
  m_Scratch = scratch;
}

template<typename TField>
void
GaussianFieldSmoother<TField>::ReleaseScratch()
{
  m_Scratch->Initialize();
}

template<typename TField>
void
GaussianFieldSmoother<TField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
}
} // namespace itk

#endif
