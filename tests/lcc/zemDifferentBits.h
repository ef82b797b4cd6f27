#ifndef zemDifferentBits_h
#define zemDifferentBits_h

#include <cstddef>
#include <cstring>
#include <vector>

namespace zemtest
{
/** Number of the n doubles of a that differ from b's in any bit (so -0 differs from +0 and
 * a NaN matches only the same NaN). */
inline std::size_t
DifferentBits(const double * a, const double * b, std::size_t n)
{
  std::size_t different = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    different += std::memcmp(a + k, b + k, sizeof(double)) != 0;
  }
  return different;
}

/** The same over two lists of values; lists of different lengths differ in all their values. */
inline std::size_t
DifferentBits(const std::vector<double> & a, const std::vector<double> & b)
{
  return a.size() != b.size() ? a.size() + b.size() : DifferentBits(a.data(), b.data(), a.size());
}
} // namespace zemtest

#endif
