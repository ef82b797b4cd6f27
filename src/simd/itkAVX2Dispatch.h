#ifndef itkAVX2Dispatch_h
#define itkAVX2Dispatch_h

// The kernels not yet written for the SIMD library: compiled for AVX2 or AVX-512 beside the
// default code, chosen at run time. A build forced to the SIMD library's scalar target
// leaves them out too, so that it runs the scalar code everywhere.

#if defined(__GNUC__) && defined(__x86_64__) && !defined(HWY_COMPILE_ONLY_SCALAR)
#define ITK_AVX2_DISPATCH 1
#include <immintrin.h>
#endif

namespace itk
{
/** True when this processor runs AVX2. */
inline bool
ProcessorHasAVX2()
{
#ifdef ITK_AVX2_DISPATCH
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

/** True when this processor and its system run AVX-512 (foundation). */
inline bool
ProcessorHasAVX512()
{
#ifdef ITK_AVX2_DISPATCH
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

#ifdef ITK_AVX2_DISPATCH
/** Eight vectors of three doubles, held in order in a, b and c (24 doubles), as one
 * register per component. */
__attribute__((target("avx512f"), always_inline)) inline void
SplitEightVectorsAVX512(__m512d a, __m512d b, __m512d c, __m512d (&u)[3])
{
  // Component i of vector j is double 3 j + i of a and b (0 to 15), then of c (16 on).
  const __m512d x = _mm512_permutex2var_pd(a, _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0), b);
  const __m512d y = _mm512_permutex2var_pd(a, _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0), b);
  const __m512d z = _mm512_permutex2var_pd(a, _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0), b);
  u[0]            = _mm512_permutex2var_pd(x, _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 10, 13), c);
  u[1]            = _mm512_permutex2var_pd(y, _mm512_setr_epi64(0, 1, 2, 3, 4, 8, 11, 14), c);
  u[2]            = _mm512_permutex2var_pd(z, _mm512_setr_epi64(0, 1, 2, 3, 4, 9, 12, 15), c);
}
#endif
} // namespace itk

#endif
