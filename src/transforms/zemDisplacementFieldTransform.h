#ifndef zemDisplacementFieldTransform_h
#define zemDisplacementFieldTransform_h

#include "itkImage.h"
#include "itkMatrix.h"
#include "itkTransform.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"

namespace zem
{
/** \class DisplacementFieldTransform
 * \brief Dense transform p -> p + u(p) given by a displacement field u in world units.
 *
 * The displacement is interpolated linearly inside the field and taken from the nearest
 * pixel outside it, so the border displacement extends to the whole space. The field is
 * shared with the caller, not copied. The transform has no parameters: the parameter
 * interface is refused. The inverse is computed by fixed-point iteration on the field's grid.
 * TransformPoint and the spatial Jacobian only read, so one transform can serve several
 * threads of a resampling filter.
 *
 * \sa itk::FixedPointInverseDisplacementFieldImageFilter, itk::StationaryVelocityFieldTransform
 */
template<typename TScalar, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT DisplacementFieldTransform : public itk::Transform<TScalar, NDimensions, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DisplacementFieldTransform);

  using Self         = DisplacementFieldTransform;
  using Superclass   = itk::Transform<TScalar, NDimensions, NDimensions>;
  using Pointer      = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(DisplacementFieldTransform, Transform);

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

  using VectorFieldType         = itk::Image<itk::Vector<TScalar, NDimensions>, NDimensions>;
  using VectorFieldConstPointer = typename VectorFieldType::ConstPointer;
  using SpacingType             = typename VectorFieldType::SpacingType;
  using InterpolatorType = itk::VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<VectorFieldType, double>;
  using SpatialJacobianType = itk::Matrix<double, NDimensions, NDimensions>;

  /** Refused: the transform has no parameters. */
  const ParametersType &
  GetParameters() const override;
  void
  SetParameters(const ParametersType &) override;
  void
  SetParametersByValue(const ParametersType &) override;
  void
  SetFixedParameters(const FixedParametersType &) override;

  /** p + u(p). A field without pixels (after SetIdentity) leaves the point unchanged. */
  OutputPointType
  TransformPoint(const InputPointType & point) const override;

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

  /** A new transform holding the fixed-point inverse of the field. */
  InverseTransformBasePointer
  GetInverseTransform() const override;

  /** Nothing to compute: the transform has no parameters. */
  void
  ComputeJacobianWithRespectToParameters(const InputPointType &, JacobianType &) const override;

  /** Replaces the field by an empty one (no pixels): the identity. */
  virtual void
  SetIdentity();

  virtual const VectorFieldType *
  GetParametersAsVectorField() const;

  /** Shares the field with the caller and points the interpolator at it. */
  virtual void
  SetParametersAsVectorField(const VectorFieldType * field);

  /** Fills \a inverse with the fixed-point inverse of the field (20 iterations) on the field's
   * grid. Returns false when \a inverse is null. */
  virtual bool
  GetInverse(DisplacementFieldTransform * inverse) const;

  /** Refused: there is no Jacobian with respect to parameters. */
  virtual const JacobianType &
  GetJacobian(const InputPointType &) const;

  /** Jacobian of p -> p + u(p), entry (i, j) = d(p + u)_i / dp_j, by central differences of
   * one spacing along each world axis. */
  virtual SpatialJacobianType
  GetSpatialJacobian(const InputPointType & point) const;

  virtual double
  GetSpatialJacobianDeterminant(const InputPointType & point) const;

  /** The field's spacing. */
  SpacingType
  GetSpacing() const;

protected:
  DisplacementFieldTransform();
  ~DisplacementFieldTransform() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  /** True when the field holds no pixel, so that the transform is the identity. */
  bool
  HasNoPixels() const;

  VectorFieldConstPointer            m_DisplacementField;
  typename InterpolatorType::Pointer m_Interpolator;
  itk::Vector<double, NDimensions>   m_InverseSpacing;
};
} // namespace zem

#include "zemSharedTypes.h"

extern template class zem::DisplacementFieldTransform<double, 3>;

#endif
