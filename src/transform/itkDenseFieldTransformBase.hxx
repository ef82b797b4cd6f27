/*
 * Keeps a dense vector field together with an interpolator on it, and answers by an exception the
 * parameter calls that such a transform cannot serve. SetParametersAsVectorField changes both
 * members, whereas SetIdentity swaps just the field, so a subclass has to test FieldHasNoPixels
 * before it interpolates. Vectors are mapped through the subclass's TransformPoint. The header
 * declares the three-dimensional double version extern, so another scalar type or dimension needs
 * these definitions included where it is instantiated.
 */
#ifndef itkDenseFieldTransformBase_hxx
#define itkDenseFieldTransformBase_hxx

#include "transform/itkDenseFieldTransformBase.h"

namespace itk
{
// The field stays null until one is set; the interpolator exists from construction and merely
// receives new input images.
template<typename TScalar, unsigned int NDimensions>
DenseFieldTransformBase<TScalar, NDimensions>::DenseFieldTransformBase()
  : Superclass(NDimensions)
  , m_Interpolator(InterpolatorType::New())
{
}

template<typename TScalar, unsigned int NDimensions>
auto
DenseFieldTransformBase<TScalar, NDimensions>::GetParameters() const -> const ParametersType &
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

template<typename TScalar, unsigned int NDimensions>
void
DenseFieldTransformBase<TScalar, NDimensions>::SetParameters(const ParametersType &)
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

template<typename TScalar, unsigned int NDimensions>
void
DenseFieldTransformBase<TScalar, NDimensions>::SetParametersByValue(const ParametersType &)
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

template<typename TScalar, unsigned int NDimensions>
void
DenseFieldTransformBase<TScalar, NDimensions>::SetFixedParameters(const FixedParametersType &)
{
  itkExceptionMacro(<< "This type of transform does not handle any parameters.");
}

// The result includes the displacement found at that point, so a zero vector need not stay zero:
// under a constant shift of (1, 0, 0) it becomes (1, 0, 0).
template<typename TScalar, unsigned int NDimensions>
auto
DenseFieldTransformBase<TScalar, NDimensions>::TransformVector(const InputVectorType & vector) const -> OutputVectorType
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
DenseFieldTransformBase<TScalar, NDimensions>::TransformVector(const InputVnlVectorType & vector) const
  -> OutputVnlVectorType
{
  return this->TransformVector(InputVectorType(vector.data_block())).GetVnlVector();
}

template<typename TScalar, unsigned int NDimensions>
auto
DenseFieldTransformBase<TScalar, NDimensions>::TransformCovariantVector(const InputCovariantVectorType &) const
  -> OutputCovariantVectorType
{
  itkExceptionMacro(<< "Cannot transform covariant vector!");
}

// Does not throw, unlike GetJacobian, and leaves the caller's matrix with the size and values it
// had.
template<typename TScalar, unsigned int NDimensions>
void
DenseFieldTransformBase<TScalar, NDimensions>::ComputeJacobianWithRespectToParameters(const InputPointType &,
                                                                                      JacobianType &) const
{
}

template<typename TScalar, unsigned int NDimensions>
void
DenseFieldTransformBase<TScalar, NDimensions>::SetIdentity()
{
  // A new image has an empty region, so Allocate makes a buffer without pixels. The field still
  // counts as set, and GetCheckedField accepts it.
  auto identity = VectorFieldType::New();
  identity->Allocate(true);
  m_Field = identity;
}

template<typename TScalar, unsigned int NDimensions>
auto
DenseFieldTransformBase<TScalar, NDimensions>::GetParametersAsVectorField() const -> const VectorFieldType *
{
  return m_Field;
}

template<typename TScalar, unsigned int NDimensions>
void
DenseFieldTransformBase<TScalar, NDimensions>::SetParametersAsVectorField(const VectorFieldType * field)
{
  // Both must refer to the same image: subclasses take the grid from m_Field and the interpolated
  // values from the interpolator.
  m_Field = field;
  m_Interpolator->SetInputImage(field);
  this->Modified();
}

template<typename TScalar, unsigned int NDimensions>
auto
DenseFieldTransformBase<TScalar, NDimensions>::GetJacobian(const InputPointType &) const -> const JacobianType &
{
  itkExceptionMacro(<< "This type of transform does not handle Jacobian!");
}

template<typename TScalar, unsigned int NDimensions>
auto
DenseFieldTransformBase<TScalar, NDimensions>::GetCheckedField(const char * message) const -> const VectorFieldType *
{
  if (m_Field.IsNull())
  {
    itkExceptionMacro(<< message);
  }
  return m_Field;
}

// An unset field gives false, not true, so callers that must tell the two apart call
// GetCheckedField first.
template<typename TScalar, unsigned int NDimensions>
bool
DenseFieldTransformBase<TScalar, NDimensions>::FieldHasNoPixels() const
{
  return m_Field.IsNotNull() && m_Field->GetBufferedRegion().GetNumberOfPixels() == 0;
}
} // namespace itk

#endif
