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
  // Four registers of outputs at a time, so that the chains of sums overlap.
  for (; e + 4 * n <= length; e += 4 * n)
  {
    auto s0 = hn::Zero(d);
    auto s1 = hn::Zero(d);
    auto s2 = hn::Zero(d);
    auto s3 = hn::Zero(d);
    for (std::size_t t = 0; t < taps; ++t)
    {
      const auto           c      = hn::Set(d, kernel[t]);
      const double * const source = sources[t] + e;
      s0                          = hn::MulAdd(c, hn::LoadU(d, source), s0);
      s1                          = hn::MulAdd(c, hn::LoadU(d, source + n), s1);
      s2                          = hn::MulAdd(c, hn::LoadU(d, source + 2 * n), s2);
      s3                          = hn::MulAdd(c, hn::LoadU(d, source + 3 * n), s3);
    }
    hn::StoreU(s0, d, out + e);
    hn::StoreU(s1, d, out + e + n);
    hn::StoreU(s2, d, out + e + 2 * n);
    hn::StoreU(s3, d, out + e + 3 * n);
  }
  for (; e + n <= length; e += n)
  {
    auto sum = hn::Zero(d);
    for (std::size_t t = 0; t < taps; ++t)
    {
      sum = hn::MulAdd(hn::Set(d, kernel[t]), hn::LoadU(d, sources[t] + e), sum);
    }
    hn::StoreU(sum, d, out + e);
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
