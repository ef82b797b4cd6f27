#ifndef itkGaussianTaps_h
#define itkGaussianTaps_h

#include <cstddef>

namespace itk
{
namespace simd
{
/** out[e] = the sum over the taps t of kernel[t] * sources[t][e], from a zero start and the
 * taps in order, for e < length; each product and sum may round once as a fused
 * multiply-add. out may not overlap a source. */
void
AccumulateTaps(double *              out,
               const double * const * sources,
               const double *        kernel,
               std::size_t           taps,
               std::size_t           length);
} // namespace simd
} // namespace itk

#endif
