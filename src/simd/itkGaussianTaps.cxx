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

/** The outputs [e, e + V * Lanes(d)) of M lines in M * V registers: line j takes its taps
 * from the sources j to j + taps - 1 (taps + 1 >= M), and each source is loaded once for all
 * the lines that take it, its tap's product added to each line's sum in the order of the
 * taps. */
template<std::size_t M, std::size_t V, class D>
HWY_INLINE void
AccumulateRegisters(D                      d,
                    double * const *       outs,
                    const double * const * sources,
                    const double *         kernel,
                    std::size_t            taps,
                    std::size_t            e)
{
  const std::size_t n = hn::Lanes(d);
  hn::Vec<D>        sums[M][V];
  hn::Vec<D>        values[V];
  for (std::size_t j = 0; j < M; ++j)
  {
    for (std::size_t v = 0; v < V; ++v)
    {
      sums[j][v] = hn::Zero(d);
    }
  }
  const auto load = [&](std::size_t s) HWY_ATTR
  {
    for (std::size_t v = 0; v < V; ++v)
    {
      values[v] = hn::LoadU(d, sources[s] + e + v * n);
    }
  };
  const auto add = [&](std::size_t j, std::size_t t) HWY_ATTR
  {
    const auto c = hn::Set(d, kernel[t]);
    for (std::size_t v = 0; v < V; ++v)
    {
      sums[j][v] = hn::MulAdd(c, values[v], sums[j][v]);
    }
  };
  // The first M - 1 sources start the lines, the last M - 1 end them, and every line takes
  // the others.
  for (std::size_t s = 0; s + 1 < M; ++s)
  {
    load(s);
    for (std::size_t j = 0; j <= s; ++j)
    {
      add(j, s - j);
    }
  }
  for (std::size_t s = M - 1; s < taps; ++s)
  {
    load(s);
    for (std::size_t j = 0; j < M; ++j)
    {
      add(j, s - j);
    }
  }
  for (std::size_t k = 0; k + 1 < M; ++k)
  {
    load(taps + k);
    for (std::size_t j = k + 1; j < M; ++j)
    {
      add(j, taps + k - j);
    }
  }
  for (std::size_t j = 0; j < M; ++j)
  {
    for (std::size_t v = 0; v < V; ++v)
    {
      hn::StoreU(sums[j][v], d, outs[j] + e + v * n);
    }
  }
}

/** The outputs [e, length) of one line, fewer than a register's, one at a time. Out of line,
 * so that every caller rounds them the same way. */
HWY_NOINLINE void
AccumulateTail(double * HWY_RESTRICT  out,
               const double * const * sources,
               const double *         kernel,
               std::size_t            taps,
               std::size_t            e,
               std::size_t            length)
{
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

/** M lines: eight registers of sums at a time, so that their chains fill the pipelines of
 * the multiply-adds, then one per line, then the tails. */
template<std::size_t M, class D>
HWY_INLINE void
AccumulateLines(D                      d,
                double * const *       outs,
                const double * const * sources,
                const double *         kernel,
                std::size_t            taps,
                std::size_t            length)
{
  constexpr std::size_t V = 8 / M;
  const std::size_t     n = hn::Lanes(d);
  std::size_t           e = 0;
  for (; e + V * n <= length; e += V * n)
  {
    AccumulateRegisters<M, V>(d, outs, sources, kernel, taps, e);
  }
  for (; e + n <= length; e += n)
  {
    AccumulateRegisters<M, 1>(d, outs, sources, kernel, taps, e);
  }
  for (std::size_t j = 0; j < M; ++j)
  {
    AccumulateTail(outs[j], sources + j, kernel, taps, e, length);
  }
}

void
AccumulateTapsOfLines(double * const *       outs,
                      std::size_t            lines,
                      const double * const * sources,
                      const double *         kernel,
                      std::size_t            taps,
                      std::size_t            length)
{
  const hn::ScalableTag<double> d;
  std::size_t                   j = 0;
  for (; taps + 1 >= 4 && j + 4 <= lines; j += 4)
  {
    AccumulateLines<4>(d, outs + j, sources + j, kernel, taps, length);
  }
  for (; j + 2 <= lines; j += 2)
  {
    AccumulateLines<2>(d, outs + j, sources + j, kernel, taps, length);
  }
  if (j < lines)
  {
    AccumulateLines<1>(d, outs + j, sources + j, kernel, taps, length);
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
HWY_EXPORT(AccumulateTapsOfLines);

void
AccumulateTapsOfLines(double * const *       outs,
                      std::size_t            lines,
                      const double * const * sources,
                      const double *         kernel,
                      std::size_t            taps,
                      std::size_t            length)
{
  HWY_DYNAMIC_DISPATCH(AccumulateTapsOfLines)(outs, lines, sources, kernel, taps, length);
}
} // namespace simd
} // namespace itk
#endif
