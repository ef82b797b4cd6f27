#ifndef zemAwkwardValues_h
#define zemAwkwardValues_h

// Values for the kernels' tests: mostly ordinary, sometimes one of the values where a
// kernel's lanes could part from its one-voxel code.

#include <limits>
#include <random>

namespace zemtest
{
/** Uniform in [-typical, typical], or one time in four zero, signed zero, a tiny or huge
 * value, an infinity or a NaN. */
inline double
AwkwardValue(std::mt19937 & random, double typical)
{
  const double inf = std::numeric_limits<double>::infinity();
  switch (std::uniform_int_distribution<int>(0, 23)(random))
  {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return 1e-300;
    case 3:
      return -1e200;
    case 4:
      return std::uniform_int_distribution<int>(0, 1)(random) ? inf : -inf;
    case 5:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return std::uniform_real_distribution<double>(-typical, typical)(random);
  }
}
} // namespace zemtest

#endif
