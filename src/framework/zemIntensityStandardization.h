#ifndef zemIntensityStandardization_h
#define zemIntensityStandardization_h

#include "field/zemSharedTypes.h"

namespace zem
{
/** The robust range of an image's intensities that standardizeIntensities maps onto
 * [0, 1]: low is the 1st percentile of the voxels (inside the mask when one is given),
 * high the 99th percentile of those above low (the foreground). */
struct IntensityRange
{
  double low{};
  double high{};
};

/** The robust range of image, over the voxels where mask is above 0 (looked up at each
 * voxel's point, nearest neighbour: the mask may lie on a grid of its own), or over all
 * voxels when mask is null. When no voxel lies above the 1st percentile, high is the
 * largest value; when there is no spread at all, high is low + 1. Throws
 * std::runtime_error when the mask selects no voxel. */
IntensityRange
robustIntensityRange(const ScalarImage * image, const ScalarImage * mask);

/** A new image on image's grid holding (x - low) / (high - low) of the robust range.
 * The local moments of the LCC rule are not centred, so a constant added to an image
 * changes its result (a large one stops it); after this mapping an added constant or a
 * positive factor on either image leaves its input to the rule the same, but for
 * rounding. */
ScalarImage::Pointer
standardizeIntensities(const ScalarImage * image, const ScalarImage * mask);
} // namespace zem

#endif
