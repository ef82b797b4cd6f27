#ifndef itkFusedExponentialSquaringAVX2_h
#define itkFusedExponentialSquaringAVX2_h

// One squaring u + u o (Id + u) of a 3-D field of doubles along an image line with AVX2,
// or with AVX-512 for the first sweep, for DisplacementFieldSquaring. Every lane makes the
// same operations, in the same order, as the squaring's voxel code (the compiler may fuse
// a product with its sum where the instruction set has it). Voxels whose index cannot be converted
// exactly, and reads that would reach the buffer's last voxel, are left to the voxel code.

#include "simd/itkAVX2Dispatch.h"
#include "itkIntTypes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace itk
{
namespace FusedExponentialDetail
{
/** What a line's squaring needs: the grid's index-to-point and point-to-index matrices
 * (as the image forms them), the interpolation bounds and buffer layout. Offsets and
 * strides count voxels. */
struct SquaringGeometry
{
  double       origin[3];
  double       toPoint[3][3];
  double       toIndex[3][3];
  double       startIndex[3]; // first and last index of the interpolated grid
  double       endIndex[3];
  std::int32_t sourceStart[3];
  std::int32_t strides[3];
  std::int32_t cornerOffsets[8];
  double       factor;    // the source values times factor (when two products), then
  double       scale;     // times scale (when one or two), for the first squaring
  std::int64_t lastVoxel; // offset of the source buffer's last voxel
};

#ifdef ITK_AVX2_DISPATCH
/** The three components of the vector at p in lanes 0 to 2, and in lane 3 the next
 * double, which must belong to the buffer; times factor when VProducts is 2, then times
 * scale when it is 1 or 2. */
template<unsigned int VProducts>
__attribute__((target("avx2"))) inline __m256d
LoadComponentsAVX2(const double * p, __m256d factor, __m256d scale)
{
  const __m256d value = _mm256_loadu_pd(p);
  if constexpr (VProducts == 2)
  {
    return _mm256_mul_pd(_mm256_mul_pd(value, factor), scale);
  }
  else if constexpr (VProducts == 1)
  {
    return _mm256_mul_pd(value, scale);
  }
  else
  {
    return value;
  }
}

/** u for four voxels: the twelve doubles at p, scaled as LoadComponentsAVX2 scales them,
 * stored interleaved at us and returned one component per register. */
template<unsigned int VProducts>
__attribute__((target("avx2"))) inline void
LoadFourVectorsAVX2(const double * p, __m256d factor, __m256d scale, double * us, __m256d (&u)[3])
{
  const __m256d a = LoadComponentsAVX2<VProducts>(p, factor, scale);     // x0 y0 z0 x1
  const __m256d b = LoadComponentsAVX2<VProducts>(p + 4, factor, scale); // y1 z1 x2 y2
  const __m256d c = LoadComponentsAVX2<VProducts>(p + 8, factor, scale); // z2 x3 y3 z3
  _mm256_storeu_pd(us, a);
  _mm256_storeu_pd(us + 4, b);
  _mm256_storeu_pd(us + 8, c);
  const __m256d ab = _mm256_permute2f128_pd(a, b, 0x30); // x0 y0 x2 y2
  const __m256d ac = _mm256_permute2f128_pd(a, c, 0x21); // z0 x1 z2 x3
  const __m256d bc = _mm256_permute2f128_pd(b, c, 0x30); // y1 z1 y3 z3
  u[0]             = _mm256_shuffle_pd(ab, ac, 0xA);
  u[1]             = _mm256_shuffle_pd(ab, bc, 0x5);
  u[2]             = _mm256_shuffle_pd(ac, bc, 0xA);
}

/** What the first sweep over a chunk of a line leaves to the second, per voxel k. */
struct SquaringChunk
{
  static constexpr SizeValueType Length = 64; // a multiple of the eight voxels of a group

  alignas(32) double       overlaps[8][Length]; // the corners' weights
  alignas(32) std::int64_t cells[Length];       // byte offset of the cell's own voxel
  alignas(32) double       added[8][Length];    // masked sums: all bits set where the term is added
  alignas(32) std::int64_t reads[8][Length];    // redirected sums: the byte offset read for each corner
  alignas(32) double       us[3 * Length + 1];  // u, interleaved; one more for the fourth lane
  alignas(8) unsigned char ways[Length];        // left out, straight, masked or redirected sum
};

/** The warped vector of voxel k of a chunk, corner c times its weight, summed in corner
 * order from +0 over the first VCorners corners. A straight sum (VMasked false) adds every
 * term, and reads corner c of the cell at the offset rowBytes[c / 2] from the cell's
 * voxel, and one voxel further for odd c. A masked sum adds a term where added has all
 * bits set: a term not added is +0, which leaves the sum unchanged, since the sum starts
 * from +0 and so never is -0; the mask follows the product, which may be NaN (0 times
 * infinity). A redirected sum (VRedirected) is a masked sum that reads corner c at reads. */
template<unsigned int VProducts, bool VMasked, unsigned int VCorners = 8, bool VRedirected = false>
__attribute__((target("avx2"))) inline __m256d
WarpedVectorAVX2(const char *          bytes,
                 const SquaringChunk & chunk,
                 SizeValueType         k,
                 const std::int64_t (&rowBytes)[4],
                 __m256d               factor,
                 __m256d               scale)
{
  __m256d warped = _mm256_setzero_pd();
  for (unsigned int counter = 0; counter < VCorners; ++counter)
  {
    const char * const corner =
      VRedirected ? bytes + chunk.reads[counter][k]
              : bytes + chunk.cells[k] + rowBytes[counter >> 1] + ((counter & 1) ? 3 * sizeof(double) : 0);
    const __m256d value = LoadComponentsAVX2<VProducts>(reinterpret_cast<const double *>(corner), factor, scale);
    const __m256d term  = _mm256_mul_pd(_mm256_broadcast_sd(&chunk.overlaps[counter][k]), value);
    warped = _mm256_add_pd(warped, VMasked ? _mm256_and_pd(term, _mm256_broadcast_sd(&chunk.added[counter][k])) : term);
  }
  return warped;
}

/** The ways of a voxel's sum in the second sweep: left to the voxel code, a straight sum,
 * a masked one, its first term alone (the first weight is one: the sum stops after it), or
 * a masked sum whose corners may lie beyond the buffer. */
constexpr unsigned char leftOut     = 0;
constexpr unsigned char straightSum = 1;
constexpr unsigned char maskedSum   = 2;
constexpr unsigned char firstTerm   = 3;
constexpr unsigned char redirected  = 4;

/** Bit l of the index as byte l of the value. */
inline constexpr std::uint32_t laneBytes[16] = { 0x00000000, 0x00000001, 0x00000100, 0x00000101,
                                                 0x00010000, 0x00010001, 0x00010100, 0x00010101,
                                                 0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                                 0x01010000, 0x01010001, 0x01010100, 0x01010101 };

constexpr std::int64_t vectorBytes = 3 * static_cast<std::int64_t>(sizeof(double));

/** The ways of four voxels, lane l's way in byte l, from the voxels' lanes as bits: those
 * whose weights are all away from 0 and 1 or all added (whole), whose first weight is one
 * (single), that may be summed here (usable) and that lie on the line (real). */
__attribute__((always_inline)) inline std::uint32_t
WaysOfFour(int whole, int single, int usable, int real, bool redirect)
{
  return laneBytes[whole & usable & real & 0xF] * straightSum +
         laneBytes[~whole & ~single & usable & real & 0xF] * (redirect ? redirected : maskedSum) +
         laneBytes[~whole & single & usable & real & 0xF] * firstTerm;
}

/** What every group of a line needs: the geometry in locals, so that the stores into out
 * cannot be taken to change it, and the terms of a point that do not change along the
 * line, each product as the image forms it (along a diagonal matrix, the rows' own terms
 * from the origin on). */
template<bool VAxisAligned>
struct SquaringLine
{
  SquaringLine(const SquaringGeometry & g,
               const double *           sourceBuffer,
               std::int64_t             centreOffset,
               std::int64_t             firstIndex,
               std::int64_t             y,
               std::int64_t             z,
               SizeValueType            lineLength)
    : source(sourceBuffer)
    , centre(centreOffset)
    , x0(firstIndex)
    , length(lineLength)
    , factor(g.factor)
    , scale(g.scale)
    , lastVoxel(g.lastVoxel)
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      origin[r]     = g.origin[r];
      startIndex[r] = g.startIndex[r];
      endIndex[r]   = g.endIndex[r];
      strides[r]    = g.strides[r];
      for (unsigned int c = 0; c < 3; ++c)
      {
        toPoint[r][c] = g.toPoint[r][c];
        toIndex[r][c] = g.toIndex[r][c];
      }
    }
    start = g.sourceStart[0] * strides[0] + g.sourceStart[1] * strides[1] + g.sourceStart[2] * strides[2];
    // The byte offsets of the rows of a cell: its corner 2 j + 1 follows corner 2 j.
    rowBytes[0] = 0;
    rowBytes[1] = vectorBytes * strides[1];
    rowBytes[2] = vectorBytes * strides[2];
    rowBytes[3] = vectorBytes * (strides[1] + strides[2]);
    for (unsigned int r = 0; r < 3; ++r)
    {
      if constexpr (VAxisAligned)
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

  const double *      source;
  std::int64_t        centre;
  std::int64_t        x0;
  SizeValueType       length;
  double              factor;
  double              scale;
  std::int64_t        lastVoxel;
  double              origin[3];
  double              toPoint[3][3];
  double              toIndex[3][3];
  double              startIndex[3];
  double              endIndex[3];
  std::int64_t        strides[3];
  std::int64_t        start;
  std::int64_t        rowBytes[4];
  double              lineTerms[3][2];
};

/** The 3 VLanes doubles of the vectors of the group of voxels of the line from x on: in
 * the line itself or, for a last, shorter group, in a copy padded with zeros, so that
 * nothing beyond the line is read. */
template<SizeValueType VLanes, bool VAxisAligned>
__attribute__((always_inline)) inline const double *
GroupValues(const SquaringLine<VAxisAligned> & line, SizeValueType x, double (&padded)[3 * VLanes])
{
  const double * p = line.source + 3 * (line.centre + static_cast<std::int64_t>(x));
  if (x + VLanes > line.length)
  {
    const SizeValueType count = 3 * (line.length - x);
    for (SizeValueType i = 0; i < 3 * VLanes; ++i)
    {
      padded[i] = i < count ? p[i] : 0.0;
    }
    p = padded;
  }
  return p;
}

/** The row above in the next slice is first read by the sums of the group's VLanes voxels,
 * from memory, which the processor does not fetch ahead: asked for while the rest of the
 * chunk's weights are formed. Addresses as integers: a prefetch past the buffer's end is
 * harmless. Always inlined: left to itself, the compiler drops a helper that only
 * prefetches as doing nothing. */
template<SizeValueType VLanes, bool VAxisAligned>
__attribute__((always_inline)) inline void
PrefetchRowAhead(const SquaringLine<VAxisAligned> & line, SizeValueType x)
{
  const std::uintptr_t ahead =
    reinterpret_cast<std::uintptr_t>(line.source) +
    static_cast<std::uintptr_t>(vectorBytes) *
      static_cast<std::uintptr_t>(line.centre + static_cast<std::int64_t>(x) + line.strides[1] + line.strides[2]);
  constexpr std::uintptr_t bytes = VLanes * vectorBytes;
  for (std::uintptr_t byte = 0; byte < bytes; byte += 64)
  {
    __builtin_prefetch(reinterpret_cast<const void *>(ahead + byte));
  }
  __builtin_prefetch(reinterpret_cast<const void *>(ahead + bytes - 1));
}

/** The continuous indices of a group's voxels at index (along the line) moved by u, one
 * component per register of V: the voxels' points, origin first, then the index terms in
 * order, moved by u, less the origin; then a sum from zero over the columns, in order.
 * Constants enter as c - 0, which is c in every lane, bit for bit. */
template<typename V, bool VAxisAligned>
__attribute__((always_inline)) inline void
ContinuousIndices(const SquaringLine<VAxisAligned> & line, const V & index, const V (&u)[3], V (&cindex)[3])
{
  if constexpr (VAxisAligned)
  {
    const V origin0 = line.origin[0] - V{};
    const V point   = origin0 + (line.toPoint[0][0] - V{}) * index;
    cindex[0]       = (line.toIndex[0][0] - V{}) * ((point + u[0]) - origin0);
    for (unsigned int r = 1; r < 3; ++r)
    {
      cindex[r] = (line.toIndex[r][r] - V{}) * (((line.lineTerms[r][0] - V{}) + u[r]) - (line.origin[r] - V{}));
    }
  }
  else
  {
    V cvector[3];
    for (unsigned int r = 0; r < 3; ++r)
    {
      const V o     = line.origin[r] - V{};
      V       point = o + (line.toPoint[r][0] - V{}) * index;
      point         = point + (line.lineTerms[r][0] - V{});
      point         = point + (line.lineTerms[r][1] - V{});
      point         = point + u[r];
      cvector[r]    = point - o;
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      cindex[r] = V{} + (line.toIndex[r][0] - V{}) * cvector[0];
      cindex[r] = cindex[r] + (line.toIndex[r][1] - V{}) * cvector[1];
      cindex[r] = cindex[r] + (line.toIndex[r][2] - V{}) * cvector[2];
    }
  }
}

/** The first sweep for the four voxels of a line from x on, k in the chunk: their indices,
 * cells and weights, one component per register, so that every lane makes the scalar
 * operations of its voxel, and their ways. The interpolator's clamps at the border, its
 * skipped zero weights and its stop once the weights add up to one become masks, so that
 * every term it adds is added in the same order and no other. Returns whether all four
 * take a straight sum. */
template<unsigned int VProducts, bool VAxisAligned>
__attribute__((target("avx2"), always_inline)) inline bool
PlanFourAVX2(const SquaringLine<VAxisAligned> & line,
             SquaringChunk &                    plan,
             SizeValueType                      x,
             SizeValueType                      k,
             double (&padded)[12])
{
  const __m256d zero   = _mm256_setzero_pd();
  const __m256d one    = _mm256_set1_pd(1.0);
  const __m256d half   = _mm256_set1_pd(0.5);
  const __m256d limit  = _mm256_set1_pd(1073741824.0); // 2^30: the conversion to 32 bits stays exact
  const __m256d sign   = _mm256_set1_pd(-0.0);
  const __m256d low    = _mm256_set1_pd(1.0 / 4096.0); // weights this far from 0 and 1 need no masks
  const __m256d high   = _mm256_set1_pd(1.0 - 1.0 / 4096.0);
  const __m256d steps  = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  const __m256i last   = _mm256_set1_epi64x(line.lastVoxel);
  // Offsets and indices in 32 bits: the buffer holds fewer than 2^31 doubles.
  const __m128i lastIndex   = _mm_set1_epi32(static_cast<std::int32_t>(line.lastVoxel));
  const __m128i startOffset = _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(-line.start)));

  const double * const p = GroupValues<4>(line, x, padded);
  PrefetchRowAhead<4>(line, x);
  __m256d u[3];
  LoadFourVectorsAVX2<VProducts>(p, _mm256_set1_pd(line.factor), _mm256_set1_pd(line.scale), plan.us + 3 * k, u);
  const __m256d index =
    _mm256_add_pd(_mm256_set1_pd(static_cast<double>(line.x0 + static_cast<std::int64_t>(x))), steps);
  __m256d cindex[3];
  ContinuousIndices(line, index, u, cindex);
  __m256d lows[3];
  __m256d distances[3];
  __m256d convertible = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  // The cell's offset in 32 bits: wrapping sums whose result, an offset into the buffer,
  // fits.
  __m128i cell = startOffset;
  for (unsigned int r = 0; r < 3; ++r)
  {
    // The library's floor, 2 x - 0.5 rounded to even then halved.
    const __m256d twice = _mm256_sub_pd(_mm256_add_pd(cindex[r], cindex[r]), half);
    convertible = _mm256_and_pd(convertible, _mm256_cmp_pd(_mm256_andnot_pd(sign, twice), limit, _CMP_LT_OQ));
    const __m128i floorIndex = _mm_srai_epi32(_mm256_cvtpd_epi32(twice), 1);
    const __m256d floor      = _mm256_cvtepi32_pd(floorIndex);
    // Below the first index: the first, distance 0; from the last on: the last, distance 0.
    const __m256d above = _mm256_cmp_pd(floor, _mm256_set1_pd(line.startIndex[r]), _CMP_GE_OQ);
    const __m256d below = _mm256_cmp_pd(floor, _mm256_set1_pd(line.endIndex[r]), _CMP_LT_OQ);
    const __m128i base =
      _mm_min_epi32(_mm_max_epi32(floorIndex, _mm_set1_epi32(static_cast<std::int32_t>(line.startIndex[r]))),
                    _mm_set1_epi32(static_cast<std::int32_t>(line.endIndex[r])));
    distances[r] = _mm256_and_pd(_mm256_and_pd(above, below), _mm256_sub_pd(cindex[r], floor));
    lows[r]      = _mm256_sub_pd(one, distances[r]);
    cell         = _mm_add_epi32(
      cell, r == 0 ? base : _mm_mullo_epi32(base, _mm_set1_epi32(static_cast<std::int32_t>(line.strides[r]))));
  }
  // Every distance from low to high. The distances of convertible voxels are finite; the
  // others are left out whatever their way.
  const __m256d near =
    _mm256_and_pd(_mm256_cmp_pd(_mm256_min_pd(distances[0], _mm256_min_pd(distances[1], distances[2])), low, _CMP_GE_OQ),
                  _mm256_cmp_pd(_mm256_max_pd(distances[0], _mm256_max_pd(distances[1], distances[2])), high, _CMP_LE_OQ));
  // Overlaps: the product, in axis order, of distance or 1 - distance.
  const __m256d w01[4] = { _mm256_mul_pd(lows[0], lows[1]),
                           _mm256_mul_pd(distances[0], lows[1]),
                           _mm256_mul_pd(lows[0], distances[1]),
                           _mm256_mul_pd(distances[0], distances[1]) };
  __m256d       overlap[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    overlap[counter] = _mm256_mul_pd(w01[counter & 3], counter < 4 ? lows[2] : distances[2]);
    _mm256_store_pd(plan.overlaps[counter] + k, overlap[counter]);
  }
  const __m256i cellBytes = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_add_epi32(_mm_add_epi32(cell, cell), cell)), 3);
  _mm256_store_si256(reinterpret_cast<__m256i *>(plan.cells + k), cellBytes);
  // Four doubles are read from each corner: not from the buffer's last voxel.
  const int convertibleLanes = _mm256_movemask_pd(convertible);
  const auto cornerReach     = static_cast<std::int32_t>(line.strides[0] + line.strides[1] + line.strides[2]);
  int        usable          = convertibleLanes & _mm_movemask_ps(_mm_castsi128_ps(
                                   _mm_cmpgt_epi32(lastIndex, _mm_add_epi32(cell, _mm_set1_epi32(cornerReach)))));
  // Only near the buffer's end may a corner of zero weight lie beyond it.
  const bool redirect = usable != convertibleLanes;
  if (redirect)
  {
    // A corner above the cell along an axis has weight zero unless its distance is
    // nonzero: it is then not read.
    __m256i reach = _mm256_cvtepi32_epi64(cell);
    for (unsigned int r = 0; r < 3; ++r)
    {
      reach = _mm256_add_epi64(reach,
                               _mm256_and_si256(_mm256_castpd_si256(_mm256_cmp_pd(distances[r], zero, _CMP_NEQ_UQ)),
                                                _mm256_set1_epi64x(line.strides[r])));
    }
    usable = convertibleLanes & _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(last, reach)));
  }
  int whole  = _mm256_movemask_pd(near);
  int single = 0;
  if ((whole & usable) != usable)
  {
    // Weights near 0 or 1: a zero weight is skipped, and the sum stops once the weights
    // add up to one. The running total starts from +0 and so never is -0, which adding a
    // zero weight leaves unchanged.
    __m256d open  = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m256d all   = open;
    __m256d total = zero;
    for (unsigned int counter = 0; counter < 8; ++counter)
    {
      const __m256d nonzero = _mm256_cmp_pd(overlap[counter], zero, _CMP_NEQ_UQ);
      const __m256d add     = _mm256_and_pd(open, nonzero);
      total                 = _mm256_add_pd(total, overlap[counter]);
      open                  = _mm256_and_pd(open, _mm256_cmp_pd(total, one, _CMP_NEQ_UQ));
      all                   = _mm256_and_pd(all, add);
      _mm256_store_pd(plan.added[counter] + k, add);
    }
    if (redirect)
    {
      // A corner of zero weight may lie beyond the buffer: the cell's own voxel is read instead.
      for (unsigned int counter = 0; counter < 8; ++counter)
      {
        const __m256d      nonzero = _mm256_cmp_pd(overlap[counter], zero, _CMP_NEQ_UQ);
        const std::int64_t corner  = line.rowBytes[counter >> 1] + ((counter & 1) ? vectorBytes : 0);
        _mm256_store_si256(
          reinterpret_cast<__m256i *>(plan.reads[counter] + k),
          _mm256_add_epi64(cellBytes, _mm256_and_si256(_mm256_castpd_si256(nonzero), _mm256_set1_epi64x(corner))));
      }
    }
    whole |= _mm256_movemask_pd(all);
    single = _mm256_movemask_pd(_mm256_cmp_pd(overlap[0], one, _CMP_EQ_OQ));
  }
  // Lanes beyond the line take no way.
  const int           real = x + 4 > line.length ? (1 << (line.length - x)) - 1 : 0xF;
  const std::uint32_t way  = WaysOfFour(whole, single, usable, real, redirect);
  std::memcpy(plan.ways + k, &way, sizeof(way));
  return (whole & usable & real) == real;
}

