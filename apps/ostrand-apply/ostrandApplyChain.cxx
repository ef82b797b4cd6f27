/*
 * Turns the texts of the -t options into one composite transform. parseChainElement splits a text
 * into path, kind and inverse flag, invertChain reverses a parsed chain, and loadChain reads each
 * element with the loader for its kind and adds the results in chain order. How an element is
 * inverted depends on its kind: a velocity field through its exponential, a displacement field
 * numerically with a printed residual, a linear transformation through its matrix. Failures of an
 * element are thrown with its original text in front.
 */
#include "ostrandApplyChain.h"

#include "transform/zemDisplacementFieldTransform.h"
#include "framework/zemFieldExponential.h"
#include "framework/zemImageIO.h"

#include "itkIdentityTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkVectorLinearInterpolateImageFunction.h"
#include "vnl/vnl_det.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace apply
{
namespace
{
// parseChainElement casts the position of a word to ElementKind, so the order here must follow the
// enumerators.
const char * const kindNames[] = { "velocity", "displacement", "linear" };

// Since it never returns, callers need no return statement after it, even inside a catch block.
[[noreturn]] void
fail(const ChainElement & element, const std::string & what)
{
  throw std::runtime_error("Error: -t " + element.text + ": " + what);
}

// Without a kind, a file an image format reads is a velocity field as the registration
// program writes it; anything else has to be a transform file.
ElementKind
guessKind(const std::string & path)
{
  // Only the header is tried. A displacement field is an image too and would be taken for a
  // velocity field, so its kind has to be given explicitly.
  try
  {
    zem::readImageInformation(path);
    return ElementKind::Velocity;
  }
  catch (const std::exception &)
  {
    return ElementKind::Linear;
  }
}

// The smallest Jacobian determinant of x -> x + u(x), by central differences at the
// voxels that have both neighbours along every axis, in physical coordinates.
double
smallestJacobianDeterminant(const VectorField * field)
{
  const VectorField::RegionType                       region   = field->GetLargestPossibleRegion();
  const VectorField::SizeType                         size     = region.GetSize();
  const auto                                          inverse  = field->GetInverseDirection();
  // Starting at 1, the determinant of the identity, means the result is never above 1. A field
  // with fewer than three voxels along some axis has no inner voxel and yields 1.
  double                                              smallest = 1.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, region);
  for (; !it.IsAtEnd(); ++it)
  {
    const VectorField::IndexType index = it.GetIndex();
    bool                         inner = true;
    for (unsigned int d = 0; d < 3; ++d)
    {
      inner = inner && index[d] > region.GetIndex(d) &&
              index[d] + 1 < region.GetIndex(d) + static_cast<itk::IndexValueType>(size[d]);
    }
    if (!inner)
    {
      continue;
    }
    // Column i: du / d(index i), then to physical axes through spacing and direction.
    double byIndex[3][3];
    for (unsigned int i = 0; i < 3; ++i)
    {
      VectorField::IndexType before = index;
      VectorField::IndexType after  = index;
      --before[i];
      ++after[i];
      const VectorField::PixelType difference = field->GetPixel(after) - field->GetPixel(before);
      for (unsigned int j = 0; j < 3; ++j)
      {
        // The two neighbours are two spacings apart: a difference of 1 at a spacing of 2 gives 0.5
        // * 1 / 2 = 0.25.
        byIndex[j][i] = 0.5 * difference[j] / field->GetSpacing()[i];
      }
    }
    vnl_matrix_fixed<double, 3, 3> jacobian;
    for (unsigned int j = 0; j < 3; ++j)
    {
      for (unsigned int k = 0; k < 3; ++k)
      {
        double sum = j == k ? 1.0 : 0.0;
        for (unsigned int i = 0; i < 3; ++i)
        {
          // Chain rule: inverse(i, k) tells how far grid axis i advances per unit of physical axis
          // k. The 1 on the diagonal is the x in x + u(x).
          sum += byIndex[j][i] * inverse(i, k);
        }
        jacobian(j, k) = sum;
      }
    }
    smallest = std::min(smallest, vnl_det(jacobian));
  }
  return smallest;
}

itk::Transform<double, 3, 3>::Pointer
fieldTransform(VectorField * field)
{
  auto transform = zem::DisplacementFieldTransform<double, 3>::New();
  transform->SetParametersAsVectorField(field);
  return transform.GetPointer();
}

itk::Transform<double, 3, 3>::Pointer
loadVelocity(const ChainElement & element)
{
  VectorField::Pointer velocity;
  try
  {
    // The transform that read the file is a temporary; the smart pointer keeps its field alive.
    // The cast removes the const that the getter adds.
    velocity =
      const_cast<VectorField *>(zem::readDisplacementField<double>(element.path)->GetParametersAsVectorField());
  }
  catch (const std::exception & e)
  {
    fail(element, std::string(e.what()) + " A velocity field is a 3-D image of 3-vectors.");
  }
  // The inverse flag goes into the exponential, so no fixed-point inversion and no folding test is
  // needed for this kind.
  return fieldTransform(zem::exponentialDisplacementField(velocity, element.inverse));
}

itk::Transform<double, 3, 3>::Pointer
loadDisplacement(const ChainElement & element)
{
  zem::DisplacementFieldTransform<double, 3>::Pointer forward;
  try
  {
    forward = zem::readDisplacementField<double>(element.path);
  }
  catch (const std::exception & e)
  {
    fail(element, std::string(e.what()) + " A displacement field is a 3-D image of 3-vectors.");
  }
  if (!element.inverse)
  {
    return forward.GetPointer();
  }
  const VectorField * field = forward->GetParametersAsVectorField();
  // A map that folds sends several points to one place and has no inverse. A determinant of
  // exactly 0 is refused as well; the forward direction returned above without this test.
  if (!(smallestJacobianDeterminant(field) > 0.0))
  {
    fail(element, "the displacement field folds (a Jacobian determinant is not positive): it cannot be inverted.");
  }
  auto inverse = zem::DisplacementFieldTransform<double, 3>::New();
  forward->GetInverse(inverse);
  // The residual is printed for the user to judge; a large one does not stop the program.
  const InverseResidual residual = measureInverseResidual(field, inverse->GetParametersAsVectorField());
  std::cout << "  Fixed-point inverse of " << element.path << ": residual max " << residual.maximum << " mm ("
            << residual.maximum / residual.voxel << " voxel), mean " << residual.mean << " mm" << std::endl;
  return inverse.GetPointer();
}

itk::Transform<double, 3, 3>::Pointer
loadLinear(const ChainElement & element)
{
  itk::Transform<double, 3, 3>::Pointer linear;
  try
  {
    linear = zem::readLinearTransformation<double>(element.path);
  }
  catch (const std::exception & e)
  {
    fail(element,
         std::string(e.what()) + " Neither an image nor a linear transformation file (mark a field velocity or "
                                 "displacement).");
  }
  if (!element.inverse)
  {
    return linear;
  }
  // Every kind the reader returns derives from the matrix-offset base.
  const auto * matrixOffset = dynamic_cast<const itk::MatrixOffsetTransformBase<double, 3, 3> *>(linear.GetPointer());
  // If the cast fails, the determinant counts as 0 and the element is refused below.
  const double determinant  = matrixOffset ? vnl_det(matrixOffset->GetMatrix().GetVnlMatrix()) : 0.0;
  // Relative to the size of the matrix, so that a scale does not count as singular.
  const double size = matrixOffset ? matrixOffset->GetMatrix().GetVnlMatrix().frobenius_norm() / std::sqrt(3.0) : 0.0;
  // For a pure scaling by 0.001 the determinant is 1e-9 and size is 0.001, so the limit is 1e-21
  // and the matrix passes. The negated comparison also refuses a NaN.
  if (!(std::abs(determinant) > 1e-12 * size * size * size) || !std::isfinite(determinant))
  {
    fail(element, "the matrix is singular: the linear transformation cannot be inverted.");
  }
  itk::Transform<double, 3, 3>::Pointer inverse =
    dynamic_cast<itk::Transform<double, 3, 3> *>(linear->GetInverseTransform().GetPointer());
  if (!inverse)
  {
    fail(element, "the linear transformation cannot be inverted.");
  }
  return inverse;
}
} // namespace

