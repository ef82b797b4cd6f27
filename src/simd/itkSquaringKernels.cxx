// The squaring's line kernel, compiled once for every target of the SIMD library and chosen
// at run time. A line goes in chunks: first the indices, cells and weights of every voxel
// of the chunk, a register of voxels at a time, one component per register; then the reads
// and sums, one voxel's three components per register, so that the reads no longer wait on
// the long chain of each voxel's own index arithmetic.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/itkSquaringKernels.cxx"
#include "hwy/foreach_target.h"

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "simd/itkSquaringKernels.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace itk
{
namespace simd
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

namespace
{
/** What the first sweep over a chunk of a line leaves to the second, per voxel k. */
struct SquaringChunk
{
  static constexpr std::size_t Length = 64; // a multiple of every group of voxels

  double       overlaps[8][Length]; // the corners' weights
  std::int32_t cells[Length];       // the cell's own voxel
  std::int32_t steps[3][Length];    // to the upper neighbour along each axis; 0 where its weight is 0
  std::int32_t added[Length];       // bit c: corner c is added
  std::int32_t ways[Length];        // left out, straight or masked sum
  double       us[3 * Length + 4];  // u when scaled, interleaved; and room for a register's last lanes
};

constexpr std::int32_t leftOut     = 0; // to the voxel code
constexpr std::int32_t straightSum = 1; // every corner added
constexpr std::int32_t maskedSum   = 2; // the corners of the added bits only
constexpr std::int32_t cellSum     = 3; // the first corner only, as where u is zero

/** The geometry in locals, so that the stores into out cannot be taken to change it, and
 * the terms of a point that do not change along the line, each product as the image forms
 * it (along a diagonal matrix, the rows' own terms from the origin on). */
struct SquaringLine
{
  SquaringLine(const SquaringGeometry & g,
               bool                     axisAligned,
               const double *           sourceBuffer,
               std::int64_t             centreOffset,
               std::int64_t             firstIndex,
               std::int64_t             y,
               std::int64_t             z,
               std::size_t              lineLength)
    : source(sourceBuffer)
    , centre(centreOffset)
    , x0(firstIndex)
    , length(lineLength)
    , factor(g.factor)
    , scale(g.scale)
    , lastVoxel(static_cast<double>(g.lastVoxel))
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      origin[r]      = g.origin[r];
      startIndex[r]  = g.startIndex[r];
      endIndex[r]    = g.endIndex[r];
      sourceStart[r] = g.sourceStart[r];
      strides[r]     = g.strides[r];
      for (unsigned int c = 0; c < 3; ++c)
      {
        toPoint[r][c] = g.toPoint[r][c];
        toIndex[r][c] = g.toIndex[r][c];
      }
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      if (axisAligned)
      {
        lineTerms[r][0] = r == 1 ? origin[1] + toPoint[1][1] * static_cast<double>(y)
                                 : origin[2] + toPoint[2][2] * static_cast<double>(z);
        lineTerms[r][1] = 0.0;
      }
      else
      {
        lineTerms[r][0] = toPoint[r][1] * static_cast<double>(y);
        lineTerms[r][1] = toPoint[r][2] * static_cast<double>(z);
      }
    }
  }

  const double * source;
  std::int64_t   centre;
  std::int64_t   x0;
  std::size_t    length;
  double         factor;
  double         scale;
  double         lastVoxel;
  double         origin[3];
  double         toPoint[3][3];
  double         toIndex[3][3];
  double         startIndex[3];
  double         endIndex[3];
  double         sourceStart[3];
  double         strides[3];
  double         lineTerms[3][2];
};

/** v as u is formed from the source: times factor when VProducts is 2, then times scale
 * when it is 1 or 2. */
