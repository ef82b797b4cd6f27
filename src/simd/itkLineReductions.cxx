// Reductions along a line of a field, compiled once for every target of the SIMD library
// and chosen at run time.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must keep naming this very
// file; the code up to HWY_AFTER_NAMESPACE is then compiled once per target, each time under
// another HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "simd/itkLineReductions.cxx"
#include "hwy/foreach_target.h"

#include "hwy/highway.h"
#include "simd/itkLineReductions.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace itk
{
namespace simd
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

// Whole vectors go first, the remainder one at a time: with four lanes and count 10, two steps
// cover vectors 0 to 7 and the scalar loop takes 8 and 9.
double
MaxSquaredNormOfScaledVectors(const double * HWY_RESTRICT v, std::size_t count, double factor, double localMax)
{
  const hn::ScalableTag<double> d;
  const std::size_t             lanes = hn::Lanes(d);
  const auto                    scale = hn::Set(d, factor);
  // Every lane starts from localMax, so the result is never below it, and a count shorter than one
  // register simply hands it on to the scalar loop.
  auto                          largest = hn::Set(d, localMax);
  std::size_t                   x       = 0;
  for (; x + lanes <= count; x += lanes)
  {
    hn::Vec<decltype(d)> a, b, c;
    hn::LoadInterleaved3(d, v + 3 * x, a, b, c);
    a                = hn::Mul(a, scale);
    b                = hn::Mul(b, scale);
    c                = hn::Mul(c, scale);
    // Separate products and sums, grouped as in the scalar loop below: a fused or regrouped sum
    // could round differently and make the result depend on the lane count.
    const auto norm2 = hn::Add(hn::Add(hn::Mul(a, a), hn::Mul(b, b)), hn::Mul(c, c));
    // A NaN norm compares false and leaves the maximum as it is.
    largest = hn::IfThenElse(hn::Gt(norm2, largest), norm2, largest);
  }
  double result = hn::GetLane(hn::MaxOfLanes(d, largest));
  for (; x < count; ++x)
  {
    const double a     = v[3 * x] * factor;
    const double b     = v[3 * x + 1] * factor;
    const double c     = v[3 * x + 2] * factor;
    const double norm2 = (a * a + b * b) + c * c;
    if (norm2 > result)
    {
      result = norm2;
    }
  }
  return result;
}

void
RangeOfLine(const double * HWY_RESTRICT p, std::size_t n, double & low, double & high)
{
  // Every column of lanes keeps its own extremes (a NaN compares false and leaves them),
  // folded in at the end.
  const hn::ScalableTag<double> d;
  const std::size_t             lanes = hn::Lanes(d);
  auto                          lo    = hn::Set(d, low);
  auto                          hi    = hn::Set(d, high);
  std::size_t                   i     = 0;
  for (; i + lanes <= n; i += lanes)
  {
    const auto v = hn::LoadU(d, p + i);
    // Compare and select instead of hn::Max, whose answer for a NaN depends on the target.
    hi           = hn::IfThenElse(hn::Gt(v, hi), v, hi);
    lo           = hn::IfThenElse(hn::Lt(v, lo), v, lo);
  }
  // A column's extremes may be the starting values; each folds into its own side only.
  low  = std::min(low, hn::GetLane(hn::MinOfLanes(d, lo)));
  high = std::max(high, hn::GetLane(hn::MaxOfLanes(d, hi)));
  for (; i < n; ++i)
  {
    const double value = p[i];
    if (value > high)
    {
      high = value;
    }
    // Not an else branch: one value can be both extremes, as when low starts at +infinity, high at
    // -infinity and the only value is 5.
    if (value < low)
    {
      low = value;
    }
  }
}

void
SmallestAboveOfLine(const double * HWY_RESTRICT p, std::size_t n, double scale, double shift, double & smallest)
{
  const hn::ScalableTag<double> d;
  const std::size_t             lanes = hn::Lanes(d);
  const auto                    s     = hn::Set(d, scale);
  const auto                    t     = hn::Set(d, shift);
  const auto                    level = hn::Set(d, 0.07);
  auto                          least = hn::Set(d, smallest);
  std::size_t                   i     = 0;
  for (; i + lanes <= n; i += lanes)
  {
    const auto v = hn::LoadU(d, p + i);
    // The scaled value is tested but the unscaled one is kept: with scale 0.5 and shift 0, 0.2
    // passes as 0.1 while 0.1 fails as 0.05. A NaN fails both comparisons; when nothing passes,
    // smallest keeps its value.
    least        = hn::IfThenElse(hn::And(hn::Gt(hn::Add(hn::Mul(v, s), t), level), hn::Lt(v, least)), v, least);
  }
  smallest = std::min(smallest, hn::GetLane(hn::MinOfLanes(d, least)));
  for (; i < n; ++i)
  {
    const double value = p[i];
    if (value * scale + shift > 0.07 && value < smallest)
    {
      smallest = value;
    }
  }
}

const char *
ChosenTargetName()
{
  // HWY_TARGET is the target of the current compilation pass, so each compiled copy returns its
  // own name and the dispatch below picks the one in use.
  return hwy::TargetName(HWY_TARGET);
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
// The tables of per-target pointers that HWY_DYNAMIC_DISPATCH reads; they are defined under
// HWY_ONCE, as repeating them in each pass would define them twice.
HWY_EXPORT(MaxSquaredNormOfScaledVectors);
HWY_EXPORT(RangeOfLine);
HWY_EXPORT(SmallestAboveOfLine);
HWY_EXPORT(ChosenTargetName);

void
RangeOfLine(const double * p, std::size_t n, double & low, double & high)
{
  HWY_DYNAMIC_DISPATCH(RangeOfLine)(p, n, low, high);
}

void
SmallestAboveOfLine(const double * p, std::size_t n, double scale, double shift, double & smallest)
{
  HWY_DYNAMIC_DISPATCH(SmallestAboveOfLine)(p, n, scale, shift, smallest);
}

double
MaxSquaredNormOfScaledVectors(const double * v, std::size_t count, double factor, double localMax)
{
  return HWY_DYNAMIC_DISPATCH(MaxSquaredNormOfScaledVectors)(v, count, factor, localMax);
}

const char *
ChosenTargetName()
{
  return HWY_DYNAMIC_DISPATCH(ChosenTargetName)();
}
} // namespace simd
} // namespace itk
#endif
