/*
 * Maps points and builds displacement and log-Jacobian images from a velocity field held by the
 * base class. TransformPoint follows one point through the interpolator, with a step count taken
 * from the largest velocity, while the two image getters share RunExponential, which runs the
 * exponential filter over the whole grid. A null result from RunExponential stands for the field
 * without pixels, and each getter turns it into an empty image. Inversion negates the field and
 * hands it to another transform.
 */
#ifndef itkStationaryVelocityFieldTransform_hxx
#define itkStationaryVelocityFieldTransform_hxx

#include "transform/itkStationaryVelocityFieldTransform.h"

#include "itkImageRegionConstIterator.h"
#include "itkMultiplyImageFilter.h"

#include <cmath>

namespace itk
{
template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::TransformPoint(const InputPointType & point) const
  -> OutputPointType
{
  const VectorFieldType * field = this->GetCheckedField();
  if (this->FieldHasNoPixels())
  {
    return point;
  }

  // Step length s: the first spacing, replaced by any spacing below half of it.
  const SpacingType & spacing = field->GetSpacing();
  double              s       = spacing[0];
  // Each test uses the current s, so the order of the axes counts: spacings (1, 0.4, 0.3) give
  // 0.4, because 0.3 is not below 0.2.
  for (unsigned int d = 0; d < NDimensions; ++d)
  {
    if (spacing[d] < 0.5 * s)
    {
      s = spacing[d];
    }
  }
  float maxNorm2 = 0.0f;
  // This scan of the requested region is repeated on each call, so the cost of mapping one point
  // grows with the number of voxels. A NaN norm fails the comparison below and is passed over.
  for (ImageRegionConstIterator<VectorFieldType> it(field, field->GetRequestedRegion()); !it.IsAtEnd(); ++it)
  {
    const auto norm2 = static_cast<float>(it.Get().GetSquaredNorm());
    if (norm2 > maxNorm2)
    {
      maxNorm2 = norm2;
    }
  }
  // K = 2^N steps, N = trunc(log2(m / s) + 3), so that each step moves less than s / 4.
  const auto   quotient = static_cast<float>(maxNorm2 / (s * s));
  // Half the logarithm of the squared ratio equals the logarithm of m / s, which saves a square
  // root. With m = 3 and s = 1, e is about 3.58, N is 4 and K is 16 if the maximum allows it, so a
  // step moves at most 0.1875, below 0.25.
  const auto   e        = static_cast<float>(0.5 * std::log(quotient) / 0.6931471805599453 + 2.0);
  unsigned int steps    = 1;
  // A zero field makes the logarithm minus infinity, which fails this test and leaves a single
  // step.
  if (e + 1 > 0)
  {
    const double       n       = e + 1.0;
    const unsigned int maximum = ExponentialType::MaximumNumberOfHalvings;
    // The maximum is compared before the cast because converting an infinite or too large n to
    // unsigned is undefined. Once N is capped, a step may exceed s / 4.
    steps                      = 1u << (n >= maximum ? maximum : static_cast<unsigned int>(n));
  }

  // Forward Euler along the stationary field: q <- q + v(q) / K. Dividing the interpolated
  // velocity by the power of two K gives the same numbers as interpolating v / K.
  const double    inverseSteps = 1.0 / steps;
  OutputPointType q            = point;
  for (unsigned int k = 0; k < steps; ++k)
  {
    // The velocity is read again at the moved point, so the steps must run in sequence.
    const auto velocity = this->GetInterpolator()->Evaluate(q);
    for (unsigned int d = 0; d < NDimensions; ++d)
    {
      q[d] += velocity[d] * inverseSteps;
    }
  }
  return q;
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetInverseTransform() const -> InverseTransformBasePointer
{
  Pointer inverse = Self::New();
  if (this->GetInverse(inverse))
  {
    return inverse.GetPointer();
  }
  return nullptr;
}

template<typename TScalar, unsigned int NDimensions>
bool
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetInverse(StationaryVelocityFieldTransform * inverse) const
{
  if (inverse == nullptr)
  {
    return false;
  }
  using MultiplierType = MultiplyImageFilter<VectorFieldType, Image<int, NDimensions>, VectorFieldType>;
  auto multiplier      = MultiplierType::New();
  multiplier->SetInput1(this->GetParametersAsVectorField());
  multiplier->SetConstant2(-1);
  multiplier->UpdateLargestPossibleRegion();
  VectorFieldPointer negated = multiplier->GetOutput();
  // Detaches the image from the local filter, which is destroyed on return while the inverse keeps
  // the field.
  negated->DisconnectPipeline();
  // The inverse looks up -v at world points, so its grid must have the same axes as that of v.
  negated->SetDirection(this->GetParametersAsVectorField()->GetDirection());
  inverse->SetParametersAsVectorField(negated);
  return true;
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::RunExponential(NumericalScheme scheme, bool logJacobian) const
  -> typename ExponentialType::Pointer
{
  if (this->FieldHasNoPixels())
  {
    return nullptr;
  }
  auto exponential = ExponentialType::New();
  exponential->SetInput(this->GetParametersAsVectorField());
  // Scheme and log-Jacobian choice must be set before the update, which does the computation.
  exponential->SetIterativeScheme(scheme);
  exponential->SetLogJacobianDeterminantComputation(logJacobian);
  exponential->UpdateLargestPossibleRegion();
  return exponential;
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetDisplacementFieldAsVectorField(NumericalScheme scheme) const
  -> VectorFieldPointer
{
  auto exponential = this->RunExponential(scheme, false);
  if (exponential.IsNull())
  {
    auto empty = VectorFieldType::New();
    // Copies the grid description but not the buffered region, from which Allocate takes its size,
    // so the result has no pixels.
    empty->CopyInformation(this->GetParametersAsVectorField());
    empty->Allocate(true);
    return empty;
  }
  VectorFieldPointer displacement = exponential->GetOutput();
  displacement->DisconnectPipeline();
  return displacement;
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetLogSpatialJacobianDeterminant(NumericalScheme scheme) const
  -> ScalarImagePointer
{
  // Passing true asks the filter for the map, which is then read from it in place of the
  // displacement output.
  auto exponential = this->RunExponential(scheme, true);
  if (exponential.IsNull())
  {
    auto empty = ScalarImageType::New();
    empty->CopyInformation(this->GetParametersAsVectorField());
    empty->Allocate(true);
    return empty;
  }
  return exponential->GetLogJacobianDeterminant();
}

// Like the three getters below, throws when no field is set. After SetIdentity they describe the
// new empty image, with zero origin, unit spacing and identity direction.
template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetOrigin() const -> OriginType
{
  return this->GetCheckedField()->GetOrigin();
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetSpacing() const -> SpacingType
{
  return this->GetCheckedField()->GetSpacing();
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetDirection() const -> DirectionType
{
  return this->GetCheckedField()->GetDirection();
}

template<typename TScalar, unsigned int NDimensions>
auto
StationaryVelocityFieldTransform<TScalar, NDimensions>::GetLargestPossibleRegion() const -> RegionType
{
  return this->GetCheckedField()->GetLargestPossibleRegion();
}

} // namespace itk

#endif
