#ifndef itkSquaringKernels_h
#define itkSquaringKernels_h

#include <cstddef>
#include <cstdint>

namespace itk
{
namespace simd
{
/** What a line's squaring needs: the grid's index-to-point and point-to-index matrices
 * (as the image forms them), the interpolation bounds and buffer layout. Offsets and
 * strides count voxels. */
struct SquaringGeometry
{
  double       origin[3];
  double       toPoint[3][3];
  double       toIndex[3][3];
  double       startIndex[3]; // first and last index of the interpolated grid
  double       endIndex[3];
  std::int32_t sourceStart[3];
  std::int32_t strides[3];
  double       factor;    // the source values times factor (when two products), then
  double       scale;     // times scale (when one or two), for the first squaring
  std::int64_t lastVoxel; // offset of the source buffer's last voxel
};

/** One squaring u + u o (Id + u) of the line of a 3-D field of doubles starting at index
 * (x0, y, z), at offset centre (voxels) of source, into out (three doubles a voxel): the
 * library's linear interpolation inside the grid and nearest voxel outside it, zero
 * weights skipped and the sum stopped once they add up to one, each voxel's operations in
 * the order of DisplacementFieldSquaring's voxel code (products and sums may be fused).
 * u is the source times the factor and the scale as products (0, 1 or 2) says. The first
 * stride must be one; axisAligned: the matrices are diagonal, and their zero entries are
 * left out as the voxel code leaves them out. The voxels it leaves to the caller (indices
 * not finite or beyond 2^30, reads that would reach the source's last voxel) are listed in
 * skipped (room for length), their count in skippedCount. */
void
SquareLine(const SquaringGeometry & g,
           unsigned int             products,
           bool                     axisAligned,
           const double *           source,
           std::int64_t             centre,
           double *                 out,
           std::int64_t             x0,
           std::int64_t             y,
           std::int64_t             z,
           std::size_t              length,
           std::size_t *            skipped,
           std::size_t &            skippedCount);
} // namespace simd
} // namespace itk

#endif
