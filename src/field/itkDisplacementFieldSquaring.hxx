#ifndef itkDisplacementFieldSquaring_hxx
#define itkDisplacementFieldSquaring_hxx

#include "field/itkDisplacementFieldSquaring.h"

#include "simd/itkSquaringKernels.h"
#include "field/itkImageRegionLines.h"
#include "field/itkPassPieces.h"
#include "itkMath.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace itk
{
template<typename TSourceField, typename TField>
void
DisplacementFieldSquaring<TSourceField, TField>::Square(const SourceFieldType * source,
                                                        SourceScaling           scaling,
                                                        double                  factor,
                                                        double                  scale,
                                                        FieldType *             destination,
                                                        MultiThreaderBase *     threader,
                                                        ThreadIdType            workUnits,
                                                        bool                    useKernel)
{
  switch (scaling)
  {
    case SourceScaling::None:
      SquareWith<0>(source, factor, scale, destination, threader, workUnits, useKernel);
      break;
    case SourceScaling::Scale:
      SquareWith<1>(source, factor, scale, destination, threader, workUnits, useKernel);
      break;
    case SourceScaling::FactorThenScale:
      SquareWith<2>(source, factor, scale, destination, threader, workUnits, useKernel);
      break;
  }
}

template<typename TSourceField, typename TField>
template<unsigned int VProducts>
void
DisplacementFieldSquaring<TSourceField, TField>::SquareWith(const SourceFieldType * source,
                                                            double                  factor,
                                                            double                  scale,
                                                            FieldType *             destination,
                                                            MultiThreaderBase *     threader,
                                                            ThreadIdType            workUnits,
                                                            bool                    useKernel)
{
  static_assert(ImageDimension == 3, "the squaring is written for three dimensions");
  constexpr unsigned int N = ImageDimension;
  using Matrices           = DisplacementFieldSquaringDetail::ImageMatrices<N>;
  using IndexType          = typename FieldType::IndexType;
  using PixelType          = typename FieldType::PixelType;
  using ValueType          = typename PixelType::ValueType;
  using SourceValueType    = typename SourceFieldType::PixelType::ValueType;

  // The image's own transforms, with the same operations in the same order, on local
  // copies of its matrices.
  double origin[N];
  double toPoint[N][N];
  double toIndex[N][N];
  for (unsigned int r = 0; r < N; ++r)
  {
    origin[r] = destination->GetOrigin()[r];
    for (unsigned int c = 0; c < N; ++c)
    {
      toPoint[r][c] = Matrices::IndexToPoint(destination)[r][c];
      toIndex[r][c] = Matrices::PointToIndex(destination)[r][c];
    }
  }
  // The field is interpolated where the destination buffers it; beyond that the nearest
  // voxel is taken, as the library's extrapolating interpolator does.
  const RegionType region = destination->GetBufferedRegion();
  IndexValueType   start[N];
  IndexValueType   end[N];
  IndexValueType   bufferStart[N];
  OffsetValueType  stride[N];
  for (unsigned int d = 0; d < N; ++d)
  {
    start[d]       = region.GetIndex(d);
    end[d]         = start[d] + static_cast<IndexValueType>(region.GetSize(d)) - 1;
    bufferStart[d] = source->GetBufferedRegion().GetIndex(d);
    stride[d]      = source->GetOffsetTable()[d];
  }
  bool axisAligned = true;
  for (unsigned int r = 0; r < N; ++r)
  {
    for (unsigned int c = 0; c < N; ++c)
    {
      axisAligned = axisAligned && (r == c || (toPoint[r][c] == 0.0 && toIndex[r][c] == 0.0));
    }
  }
  // Offsets of the corners of an interpolation cell, in the interpolator's order: bit d
  // of the corner number picks the upper neighbour along axis d.
  OffsetValueType corner[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    corner[counter] =
      ((counter & 1) ? stride[0] : 0) + ((counter & 2) ? stride[1] : 0) + ((counter & 4) ? stride[2] : 0);
  }

  // The line kernel: fields of three doubles, and offsets and indices its groups hold exactly.
  simd::SquaringGeometry geometry;
  bool vectorSquaring = useKernel && std::is_same<ValueType, double>::value &&
                        std::is_same<SourceValueType, double>::value && sizeof(PixelType) == 3 * sizeof(double) &&
                        sizeof(typename SourceFieldType::PixelType) == 3 * sizeof(double) && stride[0] == 1 &&
                        3 * source->GetBufferedRegion().GetNumberOfPixels() < (SizeValueType{ 1 } << 31);
  for (unsigned int d = 0; d < N; ++d)
  {
    vectorSquaring = vectorSquaring && start[d] >= -(IndexValueType{ 1 } << 29) && end[d] <= (IndexValueType{ 1 } << 29);
  }
  if (vectorSquaring)
  {
    for (unsigned int r = 0; r < N; ++r)
    {
      geometry.origin[r]      = origin[r];
      geometry.startIndex[r]  = static_cast<double>(start[r]);
      geometry.endIndex[r]    = static_cast<double>(end[r]);
      geometry.sourceStart[r] = static_cast<std::int32_t>(bufferStart[r]);
      geometry.strides[r]     = static_cast<std::int32_t>(stride[r]);
      for (unsigned int c = 0; c < N; ++c)
      {
        geometry.toPoint[r][c] = toPoint[r][c];
        geometry.toIndex[r][c] = toIndex[r][c];
      }
    }
    geometry.factor    = factor;
    geometry.scale     = scale;
    geometry.lastVoxel = static_cast<std::int64_t>(source->GetBufferedRegion().GetNumberOfPixels()) - 1;
  }

  const auto * const sourceBuffer = source->GetBufferPointer();
  // u as the first squaring forms it: per component, times the factor, then times the scale.
  const auto load = [factor, scale](double value)
  {
    if constexpr (VProducts == 2)
    {
      return (value * factor) * scale;
    }
    else if constexpr (VProducts == 1)
    {
      return value * scale;
    }
    else
    {
      return value;
    }
  };

  // One voxel as the library's warp, interpolation and sum form it: its index, its place
  // in the source, and the output pixel.
  const auto squareVoxel = [&](const IndexValueType * index, OffsetValueType here, PixelType & out)
  {
    const auto & centrePixel = sourceBuffer[here];
    double       displacement[N];
    for (unsigned int k = 0; k < N; ++k)
    {
      displacement[k] = load(static_cast<double>(centrePixel[k]));
    }
    double cindex[N];
    bool   done = false;
    if (axisAligned)
    {
      // The terms of the zero entries are zeros: leaving them out changes at most the sign
      // of a zero coordinate, which neither the floor nor the weights see (a zero weight is
      // skipped either way).
      const double c0 = ((origin[0] + toPoint[0][0] * index[0]) + displacement[0]) - origin[0];
      const double c1 = ((origin[1] + toPoint[1][1] * index[1]) + displacement[1]) - origin[1];
      const double c2 = ((origin[2] + toPoint[2][2] * index[2]) + displacement[2]) - origin[2];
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

    // A weight is (w0 * w1) * w2, the interpolator's running product.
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
        const auto & value = sourceBuffer[base + corner[counter]];
        w0 += weight * load(static_cast<double>(value[0]));
        w1 += weight * load(static_cast<double>(value[1]));
        w2 += weight * load(static_cast<double>(value[2]));
        total += weight;
      }
      if (total == 1.0)
      {
        break;
      }
    }
    out[0] = static_cast<ValueType>(displacement[0] + static_cast<ValueType>(w0));
    out[1] = static_cast<ValueType>(displacement[1] + static_cast<ValueType>(w1));
    out[2] = static_cast<ValueType>(displacement[2] + static_cast<ValueType>(w2));
  };

  const auto square = [&](const RegionType & piece)
  {
    std::vector<std::size_t> skipped(vectorSquaring ? piece.GetSize(0) : 0);
    const auto                 squareLineAt = [&](const IndexType & lineIndex, OffsetValueType offset, SizeValueType length)
      {
        PixelType * const     out    = destination->GetBufferPointer() + offset;
        const OffsetValueType centre = source->ComputeOffset(lineIndex);
        IndexValueType        index[N] = { lineIndex[0], lineIndex[1], lineIndex[2] };
        if (vectorSquaring)
        {
          std::size_t skippedCount = 0;
          simd::SquareLine(geometry,
                           VProducts,
                           axisAligned,
                           reinterpret_cast<const double *>(sourceBuffer),
                           centre,
                           reinterpret_cast<double *>(out),
                           index[0],
                           index[1],
                           index[2],
                           length,
                           skipped.data(),
                           skippedCount);
          for (std::size_t i = 0; i < skippedCount; ++i)
          {
            index[0] = lineIndex[0] + static_cast<IndexValueType>(skipped[i]);
            squareVoxel(index, centre + static_cast<OffsetValueType>(skipped[i]), out[skipped[i]]);
          }
          return;
        }
        for (SizeValueType x = 0; x < length; ++x, ++index[0])
        {
          squareVoxel(index, centre + static_cast<OffsetValueType>(x), out[x]);
        }
      };
    // The lines in blocks of rows, every slice of a block before the next block: a row
    // read by the lines of one slice is read again by those of the next while it is still
    // in the core's cache, rather than a whole slice later. Lines are independent, so the
    // order changes no result.
    constexpr SizeValueType rowsPerBlock = 32;
    const IndexValueType    lastRow      = piece.GetIndex(1) + static_cast<IndexValueType>(piece.GetSize(1));
    RegionType              block        = piece;
    for (IndexValueType row = piece.GetIndex(1); row < lastRow; row += static_cast<IndexValueType>(rowsPerBlock))
    {
      block.SetIndex(1, row);
      block.SetSize(1, std::min<SizeValueType>(rowsPerBlock, static_cast<SizeValueType>(lastRow - row)));
      ForEachLineOfRegion(destination, block, squareLineAt);
    }
  };
  // Pieces of several slices each: a piece's first slice finds neither its own rows nor
  // those of the next slice in the cache, and the piece before reads that next slice too.
  constexpr SizeValueType slicesPerPiece = 8;
  const auto              slicePieces =
    static_cast<ThreadIdType>(std::min<SizeValueType>(region.GetSize(N - 1) / slicesPerPiece, PassPieces(workUnits)));
  threader->SetNumberOfWorkUnits(std::max(workUnits, slicePieces));
  threader->template ParallelizeImageRegion<N>(region, square, nullptr);
}
} // namespace itk

#endif
