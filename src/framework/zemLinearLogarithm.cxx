/*
 * Turns a linear transformation into the stationary velocity field that flows to it in unit time.
 * The matrix and offset are packed into a 4x4 homogeneous matrix, whose principal logarithm is
 * taken once and then evaluated at each voxel centre. The logarithm rejects unsuitable matrices
 * first, because the repeated square roots that follow converge only for the rest. The exponential
 * goes the opposite way and serves to check the result.
 */
#include "framework/zemLinearLogarithm.h"

#include "itkImageRegionIteratorWithIndex.h"
#include "itkMatrixOffsetTransformBase.h"
#include "vnl/algo/vnl_real_eigensystem.h"
#include "vnl/vnl_det.h"
#include "vnl/vnl_inverse.h"

#include <cmath>
#include <stdexcept>

namespace zem
{
namespace
{
// The norm is the largest absolute column sum, so the translation counts too: a pure shift by (3,
// 4, 0) gives 7.
double
distanceToIdentity(const HomogeneousMatrix & m)
{
  HomogeneousMatrix difference = m;
  for (unsigned int i = 0; i < 4; ++i)
  {
    difference(i, i) -= 1.0;
  }
  return difference.operator_one_norm();
}

bool
isFinite(const HomogeneousMatrix & m)
{
  for (unsigned int i = 0; i < 4; ++i)
  {
    for (unsigned int j = 0; j < 4; ++j)
    {
      if (!std::isfinite(m(i, j)))
      {
        return false;
      }
    }
  }
  return true;
}

// Denman-Beavers: Y -> sqrt(M), Z -> its inverse. Converges when M has no eigenvalue on
// the closed negative real axis, which the caller has checked.
HomogeneousMatrix
squareRoot(const HomogeneousMatrix & m)
{
  HomogeneousMatrix y = m;
  HomogeneousMatrix z;
  z.set_identity();
  for (int iteration = 0; iteration < 100; ++iteration)
  {
    // Both updates must read the old pair, hence the temporaries. For the scalar 4, y runs 4, 2.5,
    // 2.05 towards 2.
    const HomogeneousMatrix nextY = 0.5 * (y + vnl_inverse(z));
    const HomogeneousMatrix nextZ = 0.5 * (z + vnl_inverse(y));
    const double            step  = (nextY - y).operator_one_norm();
    y                             = nextY;
    z                             = nextZ;
    // The test is relative to y; if rounding keeps the step above it, the loop ends after 100
    // rounds with the last iterate.
    if (step <= 1e-15 * y.operator_one_norm())
    {
      break;
    }
  }
  return y;
}
} // namespace

HomogeneousMatrix
principalLogarithm(const HomogeneousMatrix & affine)
{
  vnl_matrix_fixed<double, 3, 3> linear;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      linear(i, j) = affine(i, j);
    }
  }
  // This also covers the translation column, which the determinant does not see.
  if (!isFinite(affine))
  {
    throw std::runtime_error("is not finite");
  }
  const double determinant = vnl_det(linear);
  const double scale       = linear.operator_one_norm();
  if (!(std::abs(determinant) > 1e-12 * scale * scale * scale))
  {
    throw std::runtime_error("is not invertible");
  }
  if (determinant < 0.0)
  {
    throw std::runtime_error("reverses orientation (a reflection): no stationary velocity field flows to it");
  }
  const vnl_real_eigensystem eigen(linear.as_matrix());
  for (unsigned int k = 0; k < 3; ++k)
  {
    const std::complex<double> lambda = eigen.D(k, k);
    // Negative eigenvalues can come in pairs that leave the determinant positive, as -1, -1, 1 for
    // a half turn. The tolerance absorbs rounding in the imaginary part.
    if (lambda.real() < 0.0 && std::abs(lambda.imag()) <= 1e-9 * std::abs(lambda))
    {
      throw std::runtime_error("has an eigenvalue on the negative real axis (as a rotation by 180 degrees): it has "
                               "no principal logarithm");
    }
  }

  HomogeneousMatrix root     = affine;
  int               halvings = 0;
  // Each root halves the logarithm. A shift by 10 takes six halvings to reach 0.15625, and the
  // factor 64 below restores 10.
  while (distanceToIdentity(root) > 0.25 && halvings < 64)
  {
    root = squareRoot(root);
    ++halvings;
  }
  HomogeneousMatrix x = root;
  for (unsigned int i = 0; i < 4; ++i)
  {
    x(i, i) -= 1.0;
  }
  // log(I + X) = X - X^2/2 + X^3/3 - ...; |X| <= 1/4 makes 40 terms ample.
  HomogeneousMatrix logarithm(0.0);
  HomogeneousMatrix power = x;
  for (int k = 1; k <= 40; ++k)
  {
    logarithm += ((k % 2 == 1) ? 1.0 : -1.0) / k * power;
    power = power * x;
  }
  logarithm *= std::ldexp(1.0, halvings);
  // A NaN ends the loop above early, since its comparison is false, and 64 halvings may not
  // suffice; both cases are caught here.
  if (!isFinite(logarithm) || distanceToIdentity(root) > 0.25)
  {
    throw std::runtime_error("has no principal logarithm that can be computed");
  }
  // The last row of the logarithm of an affine map is zero.
  for (unsigned int j = 0; j < 4; ++j)
  {
    logarithm(3, j) = 0.0;
  }
  return logarithm;
}

