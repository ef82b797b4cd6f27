/*
 * Maps points by adding a displacement read from a dense vector field, and derives the inverse and
 * the spatial Jacobian from that same field. Setting a field keeps a shared pointer to it, points
 * the interpolator at it and stores the reciprocal spacing, so that step or SetIdentity must come
 * before a point is mapped. Point mapping and the Jacobian both reject a missing field, then treat
 * a field without pixels as the identity, and only then use the interpolator. Vector mapping goes
 * through point mapping, and the determinant goes through the Jacobian. The inverse is a second
 * transform of the same class, filled through its own field setter.
 */
#ifndef zemDisplacementFieldTransform_hxx
#define zemDisplacementFieldTransform_hxx

#include "zemDisplacementFieldTransform.h"

#include "itkFixedPointInverseDisplacementFieldImageFilter.h"

#include "vnl/vnl_det.h"

namespace zem
{
template<typename TScalar, unsigned int NDimensions>
DisplacementFieldTransform<TScalar, NDimensions>::DisplacementFieldTransform()
  : Superclass(NDimensions)
  , m_Interpolator(InterpolatorType::New())
{
  // Holds zeros only until SetParametersAsVectorField stores the real reciprocals. The field
  // pointer starts null, so TransformPoint and GetSpatialJacobian throw before they could use
  // these values.
  m_InverseSpacing.Fill(0.0);
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetParameters() const -> const ParametersType &
{
  // The macro throws, so no return statement follows and no reference is ever handed out.
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::SetParameters(const ParametersType &)
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::SetParametersByValue(const ParametersType &)
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::SetFixedParameters(const FixedParametersType &)
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

// Dereferences the field pointer without a test, so callers must rule out a null field first, as
// TransformPoint and GetSpatialJacobian do.
template<typename TScalar, unsigned int NDimensions>
bool
DisplacementFieldTransform<TScalar, NDimensions>::HasNoPixels() const
{
  return m_DisplacementField->GetBufferedRegion().GetNumberOfPixels() == 0;
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::TransformPoint(const InputPointType & point) const -> OutputPointType
{
  if (m_DisplacementField.IsNull())
  {
    itkExceptionMacro(<< "No field has been set.");
  }
  if (this->HasNoPixels())
  {
    return point;
  }
  // No inside test is needed, because the interpolator takes the nearest pixel's displacement for
  // points outside the field.
  const auto      displacement = m_Interpolator->Evaluate(point);
  OutputPointType result;
  for (unsigned int d = 0; d < NDimensions; ++d)
  {
    result[d] = point[d] + displacement[d];
  }
  return result;
}

// The displacement is looked up at the position whose coordinates are the vector's, so the result
// is v + u(v). With v = (2, 0, 0) and u = (1, 0, 0) there, it is (3, 0, 0); a zero vector gives u
// at the world origin, not necessarily zero.
template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::TransformVector(const InputVectorType & vector) const
  -> OutputVectorType
{
  InputPointType point;
  for (unsigned int d = 0; d < NDimensions; ++d)
  {
    point[d] = vector[d];
  }
  return this->TransformPoint(point).GetVectorFromOrigin();
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::TransformVector(const InputVnlVectorType & vector) const
  -> OutputVnlVectorType
{
  // Wrapping the data in an InputVectorType selects the other overload, so this does not call
  // itself.
  return this->TransformVector(InputVectorType(vector.data_block())).GetVnlVector();
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::TransformCovariantVector(const InputCovariantVectorType &) const
  -> OutputCovariantVectorType
{
  itkExceptionMacro(<< "Cannot transform covariant vector!");
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetInverseTransform() const -> InverseTransformBasePointer
{
  // The new transform has no field until GetInverse fills it. If this transform has none either,
  // the caller gets the exception thrown there, not a null pointer.
  Pointer inverse = Self::New();
  if (this->GetInverse(inverse))
  {
    return inverse.GetPointer();
  }
  return nullptr;
}

// The matrix passed in is neither resized nor cleared, so its contents after the call are whatever
// the caller put there.
template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::ComputeJacobianWithRespectToParameters(const InputPointType &,
                                                                                         JacobianType &) const
{
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::SetIdentity()
{
  // A new image has a region of size zero, which is what HasNoPixels detects. The interpolator is
  // not repointed here; the early returns in TransformPoint and GetSpatialJacobian keep it from
  // being consulted.
  auto identity = VectorFieldType::New();
  identity->Allocate(true);
  m_DisplacementField = identity;
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetParametersAsVectorField() const -> const VectorFieldType *
{
  return m_DisplacementField;
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::SetParametersAsVectorField(const VectorFieldType * field)
{
  m_DisplacementField = field;
  m_Interpolator->SetInputImage(field);
  const SpacingType spacing = this->GetSpacing();
  for (unsigned int d = 0; d < NDimensions; ++d)
  {
    // Computed once per call, so a caller that changes the spacing of the shared field must set
    // the field again, or GetSpatialJacobian scales by the old value.
    m_InverseSpacing[d] = 1.0 / spacing[d];
  }
  this->Modified();
}

template<typename TScalar, unsigned int NDimensions>
bool
DisplacementFieldTransform<TScalar, NDimensions>::GetInverse(DisplacementFieldTransform * inverse) const
{
  // Tested before the field, so a null target yields false even when no field has been set.
  if (inverse == nullptr)
  {
    return false;
  }
  if (m_DisplacementField.IsNull())
  {
    itkExceptionMacro(<< "No field has been set.");
  }
  using InverterType = itk::FixedPointInverseDisplacementFieldImageFilter<VectorFieldType, VectorFieldType>;
  auto inverter      = InverterType::New();
  inverter->SetInput(m_DisplacementField);
  // The output grid starts at index 0: its origin is the point of the field's first index,
  // so both grids sample the same points.
  const auto &                        region = m_DisplacementField->GetLargestPossibleRegion();
  typename VectorFieldType::PointType origin;
  // For a first index of (10, 0, 0), spacing 2, origin 0 and identity direction, this gives (20,
  // 0, 0). Using the field's own origin would shift the inverse by those 20 units.
  m_DisplacementField->TransformIndexToPhysicalPoint(region.GetIndex(), origin);
  inverter->SetOutputOrigin(origin);
  inverter->SetSize(region.GetSize());
  inverter->SetOutputSpacing(m_DisplacementField->GetSpacing());
  inverter->SetNumberOfIterations(20);
  inverter->UpdateLargestPossibleRegion();

  typename VectorFieldType::Pointer field = inverter->GetOutput();
  // Detaches the image from the local filter, so it stands alone as the inverse's field.
  field->DisconnectPipeline();
  field->SetDirection(m_DisplacementField->GetDirection());
  inverse->SetParametersAsVectorField(field);
  return true;
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetJacobian(const InputPointType &) const -> const JacobianType &
{
  itkExceptionMacro(<< "This type of transform does not handle Jacobian!");
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetSpatialJacobian(const InputPointType & point) const
  -> SpatialJacobianType
{
  if (m_DisplacementField.IsNull())
  {
    itkExceptionMacro(<< "No field has been set, cannot compute Jacobian !");
  }
  SpatialJacobianType jacobian;
  // Starting from the identity accounts for the p term of p + u(p); the loop adds only the
  // derivatives of u.
  jacobian.SetIdentity();
  if (this->HasNoPixels())
  {
    return jacobian;
  }
  const SpacingType & spacing = m_DisplacementField->GetSpacing();
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    InputPointType before = point;
    InputPointType after  = point;
    before[j] -= spacing[j];
    after[j] += spacing[j];
    const auto difference = m_Interpolator->Evaluate(after) - m_Interpolator->Evaluate(before);
    for (unsigned int i = 0; i < NDimensions; ++i)
    {
      // The two samples lie two spacings apart, hence the factor 0.5 times the reciprocal spacing.
      // With spacing 2 and a difference of 0.4, the term is 0.5 * 0.5 * 0.4 = 0.1, so a diagonal
      // entry becomes 1.1.
      jacobian[i][j] += 0.5 * m_InverseSpacing[j] * difference[i];
    }
  }
  return jacobian;
}

template<typename TScalar, unsigned int NDimensions>
double
DisplacementFieldTransform<TScalar, NDimensions>::GetSpatialJacobianDeterminant(const InputPointType & point) const
{
  // Gives the local volume ratio of the mapping: 1 for a field without pixels, and 1.1 when the
  // Jacobian is diagonal with entries 1.1, 1 and 1. A missing field throws from
  // GetSpatialJacobian.
  return vnl_det(this->GetSpatialJacobian(point).GetVnlMatrix());
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetSpacing() const -> SpacingType
{
  if (m_DisplacementField.IsNull())
  {
    itkExceptionMacro(<< "No field has been set.");
  }
  return m_DisplacementField->GetSpacing();
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
}
} // namespace zem

#endif