/** The second sweep over the voxels [begin, end) of a line's chunk, planned at k = x -
 * begin: the reads and sums, one voxel per register, its three components in three
 * lanes, in the ways the first sweep chose (all straight when straightChunk). The voxels
 * left to the caller (an index too large for 32 bits, or not finite, and reads that would
 * reach the source's last voxel) are added to skipped. */
template<unsigned int VProducts, bool VAxisAligned>
__attribute__((target("avx2"), always_inline)) inline void
SumChunkAVX2(const SquaringLine<VAxisAligned> & line,
             const SquaringChunk &              plan,
             SizeValueType                      begin,
             SizeValueType                      end,
             bool                               straightChunk,
             double *                           out,
             SizeValueType *                    skipped,
             SizeValueType &                    skippedCount)
{
  const __m256i      three  = _mm256_setr_epi64x(-1, -1, -1, 0);
  const __m256d      factor = _mm256_set1_pd(line.factor);
  const __m256d      scale  = _mm256_set1_pd(line.scale);
  const char * const bytes  = reinterpret_cast<const char *>(line.source);
  const auto &       us     = plan.us;
  // The fourth lane lands on the next voxel's first component, written after this one;
  // the line's last voxel is written by itself.
  const SizeValueType before = end - begin - (end == line.length ? 1 : 0); // voxels written four doubles wide
  if (straightChunk)
  {
    for (SizeValueType k = 0; k < before; ++k)
    {
      _mm256_storeu_pd(out + 3 * (begin + k),
                       _mm256_add_pd(_mm256_loadu_pd(us + 3 * k),
                                     WarpedVectorAVX2<VProducts, false>(bytes, plan, k, line.rowBytes, factor, scale)));
    }
    if (end == line.length)
    {
      _mm256_maskstore_pd(
        out + 3 * (end - 1),
        three,
        _mm256_add_pd(_mm256_loadu_pd(us + 3 * before),
                      WarpedVectorAVX2<VProducts, false>(bytes, plan, before, line.rowBytes, factor, scale)));
    }
    return;
  }
  for (SizeValueType k = 0; k < end - begin; ++k)
  {
    if (plan.ways[k] == leftOut)
    {
      skipped[skippedCount++] = begin + k;
      continue;
    }
    const __m256d warped =
      plan.ways[k] == straightSum ? WarpedVectorAVX2<VProducts, false>(bytes, plan, k, line.rowBytes, factor, scale)
      : plan.ways[k] == maskedSum ? WarpedVectorAVX2<VProducts, true>(bytes, plan, k, line.rowBytes, factor, scale)
      : plan.ways[k] == redirected
        ? WarpedVectorAVX2<VProducts, true, 8, true>(bytes, plan, k, line.rowBytes, factor, scale)
        : WarpedVectorAVX2<VProducts, false, 1>(bytes, plan, k, line.rowBytes, factor, scale);
    const __m256d result = _mm256_add_pd(_mm256_loadu_pd(us + 3 * k), warped);
    if (k < before)
    {
      _mm256_storeu_pd(out + 3 * (begin + k), result);
    }
    else
    {
      _mm256_maskstore_pd(out + 3 * (begin + k), three, result);
    }
  }
}

