#ifndef itkFusedExponentialSquaringAVX2_h
#define itkFusedExponentialSquaringAVX2_h

// One squaring u + u o (Id + u) of a 3-D field of doubles along an image line with AVX2,
// for DisplacementFieldSquaring: a vector's three components in the lanes of one
// register. Every lane makes the same IEEE operations, in the same order, as the
// squaring's voxel code (no fused multiply-add: the function is compiled for AVX2
// alone). Voxels whose interpolation would clamp at the border, stop early or skip a term
// are left to the voxel code.

#include "itkIntTypes.h"

#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)
#define ITK_FUSED_EXPONENTIAL_AVX2 1
#include <immintrin.h>
#endif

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
  double       margin;    // weights within [margin, 1 - margin] take the vector way
  std::int64_t lastVoxel; // offset of the source buffer's last voxel
};

/** True when this processor runs AVX2. */
inline bool
HasAVX2()
{
#ifdef ITK_FUSED_EXPONENTIAL_AVX2
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

#ifdef ITK_FUSED_EXPONENTIAL_AVX2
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
 * makes the scalar operations of its component. The voxels it leaves to the caller (those
 * near a border or with a weight near 0 or 1) are listed in skipped, their count in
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
  const __m256d factor = _mm256_set1_pd(g.factor);
  const __m256d scale  = _mm256_set1_pd(g.scale);
  const __m256d half   = _mm256_set1_pd(0.5);
  const __m256d limit  = _mm256_set1_pd(1073741824.0); // 2^30: the conversion to 32 bits stays exact
  const __m256d sign   = _mm256_set1_pd(-0.0);
  const __m256d low    = _mm256_set1_pd(g.margin);
  const __m256d high   = _mm256_set1_pd(1.0 - g.margin);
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
  const __m256d yTerm = _mm256_mul_pd(toPoint[1], _mm256_set1_pd(static_cast<double>(y)));
  const __m256d zTerm = _mm256_mul_pd(toPoint[2], _mm256_set1_pd(static_cast<double>(z)));

  for (SizeValueType x = 0; x < length; ++x)
  {
    // Four doubles are read from each vector: not from the buffer's last one.
    if (centre + static_cast<std::int64_t>(x) >= g.lastVoxel)
    {
      skipped[skippedCount++] = x;
      continue;
    }
    const __m256d u = LoadComponentsAVX2<VProducts>(source + 3 * (centre + static_cast<std::int64_t>(x)), factor, scale);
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
    // The library's floor, 2 x - 0.5 rounded to even then halved, and the distances.
    const __m256d twice = _mm256_sub_pd(_mm256_add_pd(cindex, cindex), half);
    if ((_mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, twice), limit, _CMP_LT_OQ)) & 7) != 7)
    {
      skipped[skippedCount++] = x;
      continue;
    }
    const __m128i base     = _mm_srai_epi32(_mm256_cvtpd_epi32(twice), 1);
    const __m256d baseReal = _mm256_cvtepi32_pd(base);
    const __m256d distance = _mm256_sub_pd(cindex, baseReal);
    const __m256d ok       = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(baseReal, first, _CMP_GE_OQ), _mm256_cmp_pd(baseReal, last, _CMP_LT_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(distance, low, _CMP_GE_OQ), _mm256_cmp_pd(distance, high, _CMP_LE_OQ)));
    if ((_mm256_movemask_pd(ok) & 7) != 7)
    {
      skipped[skippedCount++] = x;
      continue;
    }

    alignas(32) double       d[4];
    alignas(16) std::int32_t b[4];
    _mm256_store_pd(d, distance);
    _mm_store_si128(reinterpret_cast<__m128i *>(b), base);
    // Overlaps: the product, in axis order, of distance or 1 - distance.
    const double       w[3][2] = { { 1.0 - d[0], d[0] }, { 1.0 - d[1], d[1] }, { 1.0 - d[2], d[2] } };
    const std::int64_t cell    = static_cast<std::int64_t>(b[0] - g.sourceStart[0]) * g.strides[0] +
                              static_cast<std::int64_t>(b[1] - g.sourceStart[1]) * g.strides[1] +
                              static_cast<std::int64_t>(b[2] - g.sourceStart[2]) * g.strides[2];
    __m256d warped = zero;
    for (unsigned int counter = 0; counter < 8; ++counter)
    {
      const double  overlap = (w[0][counter & 1u] * w[1][(counter >> 1) & 1u]) * w[2][(counter >> 2) & 1u];
      const __m256d value   = LoadComponentsAVX2<VProducts>(source + 3 * (cell + g.cornerOffsets[counter]), factor, scale);
      warped                = _mm256_add_pd(warped, _mm256_mul_pd(_mm256_set1_pd(overlap), value));
    }
    // The fourth lane lands on the next voxel's first component, written after this one;
    // the line's last voxel is written by itself.
    const __m256d result = _mm256_add_pd(u, warped);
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
#endif
} // namespace FusedExponentialDetail
} // namespace itk

#endif
