#ifndef itkAVX2Dispatch_h
#define itkAVX2Dispatch_h

// Kernels compiled for AVX2 beside the default code, chosen at run time. They are compiled
// for AVX2 alone (no fused multiply-add), so that every product and sum rounds as in the
// default code.

#if defined(__GNUC__) && defined(__x86_64__)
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
} // namespace itk

#endif