HomogeneousMatrix
matrixExponential(const HomogeneousMatrix & logarithm)
{
  const double            norm    = logarithm.operator_one_norm();
  // A norm of 3 gives ceil(log2(6)) = 3 squarings and a scaled norm of 0.375.
  const int               squares = norm > 0.5 ? static_cast<int>(std::ceil(std::log2(norm / 0.5))) : 0;
  const HomogeneousMatrix scaled  = logarithm * std::ldexp(1.0, -squares);
  HomogeneousMatrix       result;
  result.set_identity();
  HomogeneousMatrix term;
  term.set_identity();
  for (int k = 1; k <= 30; ++k)
  {
    // After this line term holds scaled^k / k!.
    term = term * scaled / static_cast<double>(k);
    result += term;
  }
  for (int s = 0; s < squares; ++s)
  {
    result = result * result;
  }
  return result;
}

template<typename TImage>
typename DisplacementFieldTransform<double, 3>::Pointer
linearToVelocityFieldTransformation(const TImage * image, const itk::Transform<double, 3, 3> * transform)
{
  const auto * linear = dynamic_cast<const itk::MatrixOffsetTransformBase<double, 3, 3> *>(transform);
  if (linear == nullptr)
  {
    throw std::runtime_error("Transformation type not supported.");
  }
  HomogeneousMatrix affine;
  affine.set_identity();
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      affine(i, j) = linear->GetMatrix()[i][j];
    }
    // The offset, unlike the translation, already includes the effect of the centre of rotation,
    // so y = A x + offset holds as it stands.
    affine(i, 3) = linear->GetOffset()[i];
  }
  const HomogeneousMatrix logarithm = principalLogarithm(affine);

  auto field = VectorField::New();
  field->SetRegions(image->GetLargestPossibleRegion());
  field->SetOrigin(image->GetOrigin());
  field->SetSpacing(image->GetSpacing());
  field->SetDirection(image->GetDirection());
  field->Allocate();
  for (itk::ImageRegionIteratorWithIndex<VectorField> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    VectorField::PointType p;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    VectorField::PixelType v;
    for (unsigned int i = 0; i < 3; ++i)
    {
      v[i] = logarithm(i, 0) * p[0] + logarithm(i, 1) * p[1] + logarithm(i, 2) * p[2] + logarithm(i, 3);
    }
    it.Set(v);
  }
  auto result = DisplacementFieldTransform<double, 3>::New();
  // The vectors stored here are velocities, although the class is named for displacements; they
  // must be exponentiated to give the map.
  result->SetParametersAsVectorField(field);
  return result;
}

template DisplacementFieldTransform<double, 3>::Pointer
linearToVelocityFieldTransformation<ScalarImage>(const ScalarImage *                  image,
                                                 const itk::Transform<double, 3, 3> * transform);
} // namespace zem
