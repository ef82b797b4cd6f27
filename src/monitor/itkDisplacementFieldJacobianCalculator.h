#ifndef itkDisplacementFieldJacobianCalculator_h
#define itkDisplacementFieldJacobianCalculator_h

#include "itkMultiThreaderBase.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <vector>

namespace itk
{
/** \class DisplacementFieldJacobianCalculator
 * \brief Harmonic energy and Jacobian determinants of a displacement field in one
 * threaded pass, and exact order statistics of the determinants.
 *
 * The derivatives are central differences in world units with the nearest voxel taken
 * beyond the border, over the field's buffered region. The harmonic energy is that of
 * WarpHarmonicEnergyCalculator (image spacing on), its per-voxel terms added line by line
 * and the lines in order, so that the value does not depend on the threads. The
 * determinants of Id + the Jacobian are those of DisplacementFieldJacobianDeterminantFilter
 * (image spacing on), bit for bit, kept in a buffer reused from one field to the next.
 *
 * \sa WarpHarmonicEnergyCalculator, DisplacementFieldJacobianDeterminantFilter
 */
template<typename TField, typename TRealType = double>
class ITK_TEMPLATE_EXPORT DisplacementFieldJacobianCalculator : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DisplacementFieldJacobianCalculator);

  using Self         = DisplacementFieldJacobianCalculator;
  using Superclass   = Object;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(DisplacementFieldJacobianCalculator, Object);

  using FieldType  = TField;
  using RealType   = TRealType;
  using RegionType = typename FieldType::RegionType;

  static constexpr unsigned int ImageDimension = FieldType::ImageDimension;

  /** The field the next Compute() reads. */
  itkSetConstObjectMacro(Field, FieldType);

  /** Work units of the passes; 0 (the default) takes the threader's. */
  itkSetMacro(NumberOfWorkUnits, ThreadIdType);
  itkGetConstMacro(NumberOfWorkUnits, ThreadIdType);

  /** Runs the pass over the field's buffered region. */
  void
  Compute();

  itkGetConstMacro(HarmonicEnergy, double);
  itkGetConstMacro(MinimumDeterminant, RealType);
  itkGetConstMacro(MaximumDeterminant, RealType);
  /** Number of determinants less than or equal to 0. */
  itkGetConstMacro(NumberOfFoldedVoxels, SizeValueType);

  /** The determinants in the field's buffer order. */
  const std::vector<RealType> &
  GetDeterminants() const
  {
    return m_Determinants;
  }

  /** The values at the given 0-based positions of the ascending order of the
   * determinants; positions beyond the last give the largest. Exact: the same values a
   * full sort would give. */
  std::vector<RealType>
  ComputeOrderStatistics(const std::vector<SizeValueType> & positions) const;

  /** Frees the determinant buffer. */
  void
  ReleaseDeterminants();

protected:
  DisplacementFieldJacobianCalculator();
  ~DisplacementFieldJacobianCalculator() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** The determinant of a square matrix given by its rows, as vnl_det forms it. */
  static RealType
  Determinant(const RealType (&m)[ImageDimension][ImageDimension]);

  /** Runs f(region piece) on the work units. */
  template<typename TFunction>
  void
  Parallelize(const RegionType & region, TFunction && f) const;

  typename FieldType::ConstPointer m_Field;
  ThreadIdType                     m_NumberOfWorkUnits{ 0 };
  MultiThreaderBase::Pointer       m_Threader;
  double                           m_HarmonicEnergy{ 0.0 };
  RealType                         m_MinimumDeterminant{ 0 };
  RealType                         m_MaximumDeterminant{ 0 };
  SizeValueType                    m_NumberOfFoldedVoxels{ 0 };
  bool                             m_HasNaN{ false };
  std::vector<RealType>            m_Determinants;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::DisplacementFieldJacobianCalculator<VectorField, double>;

#endif