template<unsigned int VProducts, class D>
HWY_INLINE hn::Vec<D>
Scaled(D d, hn::Vec<D> v, double factor, double scale)
{
  if constexpr (VProducts == 2)
  {
    return hn::Mul(hn::Mul(v, hn::Set(d, factor)), hn::Set(d, scale));
  }
  else if constexpr (VProducts == 1)
  {
    return hn::Mul(v, hn::Set(d, scale));
  }
  else
  {
    (void)d;
    (void)factor;
    (void)scale;
    return v;
  }
}

/** The first sweep for the voxels of a group of the line from x on, k in the chunk: u,
 * the continuous indices, cells, weights and ways, each lane making its voxel's scalar
 * operations. The interpolator's clamps at the border, its skipped zero weights and its
 * stop once the weights add up to one become masks. Returns whether every voxel of the
 * group on the line takes a straight sum. */
template<unsigned int VProducts, bool VAxisAligned, class D>
HWY_INLINE bool
PlanGroup(D d, const SquaringLine & line, SquaringChunk & plan, std::size_t x, std::size_t k)
{
  using V                 = hn::Vec<D>;
  const std::size_t lanes = hn::Lanes(d);
  const hn::Rebind<std::int32_t, D> d32;

  // The group's vectors, in the line or, for a last, shorter group, in a copy padded with
  // zeros, so that nothing beyond the line is read.
  const double * p = line.source + 3 * (line.centre + static_cast<std::int64_t>(x));
  HWY_ALIGN double padded[3 * 8];
  if (x + lanes > line.length)
  {
    const std::size_t count = 3 * (line.length - x);
    for (std::size_t i = 0; i < 3 * lanes; ++i)
    {
      padded[i] = i < count ? p[i] : 0.0;
    }
    p = padded;
  }
  // The row above in the next slice is first read by the group's sums, from memory, which
  // the processor does not fetch ahead: asked for while the rest of the chunk's weights are
  // formed, every cache line of it, aligned or not. Addresses as integers: a prefetch past
  // the buffer's end is harmless.
  const std::uintptr_t ahead =
    reinterpret_cast<std::uintptr_t>(line.source) +
    3 * sizeof(double) *
      static_cast<std::uintptr_t>(line.centre + static_cast<std::int64_t>(x) +
                                  static_cast<std::int64_t>(line.strides[1] + line.strides[2]));
  for (std::uintptr_t byte = 0; byte < 3 * sizeof(double) * lanes; byte += 64)
  {
    hwy::Prefetch(reinterpret_cast<const double *>(ahead + byte));
  }
  hwy::Prefetch(reinterpret_cast<const double *>(ahead + 3 * sizeof(double) * lanes - 1));

  V u[3];
  hn::LoadInterleaved3(d, p, u[0], u[1], u[2]);
  for (unsigned int r = 0; r < 3; ++r)
  {
    u[r] = Scaled<VProducts>(d, u[r], line.factor, line.scale);
  }
  if constexpr (VProducts != 0)
  {
    hn::StoreInterleaved3(u[0], u[1], u[2], d, plan.us + 3 * k);
  }

  // The points, origin first, then the index terms in order, moved by u, less the origin;
  // then a sum from zero over the columns, in order.
  const V index = hn::Add(hn::Set(d, static_cast<double>(line.x0 + static_cast<std::int64_t>(x))), hn::Iota(d, 0.0));
  V       cindex[3];
  if constexpr (VAxisAligned)
  {
    const V origin0 = hn::Set(d, line.origin[0]);
    const V point   = hn::Add(origin0, hn::Mul(hn::Set(d, line.toPoint[0][0]), index));
    cindex[0]       = hn::Mul(hn::Set(d, line.toIndex[0][0]), hn::Sub(hn::Add(point, u[0]), origin0));
    for (unsigned int r = 1; r < 3; ++r)
    {
      cindex[r] = hn::Mul(hn::Set(d, line.toIndex[r][r]),
                          hn::Sub(hn::Add(hn::Set(d, line.lineTerms[r][0]), u[r]), hn::Set(d, line.origin[r])));
    }
  }
  else
  {
    V centred[3];
    for (unsigned int r = 0; r < 3; ++r)
    {
      const V o     = hn::Set(d, line.origin[r]);
      V       point = hn::Add(o, hn::Mul(hn::Set(d, line.toPoint[r][0]), index));
      point         = hn::Add(point, hn::Set(d, line.lineTerms[r][0]));
      point         = hn::Add(point, hn::Set(d, line.lineTerms[r][1]));
      centred[r]    = hn::Sub(hn::Add(point, u[r]), o);
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      cindex[r] = hn::Mul(hn::Set(d, line.toIndex[r][0]), centred[0]);
      cindex[r] = hn::Add(cindex[r], hn::Mul(hn::Set(d, line.toIndex[r][1]), centred[1]));
      cindex[r] = hn::Add(cindex[r], hn::Mul(hn::Set(d, line.toIndex[r][2]), centred[2]));
    }
  }

  // Indices below 2^30 convert exactly; the other lanes (NaN included) go to the voxel code
  // and compute on zeros here.
  const V limit       = hn::Set(d, 1073741824.0);
  auto    convertible = hn::Lt(hn::Abs(cindex[0]), limit);
  convertible         = hn::And(convertible, hn::Lt(hn::Abs(cindex[1]), limit));
  convertible         = hn::And(convertible, hn::Lt(hn::Abs(cindex[2]), limit));
  // Nearly always every lane is: the indices then go on without waiting for the test.
  if (HWY_UNLIKELY(!hn::AllTrue(d, convertible)))
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      cindex[r] = hn::IfThenElseZero(convertible, cindex[r]);
    }
  }
  const V zero        = hn::Zero(d);
  const V one         = hn::Set(d, 1.0);
  V       lows[3];
  V       distances[3];
  V       cell = zero; // whole numbers below 2^31: the sums are exact
  for (unsigned int r = 0; r < 3; ++r)
  {
    const V    c      = cindex[r];
    const V    floor  = hn::Floor(c);
    const V    start  = hn::Set(d, line.startIndex[r]);
    const V    end    = hn::Set(d, line.endIndex[r]);
    const auto inside = hn::And(hn::Ge(floor, start), hn::Lt(floor, end));
    // Below the first index: the first, distance 0; from the last on: the last, distance 0.
    const V base = hn::Min(hn::Max(floor, start), end);
    distances[r] = hn::IfThenElseZero(inside, hn::Sub(c, floor));
    lows[r]      = hn::Sub(one, distances[r]);
    // Whole numbers: the fused sum is exact too.
    cell = hn::MulAdd(hn::Sub(base, hn::Set(d, line.sourceStart[r])), hn::Set(d, line.strides[r]), cell);
  }
  hn::StoreU(hn::DemoteTo(d32, cell), d32, plan.cells + k);
  // Overlaps: the product, in axis order, of distance or 1 - distance.
  const V w01[4] = { hn::Mul(lows[0], lows[1]),
                     hn::Mul(distances[0], lows[1]),
                     hn::Mul(lows[0], distances[1]),
                     hn::Mul(distances[0], distances[1]) };
  V       overlap[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    overlap[counter] = hn::Mul(w01[counter & 3], counter < 4 ? lows[2] : distances[2]);
    hn::StoreU(overlap[counter], d, plan.overlaps[counter] + k);
  }
  const auto real =
    x + lanes <= line.length ? hn::Eq(zero, zero) : hn::FirstN(d, static_cast<std::size_t>(line.length - x));
  // Four doubles are read from a corner: not from the buffer's last voxel.
  const V farthest = hn::Set(d, line.strides[0] + line.strides[1] + line.strides[2]);
  auto    usable   = hn::And(convertible, hn::Lt(hn::Add(cell, farthest), hn::Set(d, line.lastVoxel)));
  // Distances this far from 0 and 1: every weight is added, and every corner read.
  const V    low  = hn::Set(d, 1.0 / 4096.0);
  const V    high = hn::Set(d, 1.0 - 1.0 / 4096.0);
  const auto near = hn::And(hn::Ge(hn::Min(distances[0], hn::Min(distances[1], distances[2])), low),
                            hn::Le(hn::Max(distances[0], hn::Max(distances[1], distances[2])), high));
  if (hn::AllTrue(d, hn::Or(hn::Not(real), hn::And(near, usable))))
  {
    hn::StoreU(hn::Set(d32, straightSum), d32, plan.ways + k);
    return true;
  }
  // Every distance zero (u zero, or whole voxels): the cell's own voxel alone, of weight one.
  const auto whole = hn::And(hn::Eq(distances[0], zero), hn::And(hn::Eq(distances[1], zero), hn::Eq(distances[2], zero)));
  if (hn::AllTrue(d, hn::Or(hn::Not(real), whole)))
  {
    usable = hn::And(convertible, hn::Lt(cell, hn::Set(d, line.lastVoxel)));
    hn::StoreU(hn::DemoteTo(d32, hn::IfThenElseZero(usable, hn::Set(d, static_cast<double>(cellSum)))), d32, plan.ways + k);
    return false;
  }
  // An upper neighbour of weight zero is not read: the cell's own voxel stands for it.
  V reach = cell;
  for (unsigned int r = 0; r < 3; ++r)
  {
    const V step = hn::IfThenElseZero(hn::Ne(distances[r], zero), hn::Set(d, line.strides[r]));
    reach        = hn::Add(reach, step);
    hn::StoreU(hn::DemoteTo(d32, step), d32, plan.steps[r] + k);
  }
  usable = hn::And(convertible, hn::Lt(reach, hn::Set(d, line.lastVoxel)));
  // A corner is added while its weight is nonzero and the weights before it do not add up
  // to one; the running total starts from +0 and so never is -0, which adding a zero
  // leaves unchanged.
  auto open  = hn::Eq(zero, zero);
  auto all   = open;
  V    total = zero;
  V    bits  = zero;
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    const auto add = hn::And(open, hn::Ne(overlap[counter], zero));
    total          = hn::Add(total, overlap[counter]);
    open           = hn::And(open, hn::Ne(total, one));
    all            = hn::And(all, add);
    bits           = hn::Add(bits, hn::IfThenElseZero(add, hn::Set(d, static_cast<double>(1u << counter))));
  }
  hn::StoreU(hn::DemoteTo(d32, bits), d32, plan.added + k);
  // The first corner alone (the sum stops there) needs neither the steps nor the bits.
  const V masked = hn::IfThenElse(hn::Eq(bits, one), hn::Set(d, static_cast<double>(cellSum)), hn::Set(d, static_cast<double>(maskedSum)));
  const V way    = hn::IfThenElseZero(usable, hn::IfThenElse(all, hn::Set(d, static_cast<double>(straightSum)), masked));
  hn::StoreU(hn::DemoteTo(d32, way), d32, plan.ways + k);
  return hn::AllTrue(d, hn::Or(hn::Not(real), hn::And(all, usable)));
}

