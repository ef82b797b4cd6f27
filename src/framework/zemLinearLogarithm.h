#ifndef zemLinearLogarithm_h
#define zemLinearLogarithm_h

#include "transform/zemDisplacementFieldTransform.h"
#include "field/zemSharedTypes.h"

#include "itkTransform.h"
#include "vnl/vnl_matrix_fixed.h"

namespace zem
{
using HomogeneousMatrix = vnl_matrix_fixed<double, 4, 4>;

/** The principal logarithm L of the affine map y = A x + t, given as the homogeneous matrix
 * [[A, t], [0, 1]]: exp(L) is that matrix, and L = [[M, b], [0, 0]] with the eigenvalues of
 * M of imaginary parts in (-pi, pi). The stationary velocity field v(x) = M x + b flows in
 * unit time to the affine map. Inverse scaling and squaring: square roots (Denman-Beavers)
 * until the matrix is close to the identity, then the series of log(I + X). Throws
 * std::runtime_error when A is singular ("is not invertible"), reverses orientation (no
 * real logarithm) or has an eigenvalue on the negative real axis (no principal one, as a
 * rotation by 180 degrees). */
HomogeneousMatrix
principalLogarithm(const HomogeneousMatrix & affine);

/** The exponential by scaling and squaring of a Taylor series; the inverse of
 * principalLogarithm, for checks. */
HomogeneousMatrix
matrixExponential(const HomogeneousMatrix & logarithm);

/** The stationary velocity field whose exponential is the linear transformation: v(p) =
 * M p + b in world units at every voxel centre p of the image's grid, with [[M, b], [0, 0]]
 * the principal logarithm of the transformation's matrix and offset. Throws
 * std::runtime_error as principalLogarithm, and "Transformation type not supported." for a
 * transformation without a matrix and offset. */
template<typename TImage>
typename DisplacementFieldTransform<double, 3>::Pointer
linearToVelocityFieldTransformation(const TImage * image, const itk::Transform<double, 3, 3> * transform);

extern template DisplacementFieldTransform<double, 3>::Pointer
linearToVelocityFieldTransformation<ScalarImage>(const ScalarImage *                  image,
                                                 const itk::Transform<double, 3, 3> * transform);
} // namespace zem

#endif
