#ifndef zemSimdTargets_h
#define zemSimdTargets_h

// Runs a check once on every instruction set the SIMD library compiled the kernels for and
// this processor runs, chosen through the library's own control; and the distance of two
// doubles in units in the last place, the measure the kernels are held to.

#include "hwy/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zemtest
{
/** Calls check(name) with each target in turn, the kernels dispatching to it; the last
 * call leaves the library's own choice in place again. Returns the number of targets. */
template<typename TCheck>
int
ForEachSimdTarget(TCheck && check)
{
  int count = 0;
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
  {
    hwy::SetSupportedTargetsForTest(target);
    const std::string name = hwy::TargetName(target);
    SCOPED_TRACE("target " + name);
    check(name);
    ++count;
  }
  hwy::SetSupportedTargetsForTest(0);
  return count;
}

/** compute() once on every target, each result with its target's name, in the library's
 * order: from the widest target down, the scalar one last (checked). */
template<typename TCompute>
auto
ResultsOnEverySimdTarget(TCompute && compute) -> std::vector<std::pair<std::string, decltype(compute())>>
{
  std::vector<std::pair<std::string, decltype(compute())>> results;
  ForEachSimdTarget([&](const std::string & name) { results.emplace_back(name, compute()); });
  EXPECT_TRUE(!results.empty() && (results.back().first == "EMU128" || results.back().first == "SCALAR"))
    << "the last target is not a scalar one";
  return results;
}

/** Units in the last place between a and b: 0 for equal values (+0 and -0 included) and
 * for two NaNs, the largest value when only one is NaN. */
inline std::uint64_t
UlpDistance(double a, double b)
{
  if (std::isnan(a) || std::isnan(b))
  {
    return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<std::uint64_t>::max();
  }
  if (a == b)
  {
    return 0;
  }
  // Doubles as integers that increase with the value, through zero.
  const auto ordered = [](double v)
  {
    std::int64_t i;
    std::memcpy(&i, &v, sizeof(v));
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  const std::int64_t ia = ordered(a);
  const std::int64_t ib = ordered(b);
  return ia > ib ? static_cast<std::uint64_t>(ia) - static_cast<std::uint64_t>(ib)
                 : static_cast<std::uint64_t>(ib) - static_cast<std::uint64_t>(ia);
}

/** The largest UlpDistance between the values of a and b, the largest value when their
 * lengths differ. */
inline std::uint64_t
FarthestUlps(const std::vector<double> & a, const std::vector<double> & b)
{
  if (a.size() != b.size())
  {
    return std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t farthest = 0;
  for (std::size_t k = 0; k < a.size(); ++k)
  {
    farthest = std::max(farthest, UlpDistance(a[k], b[k]));
  }
  return farthest;
}
} // namespace zemtest

#endif
