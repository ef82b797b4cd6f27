#ifndef zemImageInterpolatorType_h
#define zemImageInterpolatorType_h

#include <cstdint>

namespace zem
{
/** The interpolators of the final resampling of the moving image. The values are the
 * ones typed on the command line, so the enumerators are prefixed rather than scoped:
 * both zem::INTERPOLATOR_LINEAR and zem::ImageInterpolatorType::INTERPOLATOR_LINEAR work. */
enum ImageInterpolatorType : std::uint32_t
{
  INTERPOLATOR_NEAREST_NEIGHBOR = 0,
  INTERPOLATOR_LINEAR           = 1,
  INTERPOLATOR_BSPLINE          = 2,
  INTERPOLATOR_SINC             = 3
};
} // namespace zem

#endif