/** The reads of the second sweep, in locals that the stores into out cannot be taken to
 * change, so that the corners are fixed displacements from registers: the source, the
 * doubles to the next row and slice and to both, and the products that form u. */
struct SquaringReads
{
  explicit SquaringReads(const SquaringLine & line)
    : source(line.source)
    , row(3 * static_cast<std::int64_t>(line.strides[1]))
    , slice(3 * static_cast<std::int64_t>(line.strides[2]))
    , both(row + slice)
    , factor(line.factor)
    , scale(line.scale)
  {
  }

  const double * source;
  std::int64_t   row;
  std::int64_t   slice;
  std::int64_t   both;
  double         factor;
  double         scale;
};

/** The warped vector's components j on of voxel k of a chunk: corner c times its weight,
 * summed in corner order from +0, over every corner (VWay straightSum, at the cell's fixed
 * offsets), over those of the added bits, read at the voxel's own steps (maskedSum), or
 * over the first alone (cellSum). */
template<unsigned int VProducts, std::int32_t VWay, class D>
HWY_INLINE hn::Vec<D>
Warped(D d, const SquaringReads reads, const SquaringChunk & plan, std::size_t k, std::size_t j)
{
  const double * const cell   = reads.source + 3 * static_cast<std::int64_t>(plan.cells[k]) + j;
  auto                 warped = hn::Zero(d);
  const auto           add    = [&](unsigned int counter, const double * corner)
  {
    const auto value = Scaled<VProducts>(d, hn::LoadU(d, corner), reads.factor, reads.scale);
    warped           = hn::Add(warped, hn::Mul(hn::Set(d, plan.overlaps[counter][k]), value));
  };
  if constexpr (VWay == cellSum)
  {
    add(0, cell);
  }
  else if constexpr (VWay == straightSum)
  {
    // The upper neighbour along the line is the next voxel, three doubles on.
    add(0, cell);
    add(1, cell + 3);
    add(2, cell + reads.row);
    add(3, cell + reads.row + 3);
    add(4, cell + reads.slice);
    add(5, cell + reads.slice + 3);
    add(6, cell + reads.both);
    add(7, cell + reads.both + 3);
  }
  else
  {
    const std::int64_t s0         = 3 * static_cast<std::int64_t>(plan.steps[0][k]);
    const std::int64_t s1         = 3 * static_cast<std::int64_t>(plan.steps[1][k]);
    const std::int64_t s2         = 3 * static_cast<std::int64_t>(plan.steps[2][k]);
    const std::int64_t corners[8] = { 0, s0, s1, s0 + s1, s2, s0 + s2, s1 + s2, s0 + s1 + s2 };
    const std::int32_t added      = plan.added[k];
    for (unsigned int counter = 0; counter < 8; ++counter)
    {
      if (added & (1 << counter))
      {
        add(counter, cell + corners[counter]);
      }
    }
  }
  return warped;
}

