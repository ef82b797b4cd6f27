// The taps of a Gaussian operator along a line, compiled once for every target of the SIMD
// library and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/itkGaussianTaps.cxx"
#include "hwy/foreach_target.h"

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace itk
{
namespace simd
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

/** The outputs [e, e + V * Lanes(d)) in V registers: V chains of sums that overlap. */
template<std::size_t V, class D>
HWY_INLINE void
AccumulateRegisters(D                      d,
                    double * HWY_RESTRICT  out,
                    const double * const * sources,
                    const double *         kernel,
                    std::size_t            taps,
                    std::size_t            e)
{
  const std::size_t n = hn::Lanes(d);
  hn::Vec<D>        sums[V];
  for (std::size_t v = 0; v < V; ++v)
  {
    sums[v] = hn::Zero(d);
  }
  for (std::size_t t = 0; t < taps; ++t)
  {
    const auto           c      = hn::Set(d, kernel[t]);
    const double * const source = sources[t] + e;
    for (std::size_t v = 0; v < V; ++v)
    {
      sums[v] = hn::MulAdd(c, hn::LoadU(d, source + v * n), sums[v]);
    }
  }
  for (std::size_t v = 0; v < V; ++v)
  {
    hn::StoreU(sums[v], d, out + e + v * n);
  }
}

void
AccumulateTaps(double * HWY_RESTRICT  out,
               const double * const * sources,
               const double *         kernel,
               std::size_t            taps,
               std::size_t            length)
{
  const hn::ScalableTag<double> d;
  const std::size_t             n = hn::Lanes(d);
  std::size_t                   e = 0;
  // Eight registers of outputs at a time, so that the chains of sums fill the pipelines of
  // the multiply-adds; then four, then one.
  for (; e + 8 * n <= length; e += 8 * n)
  {
    AccumulateRegisters<8>(d, out, sources, kernel, taps, e);
  }
  for (; e + 4 * n <= length; e += 4 * n)
  {
    AccumulateRegisters<4>(d, out, sources, kernel, taps, e);
  }
  for (; e + n <= length; e += n)
  {
    AccumulateRegisters<1>(d, out, sources, kernel, taps, e);
  }
  for (; e < length; ++e)
  {
    double sum = 0.0;
    for (std::size_t t = 0; t < taps; ++t)
    {
      sum += kernel[t] * sources[t][e];
    }
    out[e] = sum;
  }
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
HWY_EXPORT(AccumulateTaps);

void
AccumulateTaps(double * out, const double * const * sources, const double * kernel, std::size_t taps, std::size_t length)
{
  HWY_DYNAMIC_DISPATCH(AccumulateTaps)(out, sources, kernel, taps, length);
}
} // namespace simd
} // namespace itk
#endif
