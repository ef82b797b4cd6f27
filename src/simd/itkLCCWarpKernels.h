#ifndef itkLCCWarpKernels_h
#define itkLCCWarpKernels_h

#include <cstddef>

namespace itk
{
namespace simd
{
/** Where a warp reads its image: the point-to-index transform (or, for the output grid,
 * the index-to-point one) and the interpolator's continuous bounds, and for the
 * interpolation the buffer, its first and last indices and its strides (in voxels). */
struct WarpGeometry
{
  double         origin[3];
  double         matrix[3][3];
  double         low[3];
  double         high[3];
  const double * buffer;
  double         first[3];
  double         last[3];
  double         stride[3];
};

/** Both warps of the local correlation and the products of its moments over voxels
 * [0, count) of one line of the output grid: voxel x at index (index[0] + x, index[1],
 * index[2]), its point by grid's index-to-point transform (term by term), moved by u into
 * the moving image and by w into the fixed one (three doubles a voxel), each image sampled
 * as the library's linear interpolator samples it (0 outside its bounds), into M and F;
 * A = F F, Bm = M M, C = F M. Every voxel's values are the voxel code's on every target:
 * its operations in its order, unfused, but for terms of zero, which change no value. Both
 * images must have at least two voxels along every axis and fewer than 2^30 voxels. Returns
 * the number of voxels done from the start of the line; the caller does the rest. */
std::size_t
WarpLine(const WarpGeometry & grid,
         const WarpGeometry & moving,
         const WarpGeometry & fixed,
         const double *       index,
         const double *       u,
         const double *       w,
         double *             M,
         double *             F,
         double *             A,
         double *             Bm,
         double *             C,
         std::size_t          count);
} // namespace simd
} // namespace itk

#endif