/** The second sweep over the voxels [begin, end) of a line's chunk, planned at k = x -
 * begin: the reads and sums, a voxel's components in the lanes of a register of at most
 * four, in the ways the first sweep chose (all straight when straightChunk). */
template<unsigned int VProducts>
HWY_INLINE void
SumChunk(const SquaringLine &  line,
         const SquaringChunk & plan,
         std::size_t           begin,
         std::size_t           end,
         bool                  straightChunk,
         double *              out,
         std::size_t *         skipped,
         std::size_t &         skippedCount)
{
  const hn::CappedTag<double, 4> d;
  const std::size_t              lanes = hn::Lanes(d);
  const SquaringReads            reads(line);
  // The lanes past the third land on the next voxel, written after this one; the line's
  // last voxel is written through a copy.
  const std::size_t whole = end - begin - (end == line.length ? 1 : 0);
  // u as the source holds it is read there, the line's last voxel through a copy; scaled,
  // as the first sweep formed it.
  const double * const sources = reads.source + 3 * (line.centre + static_cast<std::int64_t>(begin));
  const auto           own     = [&](std::size_t k, std::size_t j)
  {
    if constexpr (VProducts == 0)
    {
      if (k < whole)
      {
        return hn::LoadU(d, sources + 3 * k + j);
      }
      HWY_ALIGN double copy[4] = {};
      for (std::size_t i = 0; i < lanes && j + i < 3; ++i)
      {
        copy[i] = sources[3 * k + j + i];
      }
      return hn::LoadU(d, copy);
    }
    else
    {
      return hn::LoadU(d, plan.us + 3 * k + j);
    }
  };
  const auto store = [&](std::size_t k, std::size_t j, hn::Vec<decltype(d)> warped)
  {
    const auto     result = hn::Add(own(k, j), warped);
    double * const voxel  = out + 3 * (begin + k) + j;
    if (k < whole)
    {
      hn::StoreU(result, d, voxel);
    }
    else
    {
      HWY_ALIGN double copy[4];
      hn::StoreU(result, d, copy);
      for (std::size_t i = 0; i < lanes && j + i < 3; ++i)
      {
        voxel[i] = copy[i];
      }
    }
  };
  if (straightChunk)
  {
    for (std::size_t k = 0; k < end - begin; ++k)
    {
      for (std::size_t j = 0; j < 3; j += lanes)
      {
        store(k, j, Warped<VProducts, straightSum>(d, reads, plan, k, j));
      }
    }
    return;
  }
  for (std::size_t k = 0; k < end - begin; ++k)
  {
    const std::int32_t way = plan.ways[k];
    if (way == leftOut)
    {
      skipped[skippedCount++] = begin + k;
      continue;
    }
    for (std::size_t j = 0; j < 3; j += lanes)
    {
      store(k,
            j,
            way == straightSum ? Warped<VProducts, straightSum>(d, reads, plan, k, j)
            : way == cellSum   ? Warped<VProducts, cellSum>(d, reads, plan, k, j)
                               : Warped<VProducts, maskedSum>(d, reads, plan, k, j));
    }
  }
}

