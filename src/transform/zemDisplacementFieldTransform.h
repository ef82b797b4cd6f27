#ifndef zemDisplacementFieldTransform_h
#define zemDisplacementFieldTransform_h

#include "transform/itkDenseFieldTransformBase.h"
#include "itkMatrix.h"

namespace zem
{
/** \class DisplacementFieldTransform
 * \brief Dense transform p -> p + u(p) given by a displacement field u in world units.
 *
 * The displacement is interpolated linearly inside the field and taken from the nearest
 * pixel outside it, so the border displacement extends to the whole space. The inverse is
 * computed by fixed-point iteration on the field's grid. TransformPoint and the spatial
 * Jacobian only read, so one transform can serve several threads of a resampling filter.
 *
 * \sa itk::FixedPointInverseDisplacementFieldImageFilter, itk::StationaryVelocityFieldTransform
 */
template<typename TScalar, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT DisplacementFieldTransform : public itk::DenseFieldTransformBase<TScalar, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DisplacementFieldTransform);

  using Self         = DisplacementFieldTransform;
  using Superclass   = itk::DenseFieldTransformBase<TScalar, NDimensions>;
  using Pointer      = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(DisplacementFieldTransform, DenseFieldTransformBase);

  using typename Superclass::InputPointType;
  using typename Superclass::InverseTransformBasePointer;
  using typename Superclass::OutputPointType;
  using typename Superclass::VectorFieldType;
  using SpacingType         = typename VectorFieldType::SpacingType;
  using SpatialJacobianType = itk::Matrix<double, NDimensions, NDimensions>;

  /** p + u(p). A field without pixels (after SetIdentity) leaves the point unchanged. */
  OutputPointType
  TransformPoint(const InputPointType & point) const override;

  /** A new transform holding the fixed-point inverse of the field. */
  InverseTransformBasePointer
  GetInverseTransform() const override;

  /** Also keeps the inverse spacing of the field for the spatial Jacobian. */
  void
  SetParametersAsVectorField(const VectorFieldType * field) override;

  /** Fills \a inverse with the fixed-point inverse of the field (20 iterations) on the field's
   * grid. Returns false when \a inverse is null. */
  virtual bool
  GetInverse(DisplacementFieldTransform * inverse) const;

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
  DisplacementFieldTransform()           = default;
  ~DisplacementFieldTransform() override = default;

private:
  itk::Vector<double, NDimensions> m_InverseSpacing{ 0.0 };
};
} // namespace zem

#include "field/zemSharedTypes.h"

extern template class zem::DisplacementFieldTransform<double, 3>;

#endif
