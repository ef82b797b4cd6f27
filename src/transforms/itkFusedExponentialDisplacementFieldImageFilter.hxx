/*
 * Computes the exponential of a displacement field by scaling and squaring: the field is divided
 * by 2^n, then composed with itself n times. GenerateData gets n from ComputeNumberOfSquarings,
 * then lets Square alternate between the output and a scratch field so that the last pass ends in
 * the output. The division is folded into the first Square call, so Divide serves only a negated
 * field that needs no squaring. In Square, each line goes either to an AVX2 kernel, if
 * PrepareVectorSquaring finds that it reproduces the image's own arithmetic bit for bit, or to a
 * per-voxel lambda. That lambda also finishes the voxels the kernel leaves out.
 */
#ifndef itkFusedExponentialDisplacementFieldImageFilter_hxx
#define itkFusedExponentialDisplacementFieldImageFilter_hxx

#include "itkFusedExponentialDisplacementFieldImageFilter.h"

#include "itkImageRegionLines.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"
#include "itkProgressReporter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

namespace itk
{
// Picks n so that the largest vector, divided by 2^n, is shorter than a quarter of the smallest
// spacing, unless the maximum caps it. Only the input's requested region is searched for that
// vector, so n can change with the region asked for.
template<typename TInputImage, typename TOutputImage>
unsigned int
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::ComputeNumberOfSquarings(
  const InputImageType * input) const
{
  if (!this->GetAutomaticNumberOfIterations())
  {
    // With the automatic choice off, the maximum is the count itself and not a cap.
    return this->GetMaximumNumberOfIterations();
  }

  // The largest norm is the same whichever work unit finds it.
  InputPixelRealValueType maxnorm2 = 0.0;
  std::mutex              maxMutex;
  const auto              largest = [&](const RegionType & piece)
  {
    // Each piece keeps its own maximum and takes the lock once at its end, so threads do not
    // contend for every voxel.
    InputPixelRealValueType local = 0.0;
    ForEachLineOfRegion(input,
                        piece,
                        [&](const auto &, OffsetValueType offset, SizeValueType length)
                        {
                          const InputPixelType * p = input->GetBufferPointer() + offset;
                          for (SizeValueType x = 0; x < length; ++x)
                          {
                            const InputPixelRealValueType norm2 = p[x].GetSquaredNorm();
                            // A NaN norm fails this comparison and so never becomes the maximum.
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
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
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
  maxnorm2 /= Math::sqr(minpixelspacing);
  // maxnorm2 is a squared length, hence the 0.5 before the logarithm. For a floating-point type,
  // min() is the smallest positive number and not the most negative, so an all-zero field passes
  // the test below and gets one squaring if the maximum allows it.
  const InputPixelRealValueType numiterfloat =
    (maxnorm2 > 0) ? 2.0 + 0.5 * std::log(maxnorm2) / Math::ln2 : NumericTraits<InputPixelRealValueType>::min();
  unsigned int numiter = 0;
  if (numiterfloat >= 0.0)
  {
    // For a largest vector of 3 voxels, maxnorm2 is 9 and numiterfloat about 3.58, so the cast of
    // 4.58 gives 4 squarings and a first step of 3/16 voxel. A vector of 0.1 voxel gives about
    // -1.3, fails the test above and needs none.
    numiter = std::min(static_cast<unsigned int>(numiterfloat + 1.0), this->GetMaximumNumberOfIterations());
  }
  return numiter;
}

// Runs the whole computation. The steps depend on each other: n decides whether the superclass
// takes over, the output must be allocated before its regions are copied to the scratch field, and
// the parity of n decides which buffer is written first.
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
    // The superclass also takes over when the input does not buffer all of the requested output,
    // because the loops below turn output indices straight into input offsets without a bounds
    // check.
    this->Superclass::GenerateData();
    return;
  }

  // There are n + 1 steps: one before the squarings and one after each of them. With n = 0 only
  // the single copy or negation is counted.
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
                              // The input may buffer a larger region than the output, so its
                              // offset is computed from the index and not taken from the output's
                              // offset.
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
      // The inverse is the exponential of the negated field, and without squarings the negated
      // field is already the result.
      this->Divide(input, static_cast<InputPixelRealValueType>(-1), output);
    }
    progress.CompletedPixel();
    return;
  }

  // The scratch object is kept between runs, and its regions and geometry are set again on each
  // run that squares.
  if (!m_ScratchField)
  {
    m_ScratchField = OutputImageType::New();
  }
  // Square asks its destination for the index-to-point mapping and the interpolation bounds, so
  // the scratch field must match the output in geometry and buffered region. Otherwise the result
  // would depend on which buffer a pass writes.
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
  // With n = 3 the passes write output, scratch, output; with n = 2 they write scratch, output.
  unsigned int      target     = (numiter % 2 == 1) ? 0 : 1;
  // This pass divides and squares at once, reading the unscaled input and scaling each value as it
  // is loaded. The loop below therefore has n - 1 squarings left.
  this->template Square<true>(input, 1.0 / divisor, buffers[target]);
  progress.CompletedPixel();
  for (unsigned int i = 1; i < numiter; ++i)
  {
    // Source and destination must be different buffers: a voxel reads neighbours anywhere in the
    // field, and these must still hold the values of the previous pass.
    this->template Square<false>(buffers[target], 1.0, buffers[1 - target]);
    target = 1 - target;
    progress.CompletedPixel();
  }
}

// Writes source / divisor over the destination's buffered region, which the source must buffer
// too.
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

// Writes u(p) + u(p + u(p)) for each voxel of the destination, where u is the source, multiplied
// by scale if VScaled is true. The source may buffer more than the destination, but interpolation
// is bounded by the destination's region, so extra source voxels do not affect the result.
template<typename TInputImage, typename TOutputImage>
template<bool VScaled, typename TSource>
void
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::Square(const TSource *         source,
                                                                                InputPixelRealValueType scale,
                                                                                OutputImageType *       destination)
{
  using IndexType                  = typename OutputImageType::IndexType;
  using PointType                  = Point<double, ImageDimension>;
  using ContinuousIndexType        = ContinuousIndex<double, ImageDimension>;
  using RealType                   = double;
  using ValueType                  = typename OutputPixelType::ValueType;
  constexpr unsigned int Neighbors = 1u << ImageDimension;

  // The field is interpolated where the destination buffers it; beyond that the nearest
  // voxel is taken, as the library's extrapolating interpolator does.
  const RegionType region = destination->GetBufferedRegion();
  IndexType        startIndex;
  IndexType        endIndex;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    startIndex[d] = region.GetIndex(d);
    // The end is inclusive: a start of 0 and a size of 5 give 4.
    endIndex[d]   = startIndex[d] + static_cast<IndexValueType>(region.GetSize(d)) - 1;
  }
  const auto *            sourceBuffer = source->GetBufferPointer();
  const OffsetValueType * strides      = source->GetOffsetTable();
  const IndexType         sourceStart  = source->GetBufferedRegion().GetIndex();

