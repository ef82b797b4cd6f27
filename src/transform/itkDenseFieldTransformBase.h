#ifndef itkDenseFieldTransformBase_h
#define itkDenseFieldTransformBase_h

#include "itkImage.h"
#include "itkTransform.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"

namespace itk
{
/** \class DenseFieldTransformBase
 * \brief Common part of the transforms carried by a dense vector field in world units.
 *
 * Holds the field, shared with the caller (not copied), and an interpolator on it that is
 * linear inside the field and takes the nearest pixel outside. Such a transform has no
 * parameters: the parameter interface, covariant vectors and the Jacobian with respect to
 * parameters are refused. Vectors are mapped as if they were points. SetIdentity gives the
 * transform an empty field (no pixels), which the subclasses treat as the identity.
 *
 * \sa zem::DisplacementFieldTransform, StationaryVelocityFieldTransform
 */
template<typename TScalar, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT DenseFieldTransformBase : public Transform<TScalar, NDimensions, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DenseFieldTransformBase);

  using Self         = DenseFieldTransformBase;
  using Superclass   = Transform<TScalar, NDimensions, NDimensions>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkTypeMacro(DenseFieldTransformBase, Transform);

  static constexpr unsigned int SpaceDimension = NDimensions;

  using ScalarType                  = typename Superclass::ScalarType;
  using ParametersType              = typename Superclass::ParametersType;
  using FixedParametersType         = typename Superclass::FixedParametersType;
  using JacobianType                = typename Superclass::JacobianType;
  using InputPointType              = typename Superclass::InputPointType;
  using OutputPointType             = typename Superclass::OutputPointType;
  using InputVectorType             = typename Superclass::InputVectorType;
  using OutputVectorType            = typename Superclass::OutputVectorType;
  using InputVnlVectorType          = typename Superclass::InputVnlVectorType;
  using OutputVnlVectorType         = typename Superclass::OutputVnlVectorType;
  using InputCovariantVectorType    = typename Superclass::InputCovariantVectorType;
  using OutputCovariantVectorType   = typename Superclass::OutputCovariantVectorType;
  using InverseTransformBasePointer = typename Superclass::InverseTransformBasePointer;

  using VectorFieldType         = Image<Vector<TScalar, NDimensions>, NDimensions>;
  using VectorFieldPointer      = typename VectorFieldType::Pointer;
  using VectorFieldConstPointer = typename VectorFieldType::ConstPointer;
  using InterpolatorType = VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<VectorFieldType, double>;

  /** Refused: the transform has no parameters. */
  const ParametersType &
  GetParameters() const override;
  void
  SetParameters(const ParametersType &) override;
  void
  SetParametersByValue(const ParametersType &) override;
  void
  SetFixedParameters(const FixedParametersType &) override;

  /** The vector is mapped as if it were a point. */
  using Superclass::TransformVector;
  OutputVectorType
  TransformVector(const InputVectorType & vector) const override;
  OutputVnlVectorType
  TransformVector(const InputVnlVectorType & vector) const override;

  /** Refused. */
  using Superclass::TransformCovariantVector;
  OutputCovariantVectorType
  TransformCovariantVector(const InputCovariantVectorType &) const override;

  /** Nothing to compute: the transform has no parameters. */
  void
  ComputeJacobianWithRespectToParameters(const InputPointType &, JacobianType &) const override;

  /** Replaces the field by an empty one (no pixels): the identity. The interpolator and the
   * modification time are left alone. */
  virtual void
  SetIdentity();

  virtual const VectorFieldType *
  GetParametersAsVectorField() const;

  /** Shares the field with the caller and points the interpolator at it. */
  virtual void
  SetParametersAsVectorField(const VectorFieldType * field);

  /** Refused: there is no Jacobian with respect to parameters. */
  virtual const JacobianType &
  GetJacobian(const InputPointType &) const;

protected:
  DenseFieldTransformBase();
  ~DenseFieldTransformBase() override = default;

  /** The field, or an exception with \a message when none is set. */
  const VectorFieldType *
  GetCheckedField(const char * message = "No field has been set.") const;

  /** True when the field holds no pixel (after SetIdentity). */
  bool
  FieldHasNoPixels() const;

  const InterpolatorType *
  GetInterpolator() const
  {
    return m_Interpolator;
  }

private:
  VectorFieldConstPointer            m_Field;
  typename InterpolatorType::Pointer m_Interpolator;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::DenseFieldTransformBase<double, 3>;

#endif
