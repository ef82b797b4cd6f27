/*
 * Turns iteration events into console lines and table rows. Execute sorts callers by type: a
 * filter goes to ReportIteration, a driver gets a separator and has the determinant buffer
 * released. ReportIteration obtains the displacement field, optionally compares it with the true
 * field, runs the shared Jacobian calculator and then writes one row. The header and the rows both
 * look at m_TrueField to decide on the two distance columns, so the true field has to be set
 * before the first row for the columns to agree.
 */
#ifndef itkDemonsCommandIterationUpdate_hxx
#define itkDemonsCommandIterationUpdate_hxx

#include "monitor/itkDemonsCommandIterationUpdate.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <type_traits>
#include <utility>
#include <vector>

namespace itk
{
namespace DemonsCommandIterationUpdateDetail
{
// Filters that compute their own displacement field (the log-domain ones) are asked for
// it; the others have it computed by their exponentiator.
template<typename T, typename = void>
struct HasDeformationField : std::false_type
{
};

// Chosen when calling GetDeformationField() on an lvalue of T compiles; otherwise substitution
// fails silently and the primary template above answers false.
template<typename T>
struct HasDeformationField<T, std::void_t<decltype(std::declval<T &>().GetDeformationField())>> : std::true_type
{
};
} // namespace DemonsCommandIterationUpdateDetail

// Only the Jacobian calculator exists from the start. The two gradient calculators stay null until
// SetTrueField(), so code using them must run only when m_TrueField is set.
template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::DemonsCommandIterationUpdate()
{
  m_JacobianCalculator = JacobianCalculatorType::New();
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::~DemonsCommandIterationUpdate()
{
  // A run without iterations still leaves a table with its header.
  this->WriteTableHeader();
}

// May be called again to switch tables: the header flag is reset so that the new file gets its own
// header.
template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::SetTablePath(const std::string & path)
{
  m_CsvFile.close();
  // Closing a stream that was not open sets its fail bit; clearing it lets the new file start from
  // a good state.
  m_CsvFile.clear();
  m_CsvFile.open(path);
  // Set even if the open failed, so that ReportIteration does not fall back to the default file
  // name.
  m_TableOpened   = true;
  m_HeaderWritten = false;
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::SetTrueField(const DisplacementFieldType * field)
{
  m_TrueField                   = field;
  // The known field stays the same, so its calculator is bound once here. The other one receives
  // the current field at each call of ComputeTrueFieldDistances().
  m_TrueFieldGradientCalculator = GradientCalculatorType::New();
  m_TrueFieldGradientCalculator->SetInputImage(field);
  m_FieldGradientCalculator = GradientCalculatorType::New();
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::Execute(Object *            caller,
                                                                               const EventObject & event)
{
  // The cast selects the const overload, which holds the whole logic; without it this method would
  // call itself endlessly.
  this->Execute(static_cast<const Object *>(caller), event);
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::Execute(const Object *      caller,
                                                                               const EventObject & event)
{
  // CheckEvent also accepts events derived from IterationEvent; other events are ignored.
  if (!caller || !IterationEvent().CheckEvent(&event))
  {
    return;
  }
  if (const auto * filter = dynamic_cast<const FilterType *>(caller))
  {
    // The displacement field is computed by the filter's own mini-pipeline.
    this->ReportIteration(const_cast<FilterType *>(filter));
  }
  else if (const auto * driver = dynamic_cast<const DriverType *>(caller))
  {
    // The driver counts the level before raising the event.
    const unsigned int finished = driver->GetCurrentLevel() - 1;
    std::cout << "Finished Multi-resolution iteration :" << finished << std::endl;
    std::cout << "==============================" << std::endl << std::endl;
    // A field-sized buffer the next level allocates again at its own size.
    m_JacobianCalculator->ReleaseDeterminants();
  }
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
auto
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::CurrentDisplacementField(
  FilterType * filter) const -> const DisplacementFieldType *
{
  // Decided at compile time, so a filter type needs only the accessors of its own branch:
  // GetDeformationField() or GetExponentiator().
  if constexpr (DemonsCommandIterationUpdateDetail::HasDeformationField<FilterType>::value)
  {
    return filter->GetDeformationField();
  }
  else
  {
    auto * exponentiator = filter->GetExponentiator();
    if (!exponentiator)
    {
      return nullptr;
    }
    exponentiator->SetInput(filter->GetOutput());
    // Requests from the exponential the same region as the velocity field before updating, so that
    // both cover the same voxels.
    exponentiator->GetOutput()->SetRequestedRegion(filter->GetOutput()->GetRequestedRegion());
    exponentiator->Update();
    // The exponentiator keeps ownership of this image; the caller gets a plain pointer that it
    // must not keep beyond the report.
    return exponentiator->GetOutput();
  }
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::ReportIteration(FilterType * filter)
{
  // Rows are numbered from zero: with one elapsed iteration the row is 0.
  const unsigned int iteration = filter->GetElapsedIterations() - 1;
  const double       metric    = filter->GetMetric();

  const DisplacementFieldType * field = this->CurrentDisplacementField(filter);
  // Without a field the iteration leaves neither a console line nor a row. The empty case must
  // stop here because later steps divide by the line length and the voxel count.
  if (!field || field->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return;
  }

  std::cout << iteration << ": Metric " << metric << " - ";

  // Placeholders that are not printed: both outputs of these values depend on m_TrueField, and
  // then the call below has filled them.
  double fieldDistance    = -1.0;
  double gradientDistance = -1.0;
  if (m_TrueField)
  {
    this->ComputeTrueFieldDistances(field, fieldDistance, gradientDistance);
    std::cout << "d(.,true) " << fieldDistance << " - "
              << "d(.,Jac(true)) " << gradientDistance << " - ";
  }

  // The order matters: Compute() works on the field just set, and the energy and
  // ComputeJacobianStatistics() below read the results of that run.
  m_JacobianCalculator->SetField(field);
  m_JacobianCalculator->Compute();
  const double harmonicEnergy = m_JacobianCalculator->GetHarmonicEnergy();
  std::cout << "harmo. " << harmonicEnergy << " - ";

  const JacobianStatistics jac = this->ComputeJacobianStatistics();
  std::cout << "max|Jac| " << jac.max << " - "
            << "min|Jac| " << jac.min << " - "
            << "ratio(|Jac|<=0) " << jac.ratio << std::endl;

  // The flag records the attempt, not its success, so a file that cannot be opened is not tried
  // again at every iteration.
  if (!m_TableOpened)
  {
    m_CsvFile.open("metricvalues.csv");
    m_TableOpened = true;
  }
  if (!m_CsvFile.is_open())
  {
    return;
  }
  this->WriteTableHeader();
  // The order of these values must match the column titles in WriteTableHeader().
  m_CsvFile << iteration << ", " << metric << ", " << harmonicEnergy << ", " << jac.min << ", " << jac.q002 << ", "
            << jac.q01 << ", " << jac.q99 << ", " << jac.q998 << ", " << jac.max << ", " << jac.ratio;
  if (m_TrueField)
  {
    m_CsvFile << ", " << fieldDistance << ", " << gradientDistance;
  }
  // std::endl also flushes, so finished rows can be read while the registration is still running.
  m_CsvFile << std::endl;
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::WriteTableHeader()
{
  // Makes the call harmless at every row and again in the destructor: it writes nothing once the
  // header is there or when no file is open.
  if (m_HeaderWritten || !m_CsvFile.is_open())
  {
    return;
  }
  m_CsvFile << "Iteration"
            << ", MSE before"
            << ", Harmonic energy"
            << ", min|Jac|"
            << ", 0.2% |Jac|"
            << ", 01% |Jac|"
            << ", 99% |Jac|"
            << ", 99.8% |Jac|"
            << ", max|Jac|"
            << ", ratio(|Jac|<=0)";
  if (m_TrueField)
  {
    m_CsvFile << ", dist(warp,true warp)"
              << ", dist(Jac,true Jac)";
  }
  m_CsvFile << std::endl;
  m_HeaderWritten = true;
}

template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::ComputeTrueFieldDistances(
  const DisplacementFieldType * field,
  double &                      fieldDistance,
  double &                      gradientDistance)
{
  using RegionType = typename DisplacementFieldType::RegionType;
  using IndexType  = typename DisplacementFieldType::IndexType;

  const RegionType region = field->GetBufferedRegion();
  // The loop below reads the true field through raw pointers without bounds checks, so its buffer
  // must contain the whole region. The exception ends the report before a row is written.
  if (!m_TrueField->GetBufferedRegion().IsInside(region))
  {
    itkExceptionMacro(<< "The true field does not cover the grid of the registration");
  }
  m_FieldGradientCalculator->SetInputImage(field);

  // One partial sum per image line, added up in line order afterwards, so that the result
  // does not depend on how the lines are shared among threads.
  const auto          lineLength    = static_cast<SizeValueType>(region.GetSize(0));
  // A line runs along the first axis. A region of 4 x 3 x 2 voxels has 24 / 4 = 6 lines.
  const SizeValueType numberOfLines = region.GetNumberOfPixels() / lineLength;
  std::vector<double> fieldSums(numberOfLines, 0.0);
  std::vector<double> gradientSums(numberOfLines, 0.0);

  const auto line = [&](SizeValueType l)
  {
    IndexType     index = region.GetIndex();
    SizeValueType rest  = l;
    for (unsigned int d = 1; d < VDimension; ++d)
    {
      index[d] += static_cast<IndexValueType>(rest % region.GetSize(d));
      rest /= region.GetSize(d);
    }
    // Each image computes its own offset because the true field may have a larger buffer, where
    // the same index lies elsewhere.
    const auto * current     = field->GetBufferPointer() + field->ComputeOffset(index);
    const auto * known       = m_TrueField->GetBufferPointer() + m_TrueField->ComputeOffset(index);
    double       fieldSum    = 0.0;
    double       gradientSum = 0.0;
    // The pointers advance through x while index[0] moves along with them, since the gradient
    // calculators need the index.
    for (SizeValueType x = 0; x < lineLength; ++x, ++index[0])
    {
      fieldSum += (current[x] - known[x]).GetSquaredNorm();
      const auto gradient     = m_FieldGradientCalculator->EvaluateAtIndex(index);
      const auto trueGradient = m_TrueFieldGradientCalculator->EvaluateAtIndex(index);
      for (unsigned int r = 0; r < VDimension; ++r)
      {
        for (unsigned int c = 0; c < VDimension; ++c)
        {
          // Adds up the squared differences of all matrix entries, which is the squared Frobenius
          // norm of the gradient difference.
          const double difference = gradient[r][c] - trueGradient[r][c];
          gradientSum += difference * difference;
        }
      }
    }
    // Each call writes only the slots of its own line, so the threads need no lock.
    fieldSums[l]    = fieldSum;
    gradientSums[l] = gradientSum;
  };
  MultiThreaderBase::New()->ParallelizeArray(0, numberOfLines, line, nullptr);

  double fieldTotal    = 0.0;
  double gradientTotal = 0.0;
  for (SizeValueType l = 0; l < numberOfLines; ++l)
  {
    fieldTotal += fieldSums[l];
    gradientTotal += gradientSums[l];
  }
  // The mean is taken over voxels, not over components: if the fields differ by (3, 4, 0)
  // everywhere, the distance is sqrt(25) = 5.
  const auto count = static_cast<double>(region.GetNumberOfPixels());
  fieldDistance    = std::sqrt(fieldTotal / count);
  gradientDistance = std::sqrt(gradientTotal / count);
}

// Must follow a Compute() whose determinants have not been released, as the order statistics and
// the count come from them.
template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
auto
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::ComputeJacobianStatistics() const
  -> JacobianStatistics
{
  const SizeValueType count = m_JacobianCalculator->GetDeterminants().size();

  JacobianStatistics stats;
  stats.min   = m_JacobianCalculator->GetMinimumDeterminant();
  stats.max   = m_JacobianCalculator->GetMaximumDeterminant();
  // The cast comes before the division, so the fraction is kept: 21 folded voxels of 1050 give
  // 0.02.
  stats.ratio = static_cast<TRealType>(m_JacobianCalculator->GetNumberOfFoldedVoxels()) / static_cast<TRealType>(count);

  const auto                   M = static_cast<double>(count);
  // Ranks are rounded down and, for a count above zero, stay between 0 and count - 1. With 1050
  // determinants they are 2, 10, 1039 and 1047. The results are read back in the order of the
  // request.
  const std::vector<TRealType> q =
    m_JacobianCalculator->ComputeOrderStatistics({ static_cast<SizeValueType>(std::floor(0.002 * M)),
                                                   static_cast<SizeValueType>(std::floor(0.01 * M)),
                                                   static_cast<SizeValueType>(std::floor(0.99 * M)),
                                                   static_cast<SizeValueType>(std::floor(0.998 * M)) });
  stats.q002 = q[0];
  stats.q01  = q[1];
  stats.q99  = q[2];
  stats.q998 = q[3];
  return stats;
}

// Prints the state of the table and the addresses of the helpers; the last three are null until
// SetTrueField() is called.
template<typename TFilter, typename TDriver, typename TRealType, unsigned int VDimension>
void
DemonsCommandIterationUpdate<TFilter, TDriver, TRealType, VDimension>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "CsvFile: " << (m_CsvFile.is_open() ? "open" : "closed") << std::endl;
  os << indent << "HeaderWritten: " << (m_HeaderWritten ? "on" : "off") << std::endl;
  os << indent << "JacobianCalculator: " << m_JacobianCalculator.GetPointer() << std::endl;
  os << indent << "TrueField: " << m_TrueField.GetPointer() << std::endl;
  os << indent << "TrueFieldGradientCalculator: " << m_TrueFieldGradientCalculator.GetPointer() << std::endl;
  os << indent << "FieldGradientCalculator: " << m_FieldGradientCalculator.GetPointer() << std::endl;
}
} // namespace itk

#endif
