/*
 * Smooths a three-dimensional vector field in place with a Gaussian kernel per axis. SmoothInPlace
 * checks its arguments, has LayOutBands split the rows among the work units and PlaceRows assign
 * the memory, then runs two parallel stages: SmoothSharedRows, which must finish first, and
 * SweepBand, which overwrites the field. Both stages only read the layout, and units write
 * separate rows, so they need no locks. The passes along all three axes end in Accumulate, which
 * takes a list of row pointers, one per tap; an axis is thus chosen by which rows are listed.
 */
#ifndef itkGaussianFieldSmoother_hxx
#define itkGaussianFieldSmoother_hxx

#include "field/itkGaussianFieldSmoother.h"

#include "itkGaussianOperator.h"
#include "simd/itkGaussianTaps.h"

#include <algorithm>
#include <cstdint>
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
  // For length 20 the block loop does outputs 0 to 7 and 8 to 15, and the loop after it does 16 to
  // 19. Both add the taps in the same order, so an output's sum does not depend on which loop
  // forms it.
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
  // The bands and the ring are built on rows and planes, hence three dimensions. The passes view
  // pixels as a plain run of scalars, hence no padding.
  static_assert(ImageDimension == 3, "three-dimensional fields only");
  static_assert(sizeof(PixelType) == PixelType::Dimension * sizeof(ScalarType), "pixels of packed components only");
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
  oper.CreateDirectional();
  // The operator's radius is zero off its axis, so its buffer is the kernel itself.
  return CoefficientList(oper.Begin(), oper.End());
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SetNumberOfWorkUnits(ThreadIdType units)
{
  m_NumberOfWorkUnits = units;
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothInPlace(FieldType * field, const double * variances, const FieldType * addend)
{
  this->CheckArguments(field, variances, addend);
  // Without voxels there is no border voxel to repeat, and unsigned lengths such as rowLength - nc
  // would wrap round.
  if (field->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return;
  }
  BandLayout layout = this->LayOutBands(field, variances);
  this->PlaceRows(field, addend, layout);

  m_Threader->SetNumberOfWorkUnits(static_cast<ThreadIdType>(layout.units));
  // There are no shared rows with a single unit or an axis-1 radius of zero. ParallelizeArray
  // returns once all its units are done, so these rows have been read from the intact field before
  // the sweep below writes to it.
  if (layout.shared > 0)
  {
    m_Threader->ParallelizeArray(
      0, layout.units, [this, &layout](SizeValueType u) { this->SmoothSharedRows(layout, u); }, nullptr);
  }
  m_Threader->ParallelizeArray(
    0, layout.units, [this, &layout](SizeValueType u) { this->SweepBand(layout, u); }, nullptr);
  // The passes write through raw pointers, which does not update the field's modification time.
  field->Modified();
}

template<typename TField>
void
GaussianFieldSmoother<TField>::CheckArguments(const FieldType * field,
                                              const double *    variances,
                                              const FieldType * addend) const
{
  if (field == nullptr || variances == nullptr)
  {
    itkExceptionMacro(<< "The field or the variances are missing");
  }
  // Rows of the field and the addend are read at the same buffer offsets, so the two regions must
  // match in index and size.
  if (addend && addend->GetBufferedRegion() != field->GetBufferedRegion())
  {
    itkExceptionMacro(<< "The addend is not buffered over the field's region");
  }
  // A null addend passes this test, because field is known not to be null by now.
  if (addend == field)
  {
    itkExceptionMacro(<< "The addend is the field itself");
  }
}

template<typename TField>
auto
GaussianFieldSmoother<TField>::LayOutBands(const FieldType * field, const double * variances) const -> BandLayout
{
  constexpr unsigned int nc = PixelType::Dimension;
  BandLayout             layout;
  layout.rowLength = field->GetBufferedRegion().GetSize(0) * nc;
  layout.rows      = field->GetBufferedRegion().GetSize(1);
  layout.planes    = field->GetBufferedRegion().GetSize(2);
  layout.kernel0   = this->Coefficients(0, variances[0]);
  layout.kernel1   = this->Coefficients(1, variances[1]);
  layout.kernel2   = this->Coefficients(2, variances[2]);
  // A kernel has 2r + 1 taps, so the integer division gives r: 7 taps, radius 3.
  layout.radius0   = layout.kernel0.size() / 2;
  layout.radius1   = layout.kernel1.size() / 2;
  layout.radius2   = layout.kernel2.size() / 2;

  // Unit u holds the rows [first[u], first[u + 1]) of every plane. A row that the axis-1 taps
  // of another unit reach gets a slot among the shared rows: its axis-0 pass is done for
  // every plane before any unit writes. Every unit adds shared rows, so by default there are
  // no more units than threads, and no more than leave at least half of the rows unshared.
  const SizeValueType rows      = layout.rows;
  const SizeValueType radius1   = layout.radius1;
  SizeValueType       requested = m_NumberOfWorkUnits;
  if (requested == 0)
  {
    requested = std::min<SizeValueType>(m_Threader->GetMaximumNumberOfThreads(), rows / std::max<SizeValueType>(1, 4 * radius1));
  }
  // With 200 rows and an axis-1 radius of 5, the default is at most 200 / 20 = 10 units of 20
  // rows, and an inner band shares 5 rows at either end. A quotient of zero still gives one unit.
  // A count set by the caller is limited by the number of rows alone.
  const SizeValueType          units = std::max<SizeValueType>(1, std::min(rows, requested));
  std::vector<SizeValueType> & first = layout.first;
  first.resize(units + 1);
  for (SizeValueType u = 0; u <= units; ++u)
  {
    // Spreads the remainder: 10 rows in 4 units start at 0, 2, 5 and 7. As units is at most rows,
    // no band is empty.
    first[u] = u * rows / units;
  }
  layout.units    = units;
  // Slots are numbered from 0 and there are at most rows of them, so rows itself can mark a row
  // without one.
  layout.unshared = rows;
  layout.slotOfRow.assign(rows, layout.unshared);
  for (SizeValueType u = 0; u < units; ++u)
  {
    for (SizeValueType y = first[u]; y < first[u + 1]; ++y)
    {
      // For an inner band [20, 40) and radius 5, rows 20 to 24 and 35 to 39 are shared. A band no
      // longer than the radius is shared whole if it has a neighbour, which also covers taps
      // reaching across several bands. Adding radius1 to y avoids an unsigned subtraction below
      // zero.
      if ((u > 0 && y < first[u] + radius1) || (u + 1 < units && y + radius1 >= first[u + 1]))
      {
        layout.slotOfRow[y] = layout.shared++;
      }
    }
  }
  return layout;
}

template<typename TField>
void
GaussianFieldSmoother<TField>::PlaceRows(FieldType * field, const FieldType * addend, BandLayout & layout)
{
  // The axis-0 pass of the shared rows, plane by plane; that of the other rows of one plane;
  // the ring of the axis-0 and axis-1 passes, ringPlanes planes of all rows. Their rows
  // start on 64-byte boundaries, so that the axis-1 and axis-2 taps load whole cache lines.
  // The axis-2 passes go LinesPerGroup planes at a time, so the ring holds that many planes
  // less one more.
  const SizeValueType rows   = layout.rows;
  const SizeValueType planes = layout.planes;
  // Rounds up to a multiple of 8 scalars: a row of 300 takes 304.
  layout.stride              = (layout.rowLength + 7) / 8 * 8;
  // With 7 taps the ring has 10 planes. Writing planes o to o + 3 together reads planes o - 3 to o
  // + 6, which is just those 10, so a smaller ring would lose a plane still needed.
  layout.ringPlanes          = std::min<SizeValueType>(layout.kernel2.size() + LinesPerGroup - 1, planes);
  layout.sharedRows =
    this->PassBuffer(field, (layout.shared * planes + rows + layout.ringPlanes * rows) * layout.stride);
  // One plane of own rows serves all units, though they may be at different planes z: an unshared
  // row is written and read by its own unit alone.
  layout.ownRows = layout.sharedRows + layout.shared * planes * layout.stride;
  layout.ring    = layout.ownRows + rows * layout.stride;

  layout.values = reinterpret_cast<ScalarType *>(field->GetBufferPointer());
  layout.sum    = addend ? reinterpret_cast<const ScalarType *>(addend->GetBufferPointer()) : nullptr;
}

template<typename TField>
auto
GaussianFieldSmoother<TField>::BuffersOfUnit(const BandLayout & layout) const -> UnitBuffers
{
  constexpr unsigned int nc = PixelType::Dimension;
  UnitBuffers            b;
  b.padded.resize(layout.rowLength + 2 * layout.radius0 * nc);
  for (SizeValueType t = 0; t < layout.kernel0.size(); ++t)
  {
    // padded starts radius voxels before the row, so element e of taps0[t] lies t - radius voxels
    // from element e of the row. These pointers refer to padded's storage: it must not be resized
    // afterwards, and a copy of the struct would still point into the original.
    b.taps0.push_back(b.padded.data() + t * nc);
  }
  // Neighbouring lines share most of their taps: 4 lines with 7 taps need 10 sources, not 28.
  b.sources.resize(std::max(layout.kernel1.size(), layout.kernel2.size()) + LinesPerGroup - 1);
  b.outs.resize(LinesPerGroup);
  return b;
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothInputRowAlongAxis0(const BandLayout & layout,
                                                        UnitBuffers &      buffers,
                                                        SizeValueType      z,
                                                        SizeValueType      y,
                                                        ScalarType *       target) const
{
  this->SmoothRowAlongAxis0(layout.InputRow(layout.values, z, y),
                            layout.InputRow(layout.sum, z, y),
                            buffers.padded.data(),
                            buffers.taps0.data(),
                            layout.kernel0,
                            layout.rowLength,
                            target);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothSharedRows(const BandLayout & layout, SizeValueType u) const
{
  // The shared rows of all bands, split by planes, so that the middle bands, which have twice
  // as many, do not keep the others waiting.
  UnitBuffers b = this->BuffersOfUnit(layout);
  // Here u picks a range of planes, not a band of rows. With more units than planes, some ranges
  // are empty.
  for (SizeValueType z = u * layout.planes / layout.units; z < (u + 1) * layout.planes / layout.units; ++z)
  {
    for (SizeValueType y = 0; y < layout.rows; ++y)
    {
      if (layout.slotOfRow[y] != layout.unshared)
      {
        this->SmoothInputRowAlongAxis0(
          layout, b, z, y, layout.sharedRows + (z * layout.shared + layout.slotOfRow[y]) * layout.stride);
      }
    }
  }
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SweepBand(const BandLayout & layout, SizeValueType u) const
{
  const SizeValueType planes  = layout.planes;
  const SizeValueType begin   = layout.first[u];
  const SizeValueType end     = layout.first[u + 1];
  UnitBuffers         b       = this->BuffersOfUnit(layout);
  SizeValueType       written = 0;
  for (SizeValueType z = 0; z < planes; ++z)
  {
    for (SizeValueType y = begin; y < end; ++y)
    {
      // Shared rows were done in the earlier stage. The others are read from the field here,
      // before this turn writes anything back; earlier turns wrote planes below z only.
      if (layout.slotOfRow[y] == layout.unshared)
      {
        this->SmoothInputRowAlongAxis0(layout, b, z, y, layout.ownRows + y * layout.stride);
      }
    }
    // The planes whose axis-2 taps all lie in the ring once plane z is in it, whole groups
    // of them until the last plane; the field's plane o is no longer read once plane o has
    // been.
    const SizeValueType ready = z + 1 == planes ? planes : (z >= layout.radius2 ? z - layout.radius2 + 1 : 0);
    // With radius 3, z = 5 makes planes 0 to 2 ready, too few for a group, so nothing is written;
    // z = 6 makes it four, and planes 0 to 3 go out together. The last plane flushes whatever is
    // left, as taps beyond it repeat it.
    const SizeValueType until = z + 1 == planes ? planes : written + (ready - written) / LinesPerGroup * LinesPerGroup;
    for (SizeValueType y = begin; y < end; y += LinesPerGroup)
    {
      const SizeValueType lines = std::min(LinesPerGroup, end - y);
      // Axis 2 can follow at once for these rows, since it reads the same rows of other ring
      // planes and no neighbouring row. Writing them to the field does not disturb the next group,
      // whose axis-1 taps read axis-0 results kept elsewhere.
      this->SmoothGroupAlongAxis1(layout, b, z, y, lines);
      for (SizeValueType row = y; row < y + lines; ++row)
      {
        this->WriteReadyPlanes(layout, b, row, written, until);
      }
    }
    written = until;
  }
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothGroupAlongAxis1(const BandLayout & layout,
                                                     UnitBuffers &      buffers,
                                                     SizeValueType      z,
                                                     SizeValueType      y,
                                                     SizeValueType      lines) const
{
  // Line j uses the sources from j on, so the list starts radius1 rows above y and runs on past
  // the last line's taps. The casts to a signed type let a row above the first come out negative,
  // for Clamp to turn into 0.
  for (SizeValueType s = 0; s < layout.kernel1.size() + lines - 1; ++s)
  {
    buffers.sources[s] = layout.Axis0Row(
      z, Clamp(static_cast<OffsetValueType>(y + s) - static_cast<OffsetValueType>(layout.radius1), layout.rows));
  }
  for (SizeValueType j = 0; j < lines; ++j)
  {
    buffers.outs[j] = layout.RingRow(z, y + j);
  }
  this->Accumulate(buffers.outs.data(), lines, buffers.sources.data(), layout.kernel1, layout.rowLength);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::WriteReadyPlanes(const BandLayout & layout,
                                                UnitBuffers &      buffers,
                                                SizeValueType      row,
                                                SizeValueType      written,
                                                SizeValueType      until) const
{
  for (SizeValueType o = written; o < until; o += LinesPerGroup)
  {
    const SizeValueType outputs = std::min(LinesPerGroup, until - o);
    // The plane is clamped before RingRow takes it modulo the ring size; the other way round, a
    // plane beyond the border would land on an unrelated one.
    for (SizeValueType s = 0; s < layout.kernel2.size() + outputs - 1; ++s)
    {
      buffers.sources[s] = layout.RingRow(
        Clamp(static_cast<OffsetValueType>(o + s) - static_cast<OffsetValueType>(layout.radius2), layout.planes), row);
    }
    for (SizeValueType j = 0; j < outputs; ++j)
    {
      // Rows of the field are packed, so they are rowLength apart, not stride as in the ring.
      buffers.outs[j] = layout.values + ((o + j) * layout.rows + row) * layout.rowLength;
    }
    this->Accumulate(buffers.outs.data(), outputs, buffers.sources.data(), layout.kernel2, layout.rowLength);
  }
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SmoothRowAlongAxis0(const ScalarType *         source,
                                                   const ScalarType *         added,
                                                   ScalarType *               padded,
                                                   const ScalarType * const * taps0,
                                                   const CoefficientList &    kernel0,
                                                   SizeValueType              rowLength,
                                                   ScalarType *               target) const
{
  constexpr unsigned int nc     = PixelType::Dimension;
  const SizeValueType    radius = kernel0.size() / 2;
  ScalarType * const     inside = padded + radius * nc;
  if (added)
  {
    for (SizeValueType e = 0; e < rowLength; ++e)
    {
      inside[e] = source[e] + added[e];
    }
  }
  else
  {
    std::copy_n(source, rowLength, inside);
  }
  // With radius 2 a row a b c becomes a a a b c c c. The middle has to be filled first, because
  // the borders are copied from it and so include the addend.
  for (SizeValueType p = 0; p < radius; ++p)
  {
    std::copy_n(inside, nc, padded + p * nc);
    std::copy_n(inside + rowLength - nc, nc, inside + rowLength + p * nc);
  }
  this->Accumulate(&target, 1, taps0, kernel0, rowLength);
}

template<typename TField>
auto
GaussianFieldSmoother<TField>::PassBuffer(const FieldType * field, SizeValueType scalars) -> ScalarType *
{
  // Room to start on a 64-byte boundary.
  constexpr SizeValueType alignment = 64 / sizeof(ScalarType);
  const auto              AlignedIn = [](ScalarType * buffer)
  {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    // Rounds the address up to a multiple of 64, so 100 becomes 128 and 128 stays. This moves the
    // start by less than 64 bytes, which is what the extra alignment scalars leave room for.
    return reinterpret_cast<ScalarType *>((address + 63) / 64 * 64);
  };
  if (m_Scratch)
  {
    // Allocate keeps the memory the scratch field already holds for the same number of voxels.
    m_Scratch->CopyInformation(field);
    m_Scratch->SetRequestedRegion(field->GetRequestedRegion());
    m_Scratch->SetBufferedRegion(field->GetBufferedRegion());
    m_Scratch->Allocate();
    // A small grid with wide kernels can need more than one field's worth of scalars; the own
    // buffer below then serves.
    if (field->GetBufferedRegion().GetNumberOfPixels() * PixelType::Dimension >= scalars + alignment)
    {
      return AlignedIn(reinterpret_cast<ScalarType *>(m_Scratch->GetBufferPointer()));
    }
  }
  // The buffer grows when needed and does not shrink here, so later calls of the same or a smaller
  // size reuse it.
  if (m_Buffer.size() < scalars + alignment)
  {
    m_Buffer.resize(scalars + alignment);
  }
  return AlignedIn(m_Buffer.data());
}

template<typename TField>
void
GaussianFieldSmoother<TField>::Accumulate(ScalarType * const *       targets,
                                          SizeValueType              lines,
                                          const ScalarType * const * sources,
                                          const CoefficientList &    kernel,
                                          SizeValueType              length) const
{
  // The taps in the operator's order from a zero start, as the library's inner product.
  if constexpr (std::is_same<ScalarType, double>::value)
  {
    simd::AccumulateTapsOfLines(targets, lines, sources, kernel.data(), kernel.size(), length);
    return;
  }
  for (SizeValueType j = 0; j < lines; ++j)
  {
    // Passing sources + j moves the list of taps on by one row or plane for each line, so sources
    // must hold kernel.size() + lines - 1 pointers.
    GaussianFieldSmootherDetail::AccumulateTaps(targets[j], sources + j, kernel.data(), kernel.size(), length);
  }
}

template<typename TField>
void
GaussianFieldSmoother<TField>::SetScratchField(FieldType * scratch)
{
  if (scratch == nullptr)
  {
    itkExceptionMacro(<< "The scratch field is null");
  }
  // The passes overwrite this field's values and give it the smoothed field's region, so it must
  // be neither the field being smoothed nor its addend.
  m_Scratch = scratch;
}

template<typename TField>
void
GaussianFieldSmoother<TField>::ReleaseScratch()
{
  if (m_Scratch)
  {
    // This empties the field the caller gave, which stays set as scratch and is allocated again by
    // the next smoothing.
    m_Scratch->Initialize();
  }
  // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
  std::vector<ScalarType>().swap(m_Buffer);
}

template<typename TField>
void
GaussianFieldSmoother<TField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
  // Zero here means that LayOutBands picks the count from the threads and the rows.
  os << indent << "NumberOfWorkUnits: " << m_NumberOfWorkUnits << std::endl;
}
} // namespace itk

#endif
