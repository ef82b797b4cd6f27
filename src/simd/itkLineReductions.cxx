// Reductions along a line of a field, compiled once for every target of the SIMD library
// and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/itkLineReductions.cxx"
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

double
MaxSquaredNormOfScaledVectors(const double * HWY_RESTRICT v, std::size_t count, double factor, double localMax)
{
  const hn::ScalableTag<double> d;
  const std::size_t             lanes = hn::Lanes(d);
  const auto                    scale = hn::Set(d, factor);
  auto                          largest = hn::Set(d, localMax);
  std::size_t                   x       = 0;
  for (; x + lanes <= count; x += lanes)
  {
    hn::Vec<decltype(d)> a, b, c;
    hn::LoadInterleaved3(d, v + 3 * x, a, b, c);
    a                = hn::Mul(a, scale);
    b                = hn::Mul(b, scale);
    c                = hn::Mul(c, scale);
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

const char *
ChosenTargetName()
{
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
HWY_EXPORT(MaxSquaredNormOfScaledVectors);
HWY_EXPORT(ChosenTargetName);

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