ChainElement
parseChainElement(const std::string & text)
{
  ChainElement element;
  element.text       = text;
  std::string rest   = text;
  bool        kinded = false;
  std::string unknown;
  // Takes keywords off the right end, in any order, until a word is not one. From
  // "a,b.mha,velocity,inverse" it removes inverse, then velocity, stops at "b.mha" and leaves the
  // path "a,b.mha", so file names may contain commas.
  for (std::string::size_type comma = rest.rfind(','); comma != std::string::npos; comma = rest.rfind(','))
  {
    const std::string word  = rest.substr(comma + 1);
    bool              known = false;
    // Each keyword counts once: a second inverse, or a second kind, is treated as part of the
    // path.
    if (word == "inverse" && !element.inverse)
    {
      element.inverse = known = true;
    }
    for (unsigned int k = 0; k < 3 && !known && !kinded; ++k)
    {
      if (word == kindNames[k])
      {
        element.kind = static_cast<ElementKind>(k);
        kinded = known = true;
      }
    }
    if (!known)
    {
      unknown = word;
      break;
    }
    rest.resize(comma);
  }
  element.path = rest;
  if (element.path.empty())
  {
    fail(element, "no file given.");
  }
  std::error_code error;
  if (!std::filesystem::exists(element.path, error))
  {
    // A misspelt keyword stays in the path, which then names no file.
    fail(element,
         unknown.empty()
           ? "the file does not exist."
           : "no such file, and " + unknown + " is none of the keywords velocity, displacement, linear, inverse.");
  }
  // Guessing opens the file, so it happens only after the existence test and only when no kind was
  // given.
  if (!kinded)
  {
    element.kind = guessKind(element.path);
  }
  return element;
}

