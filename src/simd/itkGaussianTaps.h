#ifndef itkGaussianTaps_h
#define itkGaussianTaps_h

#include <cstddef>

namespace itk
{
namespace simd
{
/** outs[j][e] = the sum over the taps t of kernel[t] * sources[j + t][e], from a zero start
 * and the taps in order, for j < lines and e < length; each product and sum may round once
 * as a fused multiply-add. Lines whose taps are consecutive sources (rows along one axis)
 * share the loads of the sources they have in common; the values do not depend on how many
 * lines go together. No out may overlap a source. */
void
AccumulateTapsOfLines(double * const *       outs,
                      std::size_t            lines,
                      const double * const * sources,
                      const double *         kernel,
                      std::size_t            taps,
                      std::size_t            length);
} // namespace simd
} // namespace itk

#endif