template<unsigned int VProducts, bool VAxisAligned>
void
SquareLineWith(const SquaringLine & line, double * out, std::size_t * skipped, std::size_t & skippedCount)
{
  const hn::CappedTag<double, 8> d;
  const std::size_t              lanes = hn::Lanes(d);
  SquaringChunk                  plan;
  for (std::size_t begin = 0; begin < line.length; begin += SquaringChunk::Length)
  {
    const std::size_t end = std::min<std::size_t>(line.length, begin + SquaringChunk::Length);
    bool              straightChunk = true; // every voxel of the chunk takes a straight sum
    for (std::size_t x = begin; x < end; x += lanes)
    {
      straightChunk = PlanGroup<VProducts, VAxisAligned>(d, line, plan, x, x - begin) && straightChunk;
    }
    SumChunk<VProducts>(line, plan, begin, end, straightChunk, out, skipped, skippedCount);
  }
}
} // namespace

void
SquareLine(const SquaringGeometry & g,
           unsigned int             products,
           bool                     axisAligned,
           const double *           source,
           std::int64_t             centre,
           double *                 out,
           std::int64_t             x0,
           std::int64_t             y,
           std::int64_t             z,
           std::size_t              length,
           std::size_t *            skipped,
           std::size_t &            skippedCount)
{
  skippedCount = 0;
  const SquaringLine line(g, axisAligned, source, centre, x0, y, z, length);
  using Way                = void (*)(const SquaringLine &, double *, std::size_t *, std::size_t &);
  static const Way ways[6] = { SquareLineWith<0, false>, SquareLineWith<0, true>, SquareLineWith<1, false>,
                               SquareLineWith<1, true>,  SquareLineWith<2, false>, SquareLineWith<2, true> };
  ways[2 * std::min(products, 2u) + (axisAligned ? 1 : 0)](line, out, skipped, skippedCount);
}
} // namespace HWY_NAMESPACE
} // namespace simd
} // namespace itk
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace itk
{
namespace simd
{
HWY_EXPORT(SquareLine);

void
SquareLine(const SquaringGeometry & g,
           unsigned int             products,
           bool                     axisAligned,
           const double *           source,
           std::int64_t             centre,
           double *                 out,
           std::int64_t             x0,
           std::int64_t             y,
           std::int64_t             z,
           std::size_t              length,
           std::size_t *            skipped,
           std::size_t &            skippedCount)
{
  HWY_DYNAMIC_DISPATCH(SquareLine)
  (g, products, axisAligned, source, centre, out, x0, y, z, length, skipped, skippedCount);
}
} // namespace simd
} // namespace itk
#endif
