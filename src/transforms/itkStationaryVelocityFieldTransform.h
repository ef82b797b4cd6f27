#ifndef itkStationaryVelocityFieldTransform_h
#define itkStationaryVelocityFieldTransform_h

#include "itkImage.h"
#include "itkStationaryVelocityFieldExponential.h"
#include "itkTransform.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"

namespace itk
{
/** \class StationaryVelocityFieldTransform
 * \brief Transform exp(v) carried by a stationary velocity field v in world units.
 *
 * The field is shared with the caller, not copied. The displacement field of exp(v) and its
 * log-Jacobian map are computed on the field's grid by StationaryVelocityFieldExponential;
 * the inverse is exp(-v). TransformPoint integrates the point along v in 2^N forward Euler
 * steps, N growing with log2 of the largest displacement in voxels; it is meant for occasional
 * points, images are resampled through the displacement field. The transform has no
 * parameters: the parameter interface is refused.
 *
 * \sa StationaryVelocityFieldExponential, zem::DisplacementFieldTransform
 */
template<typename TScalar, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT StationaryVelocityFieldTransform : public Transform<TScalar, NDimensions, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(StationaryVelocityFieldTransform);

  using Self         = StationaryVelocityFieldTransform;
  using Superclass   = Transform<TScalar, NDimensions, NDimensions>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(StationaryVelocityFieldTransform, Transform);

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
  using ScalarImageType         = Image<TScalar, NDimensions>;
  using ScalarImagePointer      = typename ScalarImageType::Pointer;
  using OriginType              = typename VectorFieldType::PointType;
  using SpacingType             = typename VectorFieldType::SpacingType;
  using DirectionType           = typename VectorFieldType::DirectionType;
  using RegionType              = typename VectorFieldType::RegionType;
  using InterpolatorType = VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<VectorFieldType, double>;
  using ExponentialType  = StationaryVelocityFieldExponential<VectorFieldType, VectorFieldType>;

  /** Refused: the transform has no parameters. */
  const ParametersType &
  GetParameters() const override;
  void
  SetParameters(const ParametersType &) override;
  void
  SetParametersByValue(const ParametersType &) override;
  void
  SetFixedParameters(const FixedParametersType &) override;

  /** exp(v)(p), by forward Euler steps along v. A field without pixels (after SetIdentity)
   * leaves the point unchanged. Only reads, so several threads may call it. */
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

  /** A new transform holding -v. */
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

  /** Shares the field with the caller. */
  virtual void
  SetParametersAsVectorField(const VectorFieldType * field);

  /** Fills \a inverse with -v, on the same grid. Returns false when \a inverse is null. */
  virtual bool
  GetInverse(StationaryVelocityFieldTransform * inverse) const;

  /** Displacement field of exp(v) on the field's grid; an empty field after SetIdentity. */
  virtual VectorFieldPointer
  GetDisplacementFieldAsVectorField(NumericalScheme scheme) const;

  /** Log-Jacobian map of exp(v) on the field's grid; an empty image after SetIdentity. */
  virtual ScalarImagePointer
  GetLogSpatialJacobianDeterminant(NumericalScheme scheme) const;

  /** Grid of the field. */
  virtual OriginType
  GetOrigin() const;
  virtual SpacingType
  GetSpacing() const;
  virtual DirectionType
  GetDirection() const;
  virtual RegionType
  GetLargestPossibleRegion() const;

  /** Refused: there is no Jacobian with respect to parameters. */
  virtual const JacobianType &
  GetJacobian(const InputPointType &) const;

protected:
  StationaryVelocityFieldTransform();
  ~StationaryVelocityFieldTransform() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** The field, or an exception when none is set. */
  const VectorFieldType *
  GetCheckedField() const;

  /** The exponential filter run on the field, or null when the field has no pixels. */
  typename ExponentialType::Pointer
  RunExponential(NumericalScheme scheme, bool logJacobian) const;

  VectorFieldConstPointer            m_VelocityField;
  typename InterpolatorType::Pointer m_Interpolator;
};
} // namespace itk

#include "zemSharedTypes.h"

extern template class itk::StationaryVelocityFieldTransform<double, 3>;

#endif