/** Squares the voxels of the line starting at (x0, y, z), line offset centre in the
 * source (voxels), writing out (three doubles per voxel), in chunks: the indices, cells
 * and weights of every voxel of a chunk first, four voxels at a time, then the reads and
 * sums, so that the reads no longer wait on the long chain of each voxel's own index
 * arithmetic. The voxels it leaves to the caller are listed in skipped, their count in
 * skippedCount. The first stride must be one. VAxisAligned: the grid's matrices are
 * diagonal, and their zero entries are left out of the sums as the voxel code leaves
 * them out. */
template<unsigned int VProducts, bool VAxisAligned>
__attribute__((target("avx2"))) void
SquareLineAVX2(const SquaringGeometry & g,
               const double *           source,
               std::int64_t             centre,
               double *                 out,
               std::int64_t             x0,
               std::int64_t             y,
               std::int64_t             z,
               SizeValueType            length,
               SizeValueType *          skipped,
               SizeValueType &          skippedCount)
{
  skippedCount = 0;
  const SquaringLine<VAxisAligned> line(g, source, centre, x0, y, z, length);
  SquaringChunk                    plan;
  alignas(32) double               padded[12];
  for (SizeValueType begin = 0; begin < length; begin += SquaringChunk::Length)
  {
    const SizeValueType end           = std::min<SizeValueType>(length, begin + SquaringChunk::Length);
    bool                straightChunk = true; // every voxel of the chunk takes a straight sum
    for (SizeValueType x = begin; x < end; x += 4)
    {
      const bool straight = PlanFourAVX2<VProducts>(line, plan, x, x - begin, padded);
      straightChunk       = straightChunk && straight;
    }
    SumChunkAVX2<VProducts>(line, plan, begin, end, straightChunk, out, skipped, skippedCount);
  }
}

