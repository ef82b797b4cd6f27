#ifndef itkTrilinearSampler_h
#define itkTrilinearSampler_h

#include "itkLinearInterpolateImageFunction.h"
#include "itkMath.h"

namespace itk
{
/** The linear interpolation of a 3-D image at a continuous index, as the interpolator it is
 * built on gives it. Where the eight neighbours of the index all lie in the buffer and no
 * fraction is zero, the library takes its full trilinear branch: that branch is repeated
 * here on the buffer pointer, in the same order of operations. Everywhere else (the border
 * cases, whole-voxel fractions) the interpolator itself answers.
 * The interpolator must have its image set and keep it while the sampler is used. */
template<typename TInterpolator>
class TrilinearSampler
{
public:
  using InterpolatorType    = TInterpolator;
  using ImageType           = typename InterpolatorType::InputImageType;
  using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
  using IndexType           = typename InterpolatorType::IndexType;
  using OutputType          = typename InterpolatorType::OutputType;
  using RealType            = typename InterpolatorType::RealType;
  using InternalType        = typename ContinuousIndexType::ValueType;
  static_assert(ImageType::ImageDimension == 3, "written for three dimensions");

  explicit TrilinearSampler(const InterpolatorType * interpolator)
    : m_Interpolator(interpolator)
    , m_Buffer(interpolator->GetInputImage()->GetBufferPointer())
    , m_Start(interpolator->GetStartIndex())
    , m_End(interpolator->GetEndIndex())
  {
    const auto & size = interpolator->GetInputImage()->GetBufferedRegion().GetSize();
    m_Stride[0]       = 1;
    m_Stride[1]       = static_cast<OffsetValueType>(size[0]);
    m_Stride[2]       = m_Stride[1] * static_cast<OffsetValueType>(size[1]);
  }

  OutputType
  Evaluate(const ContinuousIndexType & index) const
  {
    IndexValueType  base[3];
    InternalType    distance[3];
    OffsetValueType offset = 0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      base[d]     = Math::Floor<IndexValueType>(index[d]);
      distance[d] = index[d] - static_cast<InternalType>(base[d]);
      if (base[d] < m_Start[d] || base[d] >= m_End[d] || !(distance[d] > 0.0))
      {
        return m_Interpolator->InterpolatorType::EvaluateAtContinuousIndex(index);
      }
      offset += (base[d] - m_Start[d]) * m_Stride[d];
    }
    const auto * const    p  = m_Buffer + offset;
    const OffsetValueType sy = m_Stride[1];
    const OffsetValueType sz = m_Stride[2];

    const RealType val000 = p[0];
    const RealType val100 = p[1];
    const RealType val010 = p[sy];
    const RealType val110 = p[sy + 1];
    const RealType val001 = p[sz];
    const RealType val101 = p[sz + 1];
    const RealType val011 = p[sz + sy];
    const RealType val111 = p[sz + sy + 1];

    const RealType valx00 = val000 + (val100 - val000) * distance[0];
    const RealType valx10 = val010 + (val110 - val010) * distance[0];
    const RealType valxx0 = valx00 + (valx10 - valx00) * distance[1];
    const RealType valx01 = val001 + (val101 - val001) * distance[0];
    const RealType valx11 = val011 + (val111 - val011) * distance[0];
    const RealType valxx1 = valx01 + (valx11 - valx01) * distance[1];
    return static_cast<OutputType>(valxx0 + (valxx1 - valxx0) * distance[2]);
  }

private:
  const InterpolatorType *              m_Interpolator;
  const typename ImageType::PixelType * m_Buffer;
  IndexType                             m_Start;
  IndexType                             m_End;
  OffsetValueType                       m_Stride[3];
};
} // namespace itk

#endif
