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
} // namespace itk

#endif