// This compiler's AVX-512 headers start some results from a deliberately undefined
// register, which its own uninitialized-use check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

/** LoadComponentsAVX2 for eight doubles, none of which needs to be a vector's first. */
template<unsigned int VProducts>
__attribute__((target("avx512f"), always_inline)) inline __m512d
LoadEightAVX512(const double * p, __m512d factor, __m512d scale)
{
  const __m512d value = _mm512_loadu_pd(p);
  if constexpr (VProducts == 2)
  {
    return _mm512_mul_pd(_mm512_mul_pd(value, factor), scale);
  }
  else if constexpr (VProducts == 1)
  {
    return _mm512_mul_pd(value, scale);
  }
  else
  {
    return value;
  }
}

/** LoadFourVectorsAVX2 for eight voxels: the 24 doubles at p. */
template<unsigned int VProducts>
__attribute__((target("avx512f"), always_inline)) inline void
LoadEightVectorsAVX512(const double * p, __m512d factor, __m512d scale, double * us, __m512d (&u)[3])
{
  const __m512d a = LoadEightAVX512<VProducts>(p, factor, scale);      // x0 y0 z0 x1 y1 z1 x2 y2
  const __m512d b = LoadEightAVX512<VProducts>(p + 8, factor, scale);  // z2 x3 y3 z3 x4 y4 z4 x5
  const __m512d c = LoadEightAVX512<VProducts>(p + 16, factor, scale); // y5 z5 x6 y6 z6 x7 y7 z7
  _mm512_storeu_pd(us, a);
  _mm512_storeu_pd(us + 8, b);
  _mm512_storeu_pd(us + 16, c);
  SplitEightVectorsAVX512(a, b, c, u);
}

