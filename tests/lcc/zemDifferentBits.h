#ifndef zemDifferentBits_h
#define zemDifferentBits_h

#include <cstddef>
#include <cstring>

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
} // namespace zemtest

#endif