std::vector<ChainElement>
invertChain(const std::vector<ChainElement> & chain)
{
  // The inverse of a composition is the composition of the inverses in reverse order. Flipping the
  // flag turns an already inverted element back, so applying this twice restores the chain.
  std::vector<ChainElement> inverted(chain.rbegin(), chain.rend());
  for (ChainElement & element : inverted)
  {
    element.inverse = !element.inverse;
  }
  return inverted;
}

InverseResidual
measureInverseResidual(const VectorField * field, const VectorField * inverse)
{
  InverseResidual residual;
  const auto &    spacing = field->GetSpacing();
  residual.voxel          = std::min({ spacing[0], spacing[1], spacing[2] });
  auto interpolator       = itk::VectorLinearInterpolateImageFunction<VectorField, double>::New();
  interpolator->SetInputImage(field);
  double                                              sum = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(inverse, inverse->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    VectorField::PointType y;
    inverse->TransformIndexToPhysicalPoint(it.GetIndex(), y);
    const VectorField::PixelType w = it.Get();
    // The inverse moves y to q = y + w, and the forward field should bring q back, so u(q) should
    // equal -w. With w = -1.9 and u = 2 along one axis, the residual is 0.1.
    const VectorField::PointType q = y + w;
    // Outside the forward field there is nothing to interpolate; such points enter neither the
    // maximum nor the mean.
    if (!interpolator->IsInsideBuffer(q))
    {
      continue;
    }
    const auto u     = interpolator->Evaluate(q);
    double     norm2 = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      norm2 += (w[d] + u[d]) * (w[d] + u[d]);
    }
    const double norm = std::sqrt(norm2);
    residual.maximum  = std::max(residual.maximum, norm);
    sum += norm;
    ++residual.count;
  }
  residual.mean = residual.count > 0 ? sum / static_cast<double>(residual.count) : 0.0;
  return residual;
}

ChainTransform::Pointer
loadChain(const std::vector<ChainElement> & chain)
{
  auto composite = ChainTransform::New();
  for (const ChainElement & element : chain)
  {
    // Elements are added in the order of the chain, and the first one that fails to load ends the
    // whole call by its exception.
    switch (element.kind)
    {
      case ElementKind::Velocity:
        composite->AddTransform(loadVelocity(element));
        break;
      case ElementKind::Displacement:
        composite->AddTransform(loadDisplacement(element));
        break;
      case ElementKind::Linear:
        composite->AddTransform(loadLinear(element));
        break;
    }
  }
  if (chain.empty())
  {
    // The composite transform cannot map a point without any transform.
    composite->AddTransform(itk::IdentityTransform<double, 3>::New());
  }
  return composite;
}
} // namespace apply