/** PlanFourAVX2 for the eight voxels of a line from x on, one component per 512-bit
 * register and the lanes' conditions in mask registers: the same operations in every
 * lane, and twice the voxels for each of the long chain of dependent steps. */
template<unsigned int VProducts, bool VAxisAligned>
__attribute__((target("avx512f"), always_inline)) inline bool
PlanEightAVX512(const SquaringLine<VAxisAligned> & line,
                SquaringChunk &                    plan,
                SizeValueType                      x,
                SizeValueType                      k,
                double (&padded)[24])
{
  const __m512d zero  = _mm512_setzero_pd();
  const __m512d one   = _mm512_set1_pd(1.0);
  const __m512d half  = _mm512_set1_pd(0.5);
  const __m512d limit = _mm512_set1_pd(1073741824.0);
  const __m512d low   = _mm512_set1_pd(1.0 / 4096.0);
  const __m512d high  = _mm512_set1_pd(1.0 - 1.0 / 4096.0);
  const __m512d steps = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);

  const double * const p = GroupValues<8>(line, x, padded);
  PrefetchRowAhead<8>(line, x);
  __m512d u[3];
  LoadEightVectorsAVX512<VProducts>(p, _mm512_set1_pd(line.factor), _mm512_set1_pd(line.scale), plan.us + 3 * k, u);
  const __m512d index =
    _mm512_add_pd(_mm512_set1_pd(static_cast<double>(line.x0 + static_cast<std::int64_t>(x))), steps);
  __m512d cindex[3];
  ContinuousIndices(line, index, u, cindex);
  __m512d  lows[3];
  __m512d  distances[3];
  __mmask8 convertible = 0xFF;
  __m256i  cell        = _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(-line.start)));
  for (unsigned int r = 0; r < 3; ++r)
  {
    const __m512d twice = _mm512_sub_pd(_mm512_add_pd(cindex[r], cindex[r]), half);
    convertible &= _mm512_cmp_pd_mask(_mm512_abs_pd(twice), limit, _CMP_LT_OQ);
    const __m256i  floorIndex = _mm256_srai_epi32(_mm512_cvtpd_epi32(twice), 1);
    const __m512d  floor      = _mm512_cvtepi32_pd(floorIndex);
    const __mmask8 inside     = _mm512_cmp_pd_mask(floor, _mm512_set1_pd(line.startIndex[r]), _CMP_GE_OQ) &
                            _mm512_cmp_pd_mask(floor, _mm512_set1_pd(line.endIndex[r]), _CMP_LT_OQ);
    const __m256i base =
      _mm256_min_epi32(_mm256_max_epi32(floorIndex, _mm256_set1_epi32(static_cast<std::int32_t>(line.startIndex[r]))),
                       _mm256_set1_epi32(static_cast<std::int32_t>(line.endIndex[r])));
    // Zero where the lane is outside, as the AND of the four-voxel code leaves it.
    distances[r] = _mm512_maskz_sub_pd(inside, cindex[r], floor);
    lows[r]      = _mm512_sub_pd(one, distances[r]);
    cell         = _mm256_add_epi32(
      cell, r == 0 ? base : _mm256_mullo_epi32(base, _mm256_set1_epi32(static_cast<std::int32_t>(line.strides[r]))));
  }
  const __mmask8 near =
    _mm512_cmp_pd_mask(_mm512_min_pd(distances[0], _mm512_min_pd(distances[1], distances[2])), low, _CMP_GE_OQ) &
    _mm512_cmp_pd_mask(_mm512_max_pd(distances[0], _mm512_max_pd(distances[1], distances[2])), high, _CMP_LE_OQ);
  const __m512d w01[4] = { _mm512_mul_pd(lows[0], lows[1]),
                           _mm512_mul_pd(distances[0], lows[1]),
                           _mm512_mul_pd(lows[0], distances[1]),
                           _mm512_mul_pd(distances[0], distances[1]) };
  __m512d       overlap[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    overlap[counter] = _mm512_mul_pd(w01[counter & 3], counter < 4 ? lows[2] : distances[2]);
    _mm512_storeu_pd(plan.overlaps[counter] + k, overlap[counter]);
  }
  const __m512i cellBytes =
    _mm512_slli_epi64(_mm512_cvtepi32_epi64(_mm256_add_epi32(_mm256_add_epi32(cell, cell), cell)), 3);
  _mm512_storeu_si512(plan.cells + k, cellBytes);
  const int  convertibleLanes = convertible;
  const auto cornerReach      = static_cast<std::int32_t>(line.strides[0] + line.strides[1] + line.strides[2]);
  int        usable           = convertibleLanes & _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(
                                   _mm256_set1_epi32(static_cast<std::int32_t>(line.lastVoxel)),
                                   _mm256_add_epi32(cell, _mm256_set1_epi32(cornerReach)))));
  const bool redirect = usable != convertibleLanes;
  if (redirect)
  {
    __m512i reach = _mm512_cvtepi32_epi64(cell);
    for (unsigned int r = 0; r < 3; ++r)
    {
      reach = _mm512_mask_add_epi64(
        reach, _mm512_cmp_pd_mask(distances[r], zero, _CMP_NEQ_UQ), reach, _mm512_set1_epi64(line.strides[r]));
    }
    usable = convertibleLanes & _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(line.lastVoxel), reach);
  }
  int whole  = near;
  int single = 0;
  if ((whole & usable) != usable)
  {
    __mmask8 open  = 0xFF;
    __mmask8 all   = 0xFF;
    __m512d  total = zero;
    for (unsigned int counter = 0; counter < 8; ++counter)
    {
      const __mmask8 nonzero = _mm512_cmp_pd_mask(overlap[counter], zero, _CMP_NEQ_UQ);
      const __mmask8 add     = open & nonzero;
      total                  = _mm512_add_pd(total, overlap[counter]);
      open &= _mm512_cmp_pd_mask(total, one, _CMP_NEQ_UQ);
      all &= add;
      _mm512_storeu_pd(plan.added[counter] + k, _mm512_castsi512_pd(_mm512_maskz_set1_epi64(add, -1)));
    }
    if (redirect)
    {
      for (unsigned int counter = 0; counter < 8; ++counter)
      {
        const __mmask8     nonzero = _mm512_cmp_pd_mask(overlap[counter], zero, _CMP_NEQ_UQ);
        const std::int64_t corner  = line.rowBytes[counter >> 1] + ((counter & 1) ? vectorBytes : 0);
        _mm512_storeu_si512(plan.reads[counter] + k,
                            _mm512_mask_add_epi64(cellBytes, nonzero, cellBytes, _mm512_set1_epi64(corner)));
      }
    }
    whole |= all;
    single = _mm512_cmp_pd_mask(overlap[0], one, _CMP_EQ_OQ);
  }
  const int           real = x + 8 > line.length ? (1 << (line.length - x)) - 1 : 0xFF;
  const std::uint32_t ways[2] = { WaysOfFour(whole, single, usable, real, redirect),
                                  WaysOfFour(whole >> 4, single >> 4, usable >> 4, real >> 4, redirect) };
  std::memcpy(plan.ways + k, ways, sizeof(ways));
  return (whole & usable & real) == real;
}