  // Offsets of the 2^N corners of an interpolation cell, in the library's order: bit d of
  // the corner number selects the upper neighbour along axis d.
  OffsetValueType cornerOffsets[Neighbors];
  for (unsigned int counter = 0; counter < Neighbors; ++counter)
  {
    cornerOffsets[counter] = 0;
    for (unsigned int dim = 0; dim < ImageDimension; ++dim)
    {
      if ((counter >> dim) & 1u)
      {
        // With strides 1, 10 and 100, corner 5 (binary 101) lies at offset 1 + 100 = 101.
        cornerOffsets[counter] += strides[dim];
      }
    }
  }

  const auto load = [scale](RealType value) { return VScaled ? value * scale : value; };
  // Interpolation weights at least this far from 0 and 1 take the short way below.
  constexpr double weightMargin = 1.0 / 4096.0;

  // One voxel, as the library's warp, interpolation and sum form it: index, its place
  // in the source, and the output pixel.
  const auto squareVoxel = [&](const IndexType & index, OffsetValueType centre, OutputPixelType & out)
  {
    // The voxel's own vector is used twice, to move the point and as the first term of the final
    // sum, so both uses see the same scaled value.
    const auto & centrePixel = sourceBuffer[centre];
    RealType     u[ImageDimension];
    for (unsigned int k = 0; k < ImageDimension; ++k)
    {
      u[k] = load(static_cast<RealType>(centrePixel[k]));
    }

    // The warp: the voxel's point moved by the field, in the field's index space.
    PointType point;
    destination->TransformIndexToPhysicalPoint(index, point);
    for (unsigned int j = 0; j < ImageDimension; ++j)
    {
      point[j] += u[j];
    }
    const ContinuousIndexType cindex = destination->template TransformPhysicalPointToContinuousIndex<double>(point);

    // The interpolation, term by term as the library's function adds them.
    double          distance[ImageDimension];
    OffsetValueType baseOffset = 0;
    for (unsigned int dim = 0; dim < ImageDimension; ++dim)
    {
      // With bounds 0 and 4, an index of 2.3 gives base 2 and distance 0.3. An index of 4.2 gives
      // base 4 and distance 0, and -0.4 gives base 0 and distance 0. Base 4 counts as outside the
      // interpolated range because it has no upper neighbour.
      IndexValueType baseIndex = Math::Floor<IndexValueType>(cindex[dim]);
      if (baseIndex >= startIndex[dim])
      {
        if (baseIndex < endIndex[dim])
        {
          distance[dim] = cindex[dim] - static_cast<double>(baseIndex);
        }
        else
        {
          baseIndex     = endIndex[dim];
          distance[dim] = 0.0;
        }
      }
      else
      {
        baseIndex     = startIndex[dim];
        distance[dim] = 0.0;
      }
      // Strides count from the first voxel the source buffers, so its start index is subtracted,
      // not the destination's.
      baseOffset += (baseIndex - sourceStart[dim]) * strides[dim];
    }

    RealType warped[ImageDimension];
    for (unsigned int k = 0; k < ImageDimension; ++k)
    {
      warped[k] = 0.0;
    }
    // A clamped axis has distance 0 and fails this test. The short way can therefore read all
    // corners without leaving the grid.
    bool inside = true;
    for (unsigned int dim = 0; dim < ImageDimension; ++dim)
    {
      inside = inside && distance[dim] >= weightMargin && distance[dim] <= 1.0 - weightMargin;
    }
    if (inside)
    {
      // Every overlap is then above margin^N, far above the rounding of
      // the running total, which therefore stays below 1 until the last
      // term: the library skips no term and stops at none. Each overlap
      // is the same product, in the same order, as there.
      double overlaps[Neighbors];
      overlaps[0] = 1.0 - distance[0];
      overlaps[1] = distance[0];
      // Builds the products one axis at a time, doubling the filled part of the table. With
      // distances 0.25 and 0.5, the entries 0.75, 0.25 become 0.375, 0.125, 0.375, 0.125.
      for (unsigned int dim = 1; dim < ImageDimension; ++dim)
      {
        const unsigned int filled = 1u << dim;
        const double       lower  = 1.0 - distance[dim];
        for (unsigned int c = 0; c < filled; ++c)
        {
          // The upper entry must be written first, since the next statement overwrites
          // overlaps[c], which both need.
          overlaps[c + filled] = overlaps[c] * distance[dim];
          overlaps[c]          = overlaps[c] * lower;
        }
      }
      for (unsigned int counter = 0; counter < Neighbors; ++counter)
      {
        const auto & neighbor = sourceBuffer[baseOffset + cornerOffsets[counter]];
        for (unsigned int k = 0; k < ImageDimension; ++k)
        {
          warped[k] += overlaps[counter] * load(static_cast<RealType>(neighbor[k]));
        }
      }
    }
    else
    {
      RealType totalOverlap = 0.0;
      for (unsigned int counter = 0; counter < Neighbors; ++counter)
      {
        double       overlap = 1.0;
        unsigned int upper   = counter;
        for (unsigned int dim = 0; dim < ImageDimension; ++dim)
        {
          overlap *= (upper & 1) ? distance[dim] : 1.0 - distance[dim];
          upper >>= 1;
        }
        // Skipping zero weights is more than a saving: such a corner may lie past the edge of the
        // grid, and zero times an infinite or NaN value would spoil the sum.
        if (overlap)
        {
          const auto & neighbor = sourceBuffer[baseOffset + cornerOffsets[counter]];
          for (unsigned int k = 0; k < ImageDimension; ++k)
          {
            warped[k] += overlap * load(static_cast<RealType>(neighbor[k]));
          }
          totalOverlap += overlap;
        }
        // When all distances are 0, the first corner has weight 1 and the loop ends after a single
        // read.
        if (totalOverlap == 1.0)
        {
          break;
        }
      }
    }

    // The sum u + u o (Id + u), as the library's adder forms it.
    for (unsigned int k = 0; k < ImageDimension; ++k)
    {
      // The interpolated value is rounded to the pixel's type before the addition and the sum is
      // rounded again after it. For float pixels, dropping the inner cast could change the last
      // bit.
      out[k] = static_cast<ValueType>(u[k] + static_cast<ValueType>(warped[k]));
    }
  };

