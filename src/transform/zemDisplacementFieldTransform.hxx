/*
 * Maps points by adding an interpolated displacement, and derives the inverse and the local
 * Jacobian from the same field. SetParametersAsVectorField hands the field to the base class and
 * caches the reciprocal spacing, which GetSpatialJacobian later uses to scale its differences.
 * GetInverse solves on the field's grid and stores the result through that same setter, while
 * GetInverseTransform wraps it in a new object.
 */
#ifndef zemDisplacementFieldTransform_hxx
#define zemDisplacementFieldTransform_hxx

#include "transform/zemDisplacementFieldTransform.h"

#include "field/itkFixedPointInverseDisplacementFieldImageFilter.h"

#include "vnl/vnl_det.h"

namespace zem
{
template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::TransformPoint(const InputPointType & point) const -> OutputPointType
{
  // Called only for its check; the returned field is not used here.
  this->GetCheckedField();
  if (this->FieldHasNoPixels())
  {
    return point;
  }
  const auto      displacement = this->GetInterpolator()->Evaluate(point);
  OutputPointType result;
  for (unsigned int d = 0; d < NDimensions; ++d)
  {
    result[d] = point[d] + displacement[d];
  }
  return result;
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetInverseTransform() const -> InverseTransformBasePointer
{
  Pointer inverse = Self::New();
  // The returned smart pointer takes its reference before the local one is released, so the new
  // transform survives the return.
  return this->GetInverse(inverse) ? inverse.GetPointer() : nullptr;
}

template<typename TScalar, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalar, NDimensions>::SetParametersAsVectorField(const VectorFieldType * field)
{
  // The base class call comes first because GetSpacing reads the field back from this object.
  Superclass::SetParametersAsVectorField(field);
  const SpacingType spacing = this->GetSpacing();
  for (unsigned int d = 0; d < NDimensions; ++d)
  {
    m_InverseSpacing[d] = 1.0 / spacing[d];
  }
}

template<typename TScalar, unsigned int NDimensions>
bool
DisplacementFieldTransform<TScalar, NDimensions>::GetInverse(DisplacementFieldTransform * inverse) const
{
  if (inverse == nullptr)
  {
    return false;
  }
  const VectorFieldType * field = this->GetCheckedField();
  using InverterType            = itk::FixedPointInverseDisplacementFieldImageFilter<VectorFieldType, VectorFieldType>;
  auto inverter                 = InverterType::New();
  inverter->SetInput(field);
  // The output grid starts at index 0: its origin is the point of the field's first index,
  // so that both grids sample the same points.
  const auto &                        region = field->GetLargestPossibleRegion();
  typename VectorFieldType::PointType origin;
  // With identity direction, origin 0 and spacing 2, a region starting at index 5 gives origin 10.
  field->TransformIndexToPhysicalPoint(region.GetIndex(), origin);
  inverter->SetOutputOrigin(origin);
  inverter->SetSize(region.GetSize());
  inverter->SetOutputSpacing(field->GetSpacing());
  inverter->SetNumberOfIterations(20);
  inverter->UpdateLargestPossibleRegion();

  typename VectorFieldType::Pointer inverseField = inverter->GetOutput();
  // Detaches the result from the inverter, which is destroyed when this method returns.
  inverseField->DisconnectPipeline();
  inverseField->SetDirection(field->GetDirection());
  // Going through the setter also fills the target's reciprocal spacing.
  inverse->SetParametersAsVectorField(inverseField);
  return true;
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetSpatialJacobian(const InputPointType & point) const
  -> SpatialJacobianType
{
  const VectorFieldType * field = this->GetCheckedField("No field has been set, cannot compute Jacobian !");
  SpatialJacobianType     jacobian;
  jacobian.SetIdentity();
  if (this->FieldHasNoPixels())
  {
    return jacobian;
  }
  const SpacingType & spacing = field->GetSpacing();
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    InputPointType before = point;
    InputPointType after  = point;
    before[j] -= spacing[j];
    after[j] += spacing[j];
    const auto difference = this->GetInterpolator()->Evaluate(after) - this->GetInterpolator()->Evaluate(before);
    for (unsigned int i = 0; i < NDimensions; ++i)
    {
      // Adds to the identity already stored. With spacing 2, samples 4 units apart that differ by
      // 0.4 give 0.5 * 0.5 * 0.4 = 0.1, so a diagonal entry becomes 1.1.
      jacobian[i][j] += 0.5 * m_InverseSpacing[j] * difference[i];
    }
  }
  return jacobian;
}

template<typename TScalar, unsigned int NDimensions>
double
DisplacementFieldTransform<TScalar, NDimensions>::GetSpatialJacobianDeterminant(const InputPointType & point) const
{
  // A field without pixels yields the identity, hence a determinant of 1.
  return vnl_det(this->GetSpatialJacobian(point).GetVnlMatrix());
}

template<typename TScalar, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalar, NDimensions>::GetSpacing() const -> SpacingType
{
  return this->GetCheckedField()->GetSpacing();
}
} // namespace zem

#endif
