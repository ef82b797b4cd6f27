/*
 * Takes the input field through three steps in GenerateData: Decimate samples it into m_Coarse,
 * the internal exponentiator works on that image, and Interpolate expands the result into
 * m_Result, which is grafted onto the output. Both resampling passes rely on coarse sample j
 * standing for fine voxel 2j, so a change to that rule in one must be matched in the other. Both
 * split their grid into pieces run in parallel, writing straight to buffer pointers with indices
 * counted from 0 wherever the input region starts.
 */
#ifndef itkHalfResolutionExponential_hxx
#define itkHalfResolutionExponential_hxx

#include "field/itkHalfResolutionExponential.h"

#include "field/itkPassPieces.h"

#include <algorithm>
#include <vector>

namespace itk
{
template<typename TField>
HalfResolutionExponential<TField>::HalfResolutionExponential()
{
  m_Coarse        = FieldType::New();
  m_Result        = FieldType::New();
  m_Exponentiator = ExponentiatorType::New();
}

// The output shares m_Result's pixel container after a graft, so that memory goes only once both
// have let go of it.
template<typename TField>
void
HalfResolutionExponential<TField>::ReleaseBuffers()
{
  m_Coarse->Initialize();
  m_Result->Initialize();
  m_Exponentiator->GetOutput()->ReleaseData();
  m_Exponentiator->ReleaseScratchField();
  this->GetOutput()->ReleaseData();
}

template<typename TField>
void
HalfResolutionExponential<TField>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  // The pipeline hands out inputs as const, yet the requested region has to be set on the input
  // itself; the test covers an input that is not set.
  if (auto * input = const_cast<FieldType *>(this->GetInput()))
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TField>
void
HalfResolutionExponential<TField>::EnlargeOutputRequestedRegion(DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  // Each update replaces the output's whole buffer by the graft, so a smaller request could not be
  // honoured.
  output->SetRequestedRegionToLargestPossibleRegion();
}

template<typename TField>
void
HalfResolutionExponential<TField>::Decimate(const FieldType * input)
{
  const RegionType fine = input->GetBufferedRegion();
  RegionType       coarse;
  auto             spacing = input->GetSpacing();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    coarse.SetIndex(d, 0);
    // For 8 voxels this gives 5 samples, at voxels 0, 2, 4, 6 and 7; for 7 voxels it gives 4, at
    // 0, 2, 4 and 6.
    coarse.SetSize(d, CoarseLength(fine.GetSize(d)));
    spacing[d] *= 2.0;
  }
  typename FieldType::PointType origin;
  // The coarse region starts at index 0, so its origin is the physical place of the first buffered
  // voxel, which differs from the input's origin when the buffered region starts elsewhere.
  input->TransformIndexToPhysicalPoint(fine.GetIndex(), origin);
  m_Coarse->SetOrigin(origin);
  m_Coarse->SetSpacing(spacing);
  m_Coarse->SetDirection(input->GetDirection());
  m_Coarse->SetRegions(coarse);
  // No zero fill is needed, as the pass below writes every coarse voxel.
  m_Coarse->Allocate(false);

  static_assert(ImageDimension == 3, "the sampling is written for three dimensions");
  const auto * const  in  = input->GetBufferPointer();
  auto * const        out = m_Coarse->GetBufferPointer();
  const SizeValueType nx = fine.GetSize(0), ny = fine.GetSize(1), nz = fine.GetSize(2);
  const SizeValueType mx = coarse.GetSize(0), my = coarse.GetSize(1);
  // The fine voxel of coarse sample j: 2j, or the last voxel past the grid's end.
  const auto at = [](SizeValueType j, SizeValueType n) { return std::min(2 * j, n - 1); };
  ParallelizeRegion<ImageDimension>(
    coarse,
    [=](const RegionType & piece)
    {
      const SizeValueType x0 = piece.GetIndex(0);
      const SizeValueType x1 = x0 + piece.GetSize(0);
      for (SizeValueType z = piece.GetIndex(2); z < piece.GetIndex(2) + piece.GetSize(2); ++z)
      {
        for (SizeValueType y = piece.GetIndex(1); y < piece.GetIndex(1) + piece.GetSize(1); ++y)
        {
          // Offsets are plain strides: clamped fine z and y pick the source line, while coarse z
          // and y pick the destination line.
          const auto * const line = in + (at(z, nz) * ny + at(y, ny)) * nx;
          auto * const       dest = out + (z * my + y) * mx;
          for (SizeValueType x = x0; x < x1; ++x)
          {
            dest[x] = line[at(x, nx)];
          }
        }
      }
    });
}