  // The vector way where the processor allows it and the grid's matrices, formed
  // here as the image forms them, give the image's own points and indices.
  FusedExponentialDetail::SquaringGeometry geometry;
  const bool vectorSquaring = this->PrepareVectorSquaring(source, destination, scale, geometry);

  const auto square = [&](const RegionType & piece)
  {
    // One list per piece, so threads do not share it. No line is longer than the piece's extent
    // along axis 0, which is therefore room enough even if every voxel is skipped.
    std::vector<SizeValueType> skipped(piece.GetSize(0));
    ForEachLineOfRegion(destination,
                        piece,
                        [&](IndexType index, OffsetValueType offset, SizeValueType length)
                        {
                          OutputPixelType *     out    = destination->GetBufferPointer() + offset;
                          const OffsetValueType centre = source->ComputeOffset(index);
                          SizeValueType         done   = 0;
                          if (vectorSquaring)
                          {
#ifdef ITK_FUSED_EXPONENTIAL_AVX2
                            SizeValueType skippedCount = 0;
                            FusedExponentialDetail::SquareLineAVX2<VScaled>(
                              geometry,
                              reinterpret_cast<const double *>(sourceBuffer),
                              centre,
                              reinterpret_cast<double *>(out),
                              index[0],
                              index[1],
                              index[2],
                              length,
                              skipped.data(),
                              skippedCount);
                            // The kernel reports positions relative to the start of the line, so
                            // they are added to both the index and the offset.
                            for (SizeValueType i = 0; i < skippedCount; ++i)
                            {
                              IndexType voxel = index;
                              voxel[0] += static_cast<IndexValueType>(skipped[i]);
                              squareVoxel(voxel, centre + static_cast<OffsetValueType>(skipped[i]), out[skipped[i]]);
                            }
                            // Leaves nothing for the loop below. When the AVX2 code is not
                            // compiled in, done stays 0 and that loop handles the whole line.
                            done = length;
#endif
                          }
                          for (SizeValueType x = done; x < length; ++x)
                          {
                            IndexType voxel = index;
                            voxel[0] += static_cast<IndexValueType>(x);
                            squareVoxel(voxel, centre + static_cast<OffsetValueType>(x), out[x]);
                          }
                        });
  };
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  this->GetMultiThreader()->template ParallelizeImageRegion<ImageDimension>(region, square, nullptr);
}

