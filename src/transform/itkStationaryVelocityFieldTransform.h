#ifndef itkStationaryVelocityFieldTransform_h
#define itkStationaryVelocityFieldTransform_h

#include "transform/itkDenseFieldTransformBase.h"
#include "field/itkStationaryVelocityFieldExponential.h"

namespace itk
{
/** \class StationaryVelocityFieldTransform
 * \brief Transform exp(v) carried by a stationary velocity field v in world units.
 *
 * The displacement field of exp(v) and its log-Jacobian map are computed on the field's grid
 * by StationaryVelocityFieldExponential; the inverse is exp(-v). TransformPoint integrates the
 * point along v in 2^N forward Euler steps, N growing with log2 of the largest velocity in
 * voxels; it is meant for occasional points, images are resampled through the displacement
 * field.
 *
 * \sa StationaryVelocityFieldExponential, zem::DisplacementFieldTransform
 */
template<typename TScalar, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT StationaryVelocityFieldTransform : public DenseFieldTransformBase<TScalar, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(StationaryVelocityFieldTransform);

  using Self         = StationaryVelocityFieldTransform;
  using Superclass   = DenseFieldTransformBase<TScalar, NDimensions>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(StationaryVelocityFieldTransform, DenseFieldTransformBase);

  using typename Superclass::InputPointType;
  using typename Superclass::InverseTransformBasePointer;
  using typename Superclass::OutputPointType;
  using typename Superclass::VectorFieldPointer;
  using typename Superclass::VectorFieldType;
  using ScalarImageType    = Image<TScalar, NDimensions>;
  using ScalarImagePointer = typename ScalarImageType::Pointer;
  using OriginType         = typename VectorFieldType::PointType;
  using SpacingType        = typename VectorFieldType::SpacingType;
  using DirectionType      = typename VectorFieldType::DirectionType;
  using RegionType         = typename VectorFieldType::RegionType;
  using ExponentialType    = StationaryVelocityFieldExponential<VectorFieldType, VectorFieldType>;

  /** exp(v)(p), by forward Euler steps along v. A field without pixels (after SetIdentity)
   * leaves the point unchanged. Only reads, so several threads may call it. */
  OutputPointType
  TransformPoint(const InputPointType & point) const override;

  /** A new transform holding -v. */
  InverseTransformBasePointer
  GetInverseTransform() const override;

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

protected:
  StationaryVelocityFieldTransform()           = default;
  ~StationaryVelocityFieldTransform() override = default;

private:
  /** The exponential filter run on the field, or null when the field has no pixels. */
  typename ExponentialType::Pointer
  RunExponential(NumericalScheme scheme, bool logJacobian) const;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::StationaryVelocityFieldTransform<double, 3>;

#endif