/** SquareLineAVX2 eight voxels a group in the first sweep. */
template<unsigned int VProducts, bool VAxisAligned>
__attribute__((target("avx512f"))) void
SquareLineAVX512(const SquaringGeometry & g,
                 const double *           source,
                 std::int64_t             centre,
                 double *                 out,
                 std::int64_t             x0,
                 std::int64_t             y,
                 std::int64_t             z,
                 SizeValueType            length,
                 SizeValueType *          skipped,
                 SizeValueType &          skippedCount)
{
  skippedCount = 0;
  const SquaringLine<VAxisAligned> line(g, source, centre, x0, y, z, length);
  SquaringChunk                    plan;
  alignas(64) double               padded[24];
  for (SizeValueType begin = 0; begin < length; begin += SquaringChunk::Length)
  {
    const SizeValueType end           = std::min<SizeValueType>(length, begin + SquaringChunk::Length);
    bool                straightChunk = true;
    for (SizeValueType x = begin; x < end; x += 8)
    {
      const bool straight = PlanEightAVX512<VProducts>(line, plan, x, x - begin, padded);
      straightChunk       = straightChunk && straight;
    }
    SumChunkAVX2<VProducts>(line, plan, begin, end, straightChunk, out, skipped, skippedCount);
  }
}
#pragma GCC diagnostic pop
#endif
} // namespace FusedExponentialDetail
} // namespace itk

#endif