// Fills g and returns true only if the kernel would give exactly the results of the voxel code. On
// false, g may be partly filled and must not be used.
template<typename TInputImage, typename TOutputImage>
template<typename TSource>
bool
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::PrepareVectorSquaring(
  const TSource *                            source,
  const OutputImageType *                    destination,
  InputPixelRealValueType                    scale,
  FusedExponentialDetail::SquaringGeometry & g) const
{
  using SourceValueType = typename TSource::PixelType::ValueType;
  // The kernel reads and writes pixels as packed triples of doubles, so other dimensions,
  // component types or padded pixels are ruled out at compile time.
  if constexpr (ImageDimension != 3 || !std::is_same<typename OutputPixelType::ValueType, double>::value ||
                !std::is_same<SourceValueType, double>::value ||
                sizeof(typename TSource::PixelType) != 3 * sizeof(double) ||
                sizeof(OutputPixelType) != 3 * sizeof(double))
  {
    return false;
  }
  else
  {
    // Besides the processor check, this limits the buffer to fewer than 2^31 doubles, which keeps
    // strides and corner offsets within the 32-bit fields of g.
    if (!FusedExponentialDetail::HasAVX2() ||
        3 * source->GetBufferedRegion().GetNumberOfPixels() >= (SizeValueType{ 1 } << 31))
    {
      return false;
    }
    using IndexType         = typename OutputImageType::IndexType;
    using DirectionType     = typename OutputImageType::DirectionType;
    const RegionType region = destination->GetBufferedRegion();
    for (unsigned int d = 0; d < 3; ++d)
    {
      const IndexValueType first = region.GetIndex(d);
      const IndexValueType last  = first + static_cast<IndexValueType>(region.GetSize(d)) - 1;
      // The kernel finds the floor by doubling an index and converting it to 32 bits, and accepts
      // doubled values only below 2^30. Grid indices are therefore held to 2^29 in magnitude.
      if (first < -(IndexValueType{ 1 } << 29) || last > (IndexValueType{ 1 } << 29))
      {
        return false;
      }
      g.startIndex[d]  = static_cast<double>(first);
      g.endIndex[d]    = static_cast<double>(last);
      g.sourceStart[d] = static_cast<std::int32_t>(source->GetBufferedRegion().GetIndex(d));
      g.strides[d]     = static_cast<std::int32_t>(source->GetOffsetTable()[d]);
      g.origin[d]      = destination->GetOrigin()[d];
    }
    for (unsigned int counter = 0; counter < 8; ++counter)
    {
      g.cornerOffsets[counter] = 0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        // The corner numbering must match the kernel's, which pairs offset number c with the
        // weight whose bits 0 to 2 select the upper side along x, y and z.
        if ((counter >> d) & 1u)
        {
          g.cornerOffsets[counter] += g.strides[d];
        }
      }
    }
    g.scale     = scale;
    g.margin    = 1.0 / 4096.0;
    // The kernel loads four doubles for a vector of three, so a load at the last voxel would run
    // past the buffer. This offset lets it recognise such reads and leave them to the voxel code.
    g.lastVoxel = static_cast<std::int64_t>(source->GetBufferedRegion().GetNumberOfPixels()) - 1;

    // The image's matrices are direction x diag(spacing) and its inverse, formed so.
    DirectionType spacingMatrix;
    for (unsigned int d = 0; d < 3; ++d)
    {
      spacingMatrix[d][d] = destination->GetSpacing()[d];
    }
    // Multiplying by the diagonal matrix on the right scales column d of the direction by the
    // spacing of axis d.
    const DirectionType toPoint = destination->GetDirection() * spacingMatrix;
    const auto          toIndex = toPoint.GetInverse();
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int c = 0; c < 3; ++c)
      {
        g.toPoint[r][c] = toPoint[r][c];
        g.toIndex[r][c] = toIndex(r, c);
      }
    }

    // Check them against the image at the corners and the centre of the grid.
    for (unsigned int sample = 0; sample < 9; ++sample)
    {
      IndexType index;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const auto last = region.GetIndex(d) + static_cast<IndexValueType>(region.GetSize(d)) - 1;
        // Bit d of the sample number selects the last index along axis d, so sample 5 is last,
        // first, last. Sample 8 takes the midpoint.
        index[d] = sample == 8 ? (region.GetIndex(d) + last) / 2 : (((sample >> d) & 1u) ? last : region.GetIndex(d));
      }
      typename OutputImageType::PointType point;
      destination->TransformIndexToPhysicalPoint(index, point);
      double mine[3];
      for (unsigned int i = 0; i < 3; ++i)
      {
        // The sum starts at the origin and adds the columns in order, as the kernel does. Another
        // order could round differently and make this check meaningless.
        mine[i] = g.origin[i];
        for (unsigned int j = 0; j < 3; ++j)
        {
          mine[i] += g.toPoint[i][j] * static_cast<double>(index[j]);
        }
        // The same shift is added to both points, so the inverse mapping is also compared at an
        // index with a fractional part.
        point[i] += 0.3 + 0.17 * i; // a point between voxels
        mine[i] += 0.3 + 0.17 * i;
      }
      const auto cindex = destination->template TransformPhysicalPointToContinuousIndex<double>(point);
      for (unsigned int r = 0; r < 3; ++r)
      {
        double ci = 0.0;
        for (unsigned int c = 0; c < 3; ++c)
        {
          ci += g.toIndex[r][c] * (mine[c] - g.origin[c]);
        }
        // The comparison is of bits, not values: a difference in the last digit, or between +0 and
        // -0, is enough to fall back to the voxel code.
        if (std::memcmp(&mine[r], &point[r], sizeof(double)) != 0 || std::memcmp(&ci, &cindex[r], sizeof(double)) != 0)
        {
          return false;
        }
      }
    }
    return true;
  }
}

// Frees the scratch field's pixels but keeps the object, which GenerateData then allocates again.
// Calling it before a scratch field exists does nothing.
template<typename TInputImage, typename TOutputImage>
void
FusedExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>::ReleaseScratchField()
{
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
  // Only the address is printed, so a scratch field that has not been created yet shows as a null
  // pointer.
  os << indent << "ScratchField: " << m_ScratchField.GetPointer() << std::endl;
}
} // namespace itk

#endif