template<typename TField>
void
HalfResolutionExponential<TField>::Interpolate(const FieldType * coarse, const FieldType * input)
{
  const RegionType fine = input->GetBufferedRegion();
  m_Result->CopyInformation(input);
  m_Result->SetRegions(fine);
  m_Result->Allocate(false);

  using PixelType               = typename FieldType::PixelType;
  using ValueType               = typename PixelType::ValueType;
  constexpr unsigned int  comps = PixelType::Dimension;
  const ValueType * const in    = coarse->GetBufferPointer()->GetDataPointer();
  ValueType * const       out   = m_Result->GetBufferPointer()->GetDataPointer();
  const SizeValueType     nx = fine.GetSize(0), ny = fine.GetSize(1);
  const SizeValueType     mx = coarse->GetBufferedRegion().GetSize(0), my = coarse->GetBufferedRegion().GetSize(1);
  RegionType              planes = fine;
  // Moving the region to index 0 makes the piece indices direct buffer offsets, and keeps the
  // parity tests relative to the first buffered voxel, where coarse sample 0 was taken.
  planes.SetIndex(0, 0);
  planes.SetIndex(1, 0);
  planes.SetIndex(2, 0);
  // Each fine line is the mean of the (one, two or four) coarse lines around it, then of the
  // (one or two) coarse samples around each voxel: every value the same whatever the pieces.
  ParallelizeRegion<ImageDimension>(
    planes,
    [=](const RegionType & piece)
    {
      // Each piece has its own line buffer, so threads share nothing they write; it is indexed by
      // absolute coarse x, although only samples j0 to j1 - 1 are filled.
      std::vector<ValueType> mean(mx * comps);
      const SizeValueType    x0 = piece.GetIndex(0);
      const SizeValueType    x1 = x0 + piece.GetSize(0);
      const SizeValueType    j0 = x0 / 2;
      // One sample past the last voxel's own is needed when that voxel is odd: x1 = 4 ends at
      // voxel 3, which reads samples 1 and 2, and gives j1 = 3. The minimum keeps the range within
      // the coarse line.
      const SizeValueType    j1 = std::min(mx, (x1 + 2) / 2);
      for (SizeValueType z = piece.GetIndex(2); z < piece.GetIndex(2) + piece.GetSize(2); ++z)
      {
        for (SizeValueType y = piece.GetIndex(1); y < piece.GetIndex(1) + piece.GetSize(1); ++y)
        {
          // An even coordinate gives two equal indices and an odd one two neighbours: y = 5 gives
          // 2 and 3, y = 4 gives 2 and 2. For even ny the last y is odd and its upper neighbour is
          // the extra end sample.
          const SizeValueType     ya = y / 2, yb = ya + (y & 1), za = z / 2, zb = za + (z & 1);
          const ValueType * const a = in + (za * my + ya) * mx * comps;
          const ValueType * const b = in + (za * my + yb) * mx * comps;
          const ValueType * const c = in + (zb * my + ya) * mx * comps;
          const ValueType * const e = in + (zb * my + yb) * mx * comps;
          for (SizeValueType i = j0 * comps; i < j1 * comps; ++i)
          {
            // Equal line pointers make the formula collapse without branches: with z even and y
            // odd, c is a and e is b, leaving the mean of a and b.
            mean[i] = 0.5 * (0.5 * (a[i] + b[i]) + 0.5 * (c[i] + e[i]));
          }
          ValueType * const       line = out + (z * ny + y) * nx * comps;
          const ValueType * const m    = mean.data();
          SizeValueType           x    = x0;
          // A piece may start at an odd voxel, which is handled alone so that the pair loop starts
          // even.
          if (x & 1)
          {
            for (unsigned int k = 0; k < comps; ++k)
            {
              line[x * comps + k] = 0.5 * (m[(x / 2) * comps + k] + m[(x / 2 + 1) * comps + k]);
            }
            ++x;
          }
          // Pairs of voxels: the even one takes its coarse sample, the odd one the mean of two.
          for (; x + 1 < x1; x += 2)
          {
            const ValueType * const low  = m + (x / 2) * comps;
            ValueType * const       dest = line + x * comps;
            for (unsigned int k = 0; k < comps; ++k)
            {
              dest[k]         = low[k];
              dest[comps + k] = 0.5 * (low[k] + low[comps + k]);
            }
          }
          // An even voxel remains when the piece ends just after it; it needs no right-hand
          // neighbour.
          if (x < x1)
          {
            for (unsigned int k = 0; k < comps; ++k)
            {
              line[x * comps + k] = m[(x / 2) * comps + k];
            }
          }
        }
      }
    });
}

template<typename TField>
void
HalfResolutionExponential<TField>::GenerateData()
{
  const FieldType * input = this->GetInput();
  this->Decimate(input);
  m_Exponentiator->SetInput(m_Coarse);
  m_Exponentiator->SetComputeInverse(m_ComputeInverse);
  m_Exponentiator->SetSquaringMargin(m_SquaringMargin);
  // Decimate writes through a raw pointer, which leaves the image's modification time alone, so
  // the pipeline is told here that the pixels are new.
  m_Coarse->Modified();
  // The coarse grid changes with the input's: its whole region, not the last one's.
  m_Exponentiator->UpdateLargestPossibleRegion();
  this->Interpolate(m_Exponentiator->GetOutput(), input);
  // Grafting shares the buffer instead of copying it, and has to follow Interpolate, which
  // allocates it.
  this->GraftOutput(m_Result);
  // The coarse fields serve this update only: the registration's peak is not theirs to raise.
  m_Coarse->Initialize();
  m_Exponentiator->GetOutput()->ReleaseData();
  m_Exponentiator->ReleaseScratchField();
}

template<typename TField>
void
HalfResolutionExponential<TField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "ComputeInverse: " << (m_ComputeInverse ? "On" : "Off") << std::endl;
  os << indent << "SquaringMargin: " << m_SquaringMargin << std::endl;
}
} // namespace itk

#endif
