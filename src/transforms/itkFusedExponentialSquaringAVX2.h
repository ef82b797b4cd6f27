#ifndef itkFusedExponentialSquaringAVX2_h
#define itkFusedExponentialSquaringAVX2_h

// One squaring u + u o (Id + u) of a 3-D field of doubles along an image line with AVX2,
// for DisplacementFieldSquaring. Every lane makes the same IEEE operations, in the same
// order, as the squaring's voxel code (no fused multiply-add: the function is compiled
// for AVX2 alone). Voxels whose index cannot be converted exactly, and reads that would
// reach the buffer's last voxel, are left to the voxel code.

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

/** Squares the voxels of the line starting at (x0, y, z), line offset centre in the
 * source (voxels), writing out (three doubles per voxel). The indices, cells and weights
 * are formed for four voxels at a time, one component per register, so that every lane
 * makes the scalar operations of its voxel; the sums then take one voxel per register,
 * its three components in three lanes. The interpolator's clamps at the border, its
 * skipped zero weights and its stop once the weights add up to one are masks here, so
 * that every term it adds is added in the same order and no other. The voxels it leaves
 * to the caller (an index too large for 32 bits, or not finite, and reads that would
 * reach the source's last voxel) are listed in skipped, their count in skippedCount. */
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
  skippedCount        = 0;
  const __m256i three = _mm256_setr_epi64x(-1, -1, -1, 0);
  const __m256d zero  = _mm256_setzero_pd();
  const __m256d one   = _mm256_set1_pd(1.0);
  const __m256d factor = _mm256_set1_pd(g.factor);
  const __m256d scale  = _mm256_set1_pd(g.scale);
  const __m256d half   = _mm256_set1_pd(0.5);
  const __m256d limit  = _mm256_set1_pd(1073741824.0); // 2^30: the conversion to 32 bits stays exact
  const __m256d sign   = _mm256_set1_pd(-0.0);
  const __m256d steps  = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  // The index terms that do not change along the line, each product as the image forms it.
  double yTerm[3];
  double zTerm[3];
  for (unsigned int r = 0; r < 3; ++r)
  {
    yTerm[r] = g.toPoint[r][1] * static_cast<double>(y);
    zTerm[r] = g.toPoint[r][2] * static_cast<double>(z);
  }
  const std::int64_t start =
    std::int64_t{ g.sourceStart[0] } * g.strides[0] + std::int64_t{ g.sourceStart[1] } * g.strides[1] +
    std::int64_t{ g.sourceStart[2] } * g.strides[2];
  const __m256i lastVoxel = _mm256_set1_epi64x(g.lastVoxel);
  // Byte offsets of the corners, in locals so that the stores into out cannot be taken to
  // change them.
  std::int64_t cornerBytes[8];
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    cornerBytes[counter] = std::int64_t{ g.cornerOffsets[counter] } * 3 * std::int64_t{ sizeof(double) };
  }
  const char * const bytes = reinterpret_cast<const char *>(source);

  // Two sweeps over each chunk of the line: the indices, cells and weights of every voxel
  // first, then the reads and sums, so that the reads no longer wait on the long chain
  // of each voxel's own index arithmetic.
  constexpr SizeValueType chunk       = 32; // a multiple of the four voxels of a group
  constexpr unsigned char leftOut     = 0;
  constexpr unsigned char straightSum = 1;
  constexpr unsigned char maskedSum   = 2;
  alignas(32) double       overlaps[8][chunk];
  alignas(32) double       added[8][chunk];   // all bits set where the term is added
  alignas(32) std::int64_t reads[8][chunk];   // the byte offset read for each corner
  alignas(32) double       us[3 * chunk + 1]; // u, interleaved; one more for the fourth lane
  alignas(32) double       padded[12];
  unsigned char            ways[chunk];
  for (SizeValueType begin = 0; begin < length; begin += chunk)
  {
    const SizeValueType end = std::min<SizeValueType>(length, begin + chunk);
    for (SizeValueType x = begin; x < end; x += 4)
    {
      const SizeValueType k = x - begin;
      // Four vectors are read at once: those of a last, shorter group from a copy, so that
      // nothing beyond the line is read.
      const double * p = source + 3 * (centre + static_cast<std::int64_t>(x));
      if (x + 4 > length)
      {
        const SizeValueType count = 3 * (length - x);
        for (SizeValueType i = 0; i < 12; ++i)
        {
          padded[i] = i < count ? p[i] : 0.0;
        }
        p = padded;
      }
      __m256d u[3];
      LoadFourVectorsAVX2<VProducts>(p, factor, scale, us + 3 * k, u);
      const __m256d index = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(x0 + static_cast<std::int64_t>(x))), steps);
      // The voxels' points, origin first, then the index terms in order; moved by u.
      __m256d cvector[3];
      for (unsigned int r = 0; r < 3; ++r)
      {
        const __m256d origin = _mm256_set1_pd(g.origin[r]);
        __m256d       point  = _mm256_add_pd(origin, _mm256_mul_pd(_mm256_set1_pd(g.toPoint[r][0]), index));
        point                = _mm256_add_pd(point, _mm256_set1_pd(yTerm[r]));
        point                = _mm256_add_pd(point, _mm256_set1_pd(zTerm[r]));
        point                = _mm256_add_pd(point, u[r]);
        cvector[r]           = _mm256_sub_pd(point, origin);
      }
      __m256d lows[3];
      __m256d distances[3];
      __m256d convertible = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      __m256i cell        = _mm256_set1_epi64x(-start);
      __m256i reach       = _mm256_setzero_si256(); // the furthest corner of nonzero weight
      for (unsigned int r = 0; r < 3; ++r)
      {
        // The continuous index: a sum from zero over the columns, in order.
        __m256d cindex = _mm256_add_pd(zero, _mm256_mul_pd(_mm256_set1_pd(g.toIndex[r][0]), cvector[0]));
        cindex         = _mm256_add_pd(cindex, _mm256_mul_pd(_mm256_set1_pd(g.toIndex[r][1]), cvector[1]));
        cindex         = _mm256_add_pd(cindex, _mm256_mul_pd(_mm256_set1_pd(g.toIndex[r][2]), cvector[2]));
        // The library's floor, 2 x - 0.5 rounded to even then halved.
        const __m256d twice = _mm256_sub_pd(_mm256_add_pd(cindex, cindex), half);
        convertible = _mm256_and_pd(convertible, _mm256_cmp_pd(_mm256_andnot_pd(sign, twice), limit, _CMP_LT_OQ));
        const __m256d floor = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_cvtpd_epi32(twice), 1));
        // Below the first index: the first, distance 0; from the last on: the last, distance 0.
        const __m256d first  = _mm256_set1_pd(g.startIndex[r]);
        const __m256d last   = _mm256_set1_pd(g.endIndex[r]);
        const __m256d above  = _mm256_cmp_pd(floor, first, _CMP_GE_OQ);
        const __m256d below  = _mm256_cmp_pd(floor, last, _CMP_LT_OQ);
        const __m256d base   = _mm256_blendv_pd(first, _mm256_blendv_pd(last, floor, below), above);
        distances[r]         = _mm256_and_pd(_mm256_and_pd(above, below), _mm256_sub_pd(cindex, floor));
        lows[r]              = _mm256_sub_pd(one, distances[r]);
        const __m256i stride = _mm256_set1_epi64x(g.strides[r]);
        cell = _mm256_add_epi64(cell, _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(base)), stride));
        // A corner above the cell along r has weight zero unless the distance is nonzero.
        reach = _mm256_add_epi64(
          reach, _mm256_and_si256(_mm256_castpd_si256(_mm256_cmp_pd(distances[r], zero, _CMP_NEQ_UQ)), stride));
      }
      // Overlaps: the product, in axis order, of distance or 1 - distance.
      const __m256d w01[4] = { _mm256_mul_pd(lows[0], lows[1]),
                               _mm256_mul_pd(distances[0], lows[1]),
                               _mm256_mul_pd(lows[0], distances[1]),
                               _mm256_mul_pd(distances[0], distances[1]) };
      // A zero weight is skipped, and the sum stops once the weights add up to one; the
      // running total starts from +0 and so never is -0, which adding a zero weight
      // leaves unchanged.
      const __m256i cellBytes = _mm256_slli_epi64(_mm256_add_epi64(_mm256_add_epi64(cell, cell), cell), 3);
      __m256d       open      = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      __m256d       all       = open;
      __m256d       total     = zero;
      for (unsigned int counter = 0; counter < 8; ++counter)
      {
        const __m256d overlap = _mm256_mul_pd(w01[counter & 3], counter < 4 ? lows[2] : distances[2]);
        const __m256d nonzero = _mm256_cmp_pd(overlap, zero, _CMP_NEQ_UQ);
        const __m256d add     = _mm256_and_pd(open, nonzero);
        total                 = _mm256_add_pd(total, overlap);
        open                  = _mm256_and_pd(open, _mm256_cmp_pd(total, one, _CMP_NEQ_UQ));
        all                   = _mm256_and_pd(all, add);
        _mm256_store_pd(overlaps[counter] + k, overlap);
        _mm256_store_pd(added[counter] + k, add);
        // A corner of zero weight may lie beyond the grid: the cell's own voxel is read instead.
        _mm256_store_si256(
          reinterpret_cast<__m256i *>(reads[counter] + k),
          _mm256_add_epi64(cellBytes,
                           _mm256_and_si256(_mm256_castpd_si256(nonzero), _mm256_set1_epi64x(cornerBytes[counter]))));
      }
      // Four doubles are read from each corner: not from the buffer's last voxel.
      const __m256i inside = _mm256_cmpgt_epi64(lastVoxel, _mm256_add_epi64(cell, reach));
      const int     usable = _mm256_movemask_pd(_mm256_and_pd(convertible, _mm256_castsi256_pd(inside)));
      const int     whole  = _mm256_movemask_pd(all);
      for (unsigned int lane = 0; lane < 4; ++lane)
      {
        ways[k + lane] = !((usable >> lane) & 1) ? leftOut : ((whole >> lane) & 1) ? straightSum : maskedSum;
      }
    }
    for (SizeValueType x = begin; x < end; ++x)
    {
      const SizeValueType k = x - begin;
      if (ways[k] == leftOut)
      {
        skipped[skippedCount++] = x;
        continue;
      }
      __m256d warped = zero;
      if (ways[k] == straightSum)
      {
        const char * const cell = bytes + reads[0][k];
        for (unsigned int counter = 0; counter < 8; ++counter)
        {
          const __m256d value =
            LoadComponentsAVX2<VProducts>(reinterpret_cast<const double *>(cell + cornerBytes[counter]), factor, scale);
          warped = _mm256_add_pd(warped, _mm256_mul_pd(_mm256_broadcast_sd(overlaps[counter] + k), value));
        }
      }
      else
      {
        // A term not added is +0, which leaves the sum unchanged: it starts from +0 and so
        // never is -0. The mask follows the product, which may be NaN (0 times infinity).
        for (unsigned int counter = 0; counter < 8; ++counter)
        {
          const __m256d value =
            LoadComponentsAVX2<VProducts>(reinterpret_cast<const double *>(bytes + reads[counter][k]), factor, scale);
          const __m256d term = _mm256_mul_pd(_mm256_broadcast_sd(overlaps[counter] + k), value);
          warped             = _mm256_add_pd(warped, _mm256_and_pd(term, _mm256_broadcast_sd(added[counter] + k)));
        }
      }
      // The fourth lane lands on the next voxel's first component, written after this one;
      // the line's last voxel is written by itself.
      const __m256d result = _mm256_add_pd(_mm256_loadu_pd(us + 3 * k), warped);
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
