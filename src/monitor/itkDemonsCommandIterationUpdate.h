#ifndef itkDemonsCommandIterationUpdate_h
#define itkDemonsCommandIterationUpdate_h

#include "itkCentralDifferenceImageFunction.h"
#include "itkCommand.h"
#include "monitor/itkDisplacementFieldJacobianCalculator.h"
#include "itkImage.h"
#include "itkMatrix.h"
#include "itkVector.h"

#include <fstream>

namespace itk
{
/** \class DemonsCommandIterationUpdate
 * \brief Progress monitor of a registration: one line per filter iteration, a separator
 * per finished pyramid level, and the table "metricvalues.csv".
 *
 * Attached for the iteration event to the single-resolution filter (TFilter) and to the
 * multi-resolution driver (TDriver). After each filter iteration it computes, from the
 * displacement field exp(v) of the current velocity field, the metric, the harmonic
 * energy, the extremes and order statistics of the Jacobian determinant (one threaded
 * pass, exact selection), and, when a true displacement field is known, the RMS distance
 * of the fields and of their gradients. Derivatives are in world units. The table is the
 * file SetTablePath() names, opened and emptied there, its header written even if no row
 * follows; without that call "metricvalues.csv" in the working directory is opened at the
 * first row, so that an observer that reports no iteration (the driver's) writes nothing.
 * If the table cannot be opened only the console lines are written.
 */
template<typename TFilter, typename TDriver, typename TRealType = double, unsigned int VDimension = 3>
class ITK_TEMPLATE_EXPORT DemonsCommandIterationUpdate : public Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DemonsCommandIterationUpdate);

  using Self         = DemonsCommandIterationUpdate;
  using Superclass   = Command;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  // GetNameOfClass stays Command's.

  using FilterType            = TFilter;
  using DriverType            = TDriver;
  using DisplacementFieldType = Image<Vector<TRealType, VDimension>, VDimension>;
  using ScalarImageType       = Image<TRealType, VDimension>;
  /** The library's harmonic energy and Jacobian determinants, both in one threaded pass. */
  using JacobianCalculatorType = DisplacementFieldJacobianCalculator<DisplacementFieldType, TRealType>;
  using GradientCalculatorType =
    CentralDifferenceImageFunction<DisplacementFieldType, float, Matrix<TRealType, VDimension, VDimension>>;

  void
  Execute(Object * caller, const EventObject & event) override;

  void
  Execute(const Object * caller, const EventObject & event) override;

  /** A known displacement field to compare the current one with, voxel by voxel; it must
   * cover the grid of the registration. */
  void
  SetTrueField(const DisplacementFieldType * field);

  /** Opens (and empties) the table at path now. */
  void
  SetTablePath(const std::string & path);

protected:
  DemonsCommandIterationUpdate();
  ~DemonsCommandIterationUpdate() override;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  struct JacobianStatistics
  {
    TRealType min{ 0 };
    TRealType max{ 0 };
    TRealType ratio{ 0 }; // fraction of determinants <= 0
    TRealType q002{ 0 };  // order statistics at 0.2 %, 1 %, 99 % and 99.8 %
    TRealType q01{ 0 };
    TRealType q99{ 0 };
    TRealType q998{ 0 };
  };

  void
  ReportIteration(FilterType * filter);

  /** exp(v) of the filter's current velocity field, or null. */
  const DisplacementFieldType *
  CurrentDisplacementField(FilterType * filter) const;

  /** RMS distances of the field and of its gradient to the true field. */
  void
  ComputeTrueFieldDistances(const DisplacementFieldType * field, double & fieldDistance, double & gradientDistance);

  /** From the determinants of the last Compute() of the calculator. */
  JacobianStatistics
  ComputeJacobianStatistics() const;

  /** The header once, when the table is open. */
  void
  WriteTableHeader();

  std::ofstream                                m_CsvFile;
  bool                                         m_HeaderWritten{ false };
  bool                                         m_TableOpened{ false };
  typename JacobianCalculatorType::Pointer     m_JacobianCalculator;
  typename DisplacementFieldType::ConstPointer m_TrueField;
  typename GradientCalculatorType::Pointer     m_TrueFieldGradientCalculator;
  typename GradientCalculatorType::Pointer     m_FieldGradientCalculator;
};
} // namespace itk

#include "lcc/itkLCCDeformableRegistrationFilter.h"
#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"
#include "lcc/itkMultiResolutionLCCDeformableRegistration.h"
#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"
#include "field/zemSharedTypes.h"

extern template class itk::DemonsCommandIterationUpdate<
  itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>,
  itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>,
  double,
  3>;

extern template class itk::DemonsCommandIterationUpdate<
  itk::LogDomainDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>,
  itk::MultiResolutionLogDomainDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>,
  double,
  3>;

#endif
