#ifndef itkFusedExponentialSquaringAVX2_h
#define itkFusedExponentialSquaringAVX2_h

// One squaring u + u o (Id + u) of a 3-D field of doubles along an image line with AVX2,
// for DisplacementFieldSquaring: a vector's three components in the lanes of one
// register. Every lane makes the same IEEE operations, in the same order, as the
// squaring's voxel code (no fused multiply-add: the function is compiled for AVX2
// alone). Voxels whose index cannot be converted exactly, and reads that would reach the
// buffer's last voxel, are left to the voxel code.

#include "itkAVX2Dispatch.h"
#include "itkIntTypes.h"

#include <algorithm>
#include <cstdint>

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

/** Squares the voxels of the line starting at (x0, y, z), line offset centre in the
 * source (voxels), writing out (three doubles per voxel). The three components of a
 * vector ride in three lanes of a register (the fourth is ignored), so that every lane
 * makes the scalar operations of its component. The interpolator's clamps at the border,
 * its skipped zero weights and its stop once the weights add up to one are masks here,
 * so that every term it adds is added in the same order and no other. The voxels it
 * leaves to the caller (an index too large for 32 bits, or not finite, and reads that
 * would reach the source's last voxel) are listed in skipped, their count in
 * skippedCount. */
template<unsigned int VProducts>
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
  skippedCount         = 0;
  const __m256i three  = _mm256_setr_epi64x(-1, -1, -1, 0);
  const __m256d zero   = _mm256_setzero_pd();
  const __m256d one    = _mm256_set1_pd(1.0);
  const __m256d factor = _mm256_set1_pd(g.factor);
  const __m256d scale  = _mm256_set1_pd(g.scale);
  const __m256d half   = _mm256_set1_pd(0.5);
  const __m256d limit  = _mm256_set1_pd(1073741824.0); // 2^30: the conversion to 32 bits stays exact
  const __m256d sign   = _mm256_set1_pd(-0.0);
  const __m256d low    = _mm256_set1_pd(1.0 / 4096.0); // weights this far from 0 and 1 need no masks
  const __m256d high   = _mm256_set1_pd(1.0 - 1.0 / 4096.0);
  const __m256d first  = _mm256_setr_pd(g.startIndex[0], g.startIndex[1], g.startIndex[2], 0.0);
  const __m256d last   = _mm256_setr_pd(g.endIndex[0], g.endIndex[1], g.endIndex[2], 1.0);
  const __m256d origin = _mm256_setr_pd(g.origin[0], g.origin[1], g.origin[2], 0.0);
  __m256d       toPoint[3];
  __m256d       toIndex[3];
  for (unsigned int c = 0; c < 3; ++c)
  {
    toPoint[c] = _mm256_setr_pd(g.toPoint[0][c], g.toPoint[1][c], g.toPoint[2][c], 0.0);
    toIndex[c] = _mm256_setr_pd(g.toIndex[0][c], g.toIndex[1][c], g.toIndex[2][c], 0.0);
  }
  // The index terms that do not change along the line, each product as the image forms it.
  const __m256d      yTerm    = _mm256_mul_pd(toPoint[1], _mm256_set1_pd(static_cast<double>(y)));
  const __m256d      zTerm    = _mm256_mul_pd(toPoint[2], _mm256_set1_pd(static_cast<double>(z)));
  // Locals, so that the stores into out cannot be taken to change them.
  std::int64_t corners[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    corners[counter] = g.cornerOffsets[counter];
  }
  const std::int64_t strides[3] = { g.strides[0], g.strides[1], g.strides[2] };
  const std::int64_t start =
    g.sourceStart[0] * strides[0] + g.sourceStart[1] * strides[1] + g.sourceStart[2] * strides[2];
  const std::int64_t lastVoxel = g.lastVoxel;

  // Two sweeps over each chunk of the line: the indices, cells and weights of every voxel
  // first, then the reads and sums, so that the reads no longer wait on the long chain
  // of each voxel's own index arithmetic.
  constexpr SizeValueType chunk       = 32;
  constexpr unsigned char leftOut     = 0;
  constexpr unsigned char straightSum = 1;
  constexpr unsigned char maskedSum   = 2;
  alignas(32) double      overlaps[chunk][8];
  alignas(32) double      us[chunk][4];
  std::int64_t            cells[chunk];
  unsigned char           ways[chunk];
  for (SizeValueType begin = 0; begin < length; begin += chunk)
  {
    const SizeValueType end = std::min<SizeValueType>(length, begin + chunk);
    for (SizeValueType x = begin; x < end; ++x)
    {
      const SizeValueType k = x - begin;
      ways[k]               = leftOut;
      // Four doubles are read from each vector: not from the buffer's last one.
      if (centre + static_cast<std::int64_t>(x) >= lastVoxel)
      {
        continue;
      }
      const __m256d u =
        LoadComponentsAVX2<VProducts>(source + 3 * (centre + static_cast<std::int64_t>(x)), factor, scale);
      // The voxel's point, origin first, then the index terms in order; moved by u.
      __m256d point = _mm256_add_pd(
        origin, _mm256_mul_pd(toPoint[0], _mm256_set1_pd(static_cast<double>(x0 + static_cast<std::int64_t>(x)))));
      point                 = _mm256_add_pd(point, yTerm);
      point                 = _mm256_add_pd(point, zTerm);
      point                 = _mm256_add_pd(point, u);
      const __m256d cvector = _mm256_sub_pd(point, origin);
      // Its continuous index: a sum from zero over the columns, in order.
      __m256d cindex = _mm256_add_pd(zero, _mm256_mul_pd(toIndex[0], _mm256_permute4x64_pd(cvector, 0x00)));
      cindex         = _mm256_add_pd(cindex, _mm256_mul_pd(toIndex[1], _mm256_permute4x64_pd(cvector, 0x55)));
      cindex         = _mm256_add_pd(cindex, _mm256_mul_pd(toIndex[2], _mm256_permute4x64_pd(cvector, 0xAA)));
      // The library's floor, 2 x - 0.5 rounded to even then halved.
      const __m256d twice = _mm256_sub_pd(_mm256_add_pd(cindex, cindex), half);
      if ((_mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, twice), limit, _CMP_LT_OQ)) & 7) != 7)
      {
        continue;
      }
      const __m256d floor = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_cvtpd_epi32(twice), 1));
      // Below the first index: the first, distance 0; from the last on: the last, distance 0.
      const __m256d above    = _mm256_cmp_pd(floor, first, _CMP_GE_OQ);
      const __m256d below    = _mm256_cmp_pd(floor, last, _CMP_LT_OQ);
      const __m256d inside   = _mm256_and_pd(above, below);
      const __m256d base     = _mm256_blendv_pd(first, _mm256_blendv_pd(last, floor, below), above);
      const __m256d distance = _mm256_and_pd(inside, _mm256_sub_pd(cindex, floor));

      alignas(16) std::int32_t b[4];
      _mm_store_si128(reinterpret_cast<__m128i *>(b), _mm256_cvtpd_epi32(base));
      const std::int64_t cell = b[0] * strides[0] + b[1] * strides[1] + b[2] * strides[2] - start;
      if (cell + corners[7] >= lastVoxel)
      {
        continue;
      }
      // Overlaps: the product, in axis order, of distance or 1 - distance.
      const __m256d lows   = _mm256_sub_pd(one, distance);
      const __m256d w0     = _mm256_blend_pd(_mm256_permute4x64_pd(lows, 0x00), _mm256_permute4x64_pd(distance, 0x00), 0xA);
      const __m256d w1     = _mm256_blend_pd(_mm256_permute4x64_pd(lows, 0x55), _mm256_permute4x64_pd(distance, 0x55), 0xC);
      const __m256d w01    = _mm256_mul_pd(w0, w1);
      _mm256_store_pd(overlaps[k], _mm256_mul_pd(w01, _mm256_permute4x64_pd(lows, 0xAA)));
      _mm256_store_pd(overlaps[k] + 4, _mm256_mul_pd(w01, _mm256_permute4x64_pd(distance, 0xAA)));
      _mm256_store_pd(us[k], u);
      cells[k] = cell;
      const __m256d near =
        _mm256_and_pd(_mm256_cmp_pd(distance, low, _CMP_GE_OQ), _mm256_cmp_pd(distance, high, _CMP_LE_OQ));
      ways[k] = (_mm256_movemask_pd(near) & 7) == 7 ? straightSum : maskedSum;
    }
    for (SizeValueType x = begin; x < end; ++x)
    {
      const SizeValueType k = x - begin;
      if (ways[k] == leftOut)
      {
        skipped[skippedCount++] = x;
        continue;
      }
      const double * const overlap = overlaps[k];
      const std::int64_t   cell    = cells[k];
      __m256d              warped  = zero;
      if (ways[k] == straightSum)
      {
        // Every weight is then above margin^3, far above the rounding of the running total,
        // which therefore stays below one until the last term: no term is skipped, and the
        // sum stops at none.
        for (unsigned int counter = 0; counter < 8; ++counter)
        {
          const __m256d value = LoadComponentsAVX2<VProducts>(source + 3 * (cell + corners[counter]), factor, scale);
          warped              = _mm256_add_pd(warped, _mm256_mul_pd(_mm256_set1_pd(overlap[counter]), value));
        }
      }
      else
      {
        // A zero weight is skipped, and the sum stops once the weights add up to one. A
        // corner of zero weight may lie beyond the grid: the cell's own voxel is read instead,
        // and not added.
        double total = 0.0;
        bool   open  = true;
        for (unsigned int counter = 0; counter < 8; ++counter)
        {
          const bool         nonzero = overlap[counter] != 0.0;
          const std::int64_t corner  = nonzero ? corners[counter] : 0;
          const __m256d      value   = LoadComponentsAVX2<VProducts>(source + 3 * (cell + corner), factor, scale);
          const __m256d      sum     = _mm256_add_pd(warped, _mm256_mul_pd(_mm256_set1_pd(overlap[counter]), value));
          const bool         add     = open && nonzero;
          warped = _mm256_blendv_pd(warped, sum, _mm256_castsi256_pd(_mm256_set1_epi64x(-static_cast<std::int64_t>(add))));
          total += overlap[counter];
          open = open && total != 1.0;
        }
      }
      // The fourth lane lands on the next voxel's first component, written after this one;
      // the line's last voxel is written by itself.
      const __m256d result = _mm256_add_pd(_mm256_load_pd(us[k]), warped);
      if (x + 1 < length)
      {
        _mm256_storeu_pd(out + 3 * x, result);
      }
      else
      {
        _mm256_maskstore_pd(out + 3 * x, three, result);
      }
    }
  }
}
#endif
} // namespace FusedExponentialDetail
} // namespace itk

#endif
