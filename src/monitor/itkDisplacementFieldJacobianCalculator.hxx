/*
 * Computes the harmonic energy and the Jacobian determinants of a displacement field in one
 * threaded pass, then picks order statistics of the determinants without sorting them all.
 * Compute() has to run first: it fills the determinant buffer, the extremes and the NaN flag that
 * ComputeOrderStatistics() reads. The latter histograms the values between the extremes, gathers
 * only the bins that hold a wanted position and selects within them. It falls back to a selection
 * in buffer order where the thread schedule could change the bits of a result. The field must stay
 * set with the same buffered region between the two calls, because both split that region into
 * pieces.
 */
#ifndef itkDisplacementFieldJacobianCalculator_hxx
#define itkDisplacementFieldJacobianCalculator_hxx

#include "monitor/itkDisplacementFieldJacobianCalculator.h"

#include "field/itkImageRegionLines.h"
#include "vnl/vnl_det.h"
#include "vnl/vnl_matrix_fixed.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace itk
{
template<typename TField, typename TRealType>
DisplacementFieldJacobianCalculator<TField, TRealType>::DisplacementFieldJacobianCalculator()
  : m_Threader(MultiThreaderBase::New())
{
}

// The function is called from several threads at once, so whatever it shares between pieces needs
// a lock or separate slots. The call returns only when all pieces are done, which lets the callers
// read the merged results right after it. The null argument means that no filter receives
// progress.
template<typename TField, typename TRealType>
template<typename TFunction>
void
DisplacementFieldJacobianCalculator<TField, TRealType>::Parallelize(const RegionType & region, TFunction && f) const
{
  if (m_NumberOfWorkUnits > 0)
  {
    m_Threader->SetNumberOfWorkUnits(m_NumberOfWorkUnits);
  }
  m_Threader->template ParallelizeImageRegion<ImageDimension>(region, f, nullptr);
}

// Floating-point sums depend on their order, so reordering or factoring the six products could
// change the last bits and break the exact match with vnl_det.
template<typename TField, typename TRealType>
auto
DisplacementFieldJacobianCalculator<TField, TRealType>::Determinant(const RealType (&m)[ImageDimension][ImageDimension])
  -> RealType
{
  if constexpr (ImageDimension == 3)
  {
    // vnl_det's expansion, term by term in its order, without the call.
    return +m[0][0] * m[1][1] * m[2][2] - m[0][0] * m[2][1] * m[1][2] - m[1][0] * m[0][1] * m[2][2] +
           m[1][0] * m[2][1] * m[0][2] + m[2][0] * m[0][1] * m[1][2] - m[2][0] * m[1][1] * m[0][2];
  }
  else
  {
    // The matrix is built from the address of the first element, which relies on the rows lying
    // one after the other in memory.
    return vnl_det(vnl_matrix_fixed<RealType, ImageDimension, ImageDimension>(&m[0][0]));
  }
}

template<typename TField, typename TRealType>
void
DisplacementFieldJacobianCalculator<TField, TRealType>::Compute()
{
  // This check and the spacing check below throw before any result member is touched, so a failed
  // call leaves the results of the previous field in place.
  const FieldType * field = m_Field;
  if (!field)
  {
    itkExceptionMacro(<< "No field to compute the Jacobian of");
  }
  using IndexType = typename FieldType::IndexType;

  // The weights of both library classes, formed as they form them.
  double   harmonicWeights[ImageDimension];
  RealType halfWeights[ImageDimension];
  for (unsigned int i = 0; i < ImageDimension; ++i)
  {
    if (static_cast<RealType>(field->GetSpacing()[i]) == 0.0)
    {
      itkExceptionMacro(<< "Image spacing in dimension " << i << " is zero.");
    }
    // A central difference spans two voxels, hence the factor 0.5: with spacing 2 the neighbours
    // are 4 apart and the weight is 0.25. This weight is formed in double, the determinant's in
    // RealType with the reciprocal rounded first, so the two may differ when RealType is narrower
    // and must not be merged.
    harmonicWeights[i]              = 0.5 * (1.0 / static_cast<double>(field->GetSpacing()[i]));
    const RealType derivativeWeight = static_cast<RealType>(1.0 / static_cast<RealType>(field->GetSpacing()[i]));
    halfWeights[i]                  = 0.5 * derivativeWeight;
  }

  const RegionType    region     = field->GetBufferedRegion();
  const SizeValueType count      = region.GetNumberOfPixels();
  const SizeValueType lineLength = region.GetSize(0);
  // Old entries need no clearing, since the pass writes one determinant for each voxel of the
  // region.
  m_Determinants.resize(count);
  m_HarmonicEnergy       = 0.0;
  m_NumberOfFoldedVoxels = 0;
  m_HasNaN               = false;
  // An empty region must leave here: the line count below divides by the line length and the
  // energy by the voxel count, both zero in that case.
  if (count == 0)
  {
    m_MinimumDeterminant = 0;
    m_MaximumDeterminant = 0;
    return;
  }
  const SizeValueType     numberOfLines = count / lineLength;
  // One slot per line keeps the energy independent of the threads: each slot is written once,
  // without a lock, and the slots are added in line order after the pass.
  std::vector<double>     lineSums(numberOfLines, 0.0);
  const OffsetValueType * strides = field->GetOffsetTable();
  const auto *            buffer  = field->GetBufferPointer();
  const IndexType         start   = region.GetIndex();
  IndexType               last;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    last[d] = start[d] + static_cast<IndexValueType>(region.GetSize(d)) - 1;
  }

  // The mutex guards only the four merged values below. The determinants and line sums need no
  // lock, as different pieces write different elements.
  std::mutex    mergeMutex;
  RealType      minimum = std::numeric_limits<RealType>::infinity();
  RealType      maximum = -std::numeric_limits<RealType>::infinity();
  SizeValueType folded  = 0;
  bool          hasNaN  = false;

  const auto pass = [&](const RegionType & piece)
  {
    RealType      localMin    = std::numeric_limits<RealType>::infinity();
    RealType      localMax    = -std::numeric_limits<RealType>::infinity();
    SizeValueType localFolded = 0;
    bool          localNaN    = false;

    ForEachLineOfRegion(
      field,
      piece,
      [&](const IndexType & index, OffsetValueType lineOffset, SizeValueType)
      {
        // Number of the line within the whole region, not within the piece, with axis 1 running
        // fastest. In 3-D with 10 rows per slice, row 4 of slice 2 gives 2 * 10 + 4 = 24.
        SizeValueType line = 0;
        for (unsigned int d = ImageDimension - 1; d > 0; --d)
        {
          line = line * region.GetSize(d) + static_cast<SizeValueType>(index[d] - start[d]);
        }

        // Neighbours along the other axes do not change along the line; beyond the border
        // the voxel itself stands in for the missing neighbour.
        OffsetValueType nextStep[ImageDimension];
        OffsetValueType previousStep[ImageDimension];
        for (unsigned int i = 1; i < ImageDimension; ++i)
        {
          // The weights are not adapted at a border, so a one-sided difference is still divided by
          // two spacings: with spacing 1 and values 0 and 1 at the first two voxels, the
          // derivative at the first is 0.5.
          nextStep[i]     = index[i] < last[i] ? strides[i] : 0;
          previousStep[i] = index[i] > start[i] ? -strides[i] : 0;
        }

        double lineSum = 0.0;
        // The loop covers the region's full line, not a length taken from the piece, so pieces
        // must consist of whole lines.
        for (SizeValueType x = 0; x < lineLength; ++x)
        {
          const IndexValueType i0      = start[0] + static_cast<IndexValueType>(x);
          nextStep[0]                  = i0 < last[0] ? 1 : 0;
          previousStep[0]              = i0 > start[0] ? -1 : 0;
          // The offset counts from the start of the buffer, so the same number addresses the voxel
          // in the field and its determinant.
          const OffsetValueType centre = lineOffset + static_cast<OffsetValueType>(x);

          double   harmonicJacobian[ImageDimension][ImageDimension];
          RealType jacobian[ImageDimension][ImageDimension];
          for (unsigned int i = 0; i < ImageDimension; ++i)
          {
            const auto & next     = buffer[centre + nextStep[i]];
            const auto & previous = buffer[centre + previousStep[i]];
            for (unsigned int j = 0; j < ImageDimension; ++j)
            {
              harmonicJacobian[i][j] =
                harmonicWeights[i] * (static_cast<double>(next[j]) - static_cast<double>(previous[j]));
              jacobian[i][j] = halfWeights[i] * (static_cast<RealType>(next[j]) - static_cast<RealType>(previous[j]));
            }
            // The identity goes into this matrix only; the harmonic energy is taken from the bare
            // derivatives. Row i holds the derivatives along axis i, the transpose of the usual
            // layout, which has the same determinant.
            jacobian[i][i] += 1.0;
          }
          // The Frobenius norm as vnl forms it: the squares in row order from zero, then the
          // root, squared again.
          double squares = 0.0;
          for (unsigned int i = 0; i < ImageDimension; ++i)
          {
            for (unsigned int j = 0; j < ImageDimension; ++j)
            {
              squares += harmonicJacobian[i][j] * harmonicJacobian[i][j];
            }
          }
          const double norm = std::sqrt(squares);
          lineSum += norm * norm;

          const RealType determinant = Determinant(jacobian);
          m_Determinants[static_cast<SizeValueType>(centre)] = determinant;
          // NaNs need their own flag because they leave no other trace: std::min and std::max keep
          // their first argument when the second is NaN, and the comparison with 0 below is false.
          if (std::isnan(determinant))
          {
            localNaN = true;
          }
          localMin = std::min(localMin, determinant);
          localMax = std::max(localMax, determinant);
          if (determinant <= 0)
          {
            ++localFolded;
          }
        }
        lineSums[line] = lineSum;
      });

    const std::lock_guard<std::mutex> lock(mergeMutex);
    minimum = std::min(minimum, localMin);
    maximum = std::max(maximum, localMax);
    folded += localFolded;
    hasNaN = hasNaN || localNaN;
  };
  this->Parallelize(region, pass);

  for (const double s : lineSums)
  {
    m_HarmonicEnergy += s;
  }
  // The sum becomes a mean over the voxels.
  m_HarmonicEnergy /= count;
  m_NumberOfFoldedVoxels = folded;
  m_HasNaN               = hasNaN;
  if (hasNaN || minimum == 0 || maximum == 0)
  {
    // With NaNs, or -0 and +0 tied, the extremes depend on the order of the scan: take
    // them in buffer order.
    minimum = m_Determinants[0];
    // Starting from the first element matters: if it is NaN, both extremes stay NaN, while a NaN
    // further on is passed over. Among tied zeros, the first one met is kept.
    maximum = m_Determinants[0];
    for (const RealType d : m_Determinants)
    {
      minimum = std::min(minimum, d);
      maximum = std::max(maximum, d);
    }
  }
  m_MinimumDeterminant = minimum;
  m_MaximumDeterminant = maximum;
}

// Results come back in the order of the positions given. The selection in buffer order expects
// those positions to be ascending, as it only moves forward through its copy.
template<typename TField, typename TRealType>
auto
DisplacementFieldJacobianCalculator<TField, TRealType>::ComputeOrderStatistics(
  const std::vector<SizeValueType> & positions) const -> std::vector<RealType>
{
  const SizeValueType   count = m_Determinants.size();
  std::vector<RealType> results(positions.size(), 0);
  // Without determinants, before Compute() or after their release, each result is 0. Leaving here
  // also keeps count - 1 below from wrapping around.
  if (count == 0)
  {
    return results;
  }
  std::vector<SizeValueType> wanted(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
  {
    wanted[i] = std::min(positions[i], count - 1);
  }

  const auto selectInBufferOrder = [&]()
  {
    // Partial selection on a copy, position after position, each above the last.
    std::vector<RealType> values(m_Determinants);
    RealType *            begin = values.data();
    RealType *            end   = begin + count;
    RealType *            lower = begin;
    for (std::size_t i = 0; i < wanted.size(); ++i)
    {
      RealType * const nth = begin + wanted[i];
      // A position equal to the one before, as clamping can produce, lies just below the lower
      // bound; its value is already in place and is simply read again.
      if (nth >= lower)
      {
        std::nth_element(lower, nth, end);
        // All values from here on are at least as large as the one just placed, so the next
        // selection can ignore everything before.
        lower = nth + 1;
      }
      results[i] = *nth;
    }
    return results;
  };

  const RealType low   = m_MinimumDeterminant;
  const RealType width = m_MaximumDeterminant - low;
  if (!m_HasNaN && !(width > 0))
  {
    // One value everywhere; only -0 and +0 can then differ in their bits.
    if (low != 0)
    {
      // Equal non-zero values have equal bits, so no selection is needed.
      std::fill(results.begin(), results.end(), low);
      return results;
    }
    return selectInBufferOrder();
  }
  constexpr SizeValueType numberOfBins = 4096;
  // A very small width makes this quotient overflow: 4096 / 1e-310 is infinite in double, and the
  // bins would be meaningless. The test below catches it.
  const double            scale        = static_cast<double>(numberOfBins) / static_cast<double>(width);
  if (m_HasNaN || !std::isfinite(scale))
  {
    // Which NaN or equal value a selection returns depends on its order of work.
    return selectInBufferOrder();
  }

  // Bins of equal width over [min, max]: the bin number never decreases with the value,
  // so each bin holds one stretch of the ascending order.
  const auto binOf = [low, scale](RealType value)
  {
    return static_cast<SizeValueType>(
      std::min(static_cast<double>(value - low) * scale, static_cast<double>(numberOfBins - 1)));
  };
  const RealType * values = m_Determinants.data();
  const RegionType region = m_Field->GetBufferedRegion();
  const auto       span   = [&](const RegionType & piece, auto && f)
  {
    ForEachLineOfRegion(m_Field.GetPointer(),
                        piece,
                        [&](const typename FieldType::IndexType &, OffsetValueType offset, SizeValueType length)
                        {
                          const auto first = static_cast<SizeValueType>(offset);
                          for (SizeValueType k = first; k < first + length; ++k)
                          {
                            f(values[k]);
                          }
                        });
  };

  std::vector<SizeValueType> histogram(numberOfBins, 0);
  std::mutex                 mergeMutex;
  this->Parallelize(region,
                    [&](const RegionType & piece)
                    {
                      // Each piece counts into its own histogram and takes the lock once at the
                      // end, not once per voxel.
                      std::vector<SizeValueType> local(numberOfBins, 0);
                      span(piece, [&](RealType value) { ++local[binOf(value)]; });
                      const std::lock_guard<std::mutex> lock(mergeMutex);
                      for (SizeValueType b = 0; b < numberOfBins; ++b)
                      {
                        histogram[b] += local[b];
                      }
                    });

  // The bin of each wanted position and the position within that bin.
  std::vector<SizeValueType> binOfWanted(wanted.size());
  std::vector<SizeValueType> rankInBin(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i)
  {
    SizeValueType below = 0;
    SizeValueType b     = 0;
    // The counts add up to the number of determinants and each wanted position is below that, so
    // the loop stops before the bins run out. With counts 3, 0, 5 and position 4, it passes two
    // bins and ends in bin 2 with 3 values below, at rank 1.
    while (below + histogram[b] <= wanted[i])
    {
      below += histogram[b];
      ++b;
    }
    binOfWanted[i] = b;
    rankInBin[i]   = wanted[i] - below;
  }
  // Several positions can share a bin; sorting and removing duplicates gathers its members once
  // and allows the binary search further down.
  std::vector<SizeValueType> bins(binOfWanted);
  std::sort(bins.begin(), bins.end());
  bins.erase(std::unique(bins.begin(), bins.end()), bins.end());

  // Where each wanted bin's members go; the other bins map past the end.
  std::vector<std::size_t> slotOfBin(numberOfBins, bins.size());
  for (std::size_t k = 0; k < bins.size(); ++k)
  {
    slotOfBin[bins[k]] = k;
  }
  std::vector<std::vector<RealType>> members(bins.size());
  this->Parallelize(region,
                    [&](const RegionType & piece)
                    {
                      std::vector<std::vector<RealType>> local(bins.size());
                      span(piece,
                           [&](RealType value)
                           {
                             const std::size_t slot = slotOfBin[binOf(value)];
                             if (slot < bins.size())
                             {
                               local[slot].push_back(value);
                             }
                           });
                      const std::lock_guard<std::mutex> lock(mergeMutex);
                      for (std::size_t k = 0; k < bins.size(); ++k)
                      {
                        // The pieces append in whatever order they finish. This does not affect
                        // the value at a given rank, except for the sign of a zero, handled below.
                        members[k].insert(members[k].end(), local[k].begin(), local[k].end());
                      }
                    });

  for (std::size_t i = 0; i < wanted.size(); ++i)
  {
    const auto k = static_cast<std::size_t>(std::lower_bound(bins.begin(), bins.end(), binOfWanted[i]) - bins.begin());
    std::vector<RealType> & bin = members[k];
    // The selection reorders the bin but keeps its members, so a later position in the same bin
    // can select from it again.
    std::nth_element(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(rankInBin[i]), bin.end());
    results[i] = bin[rankInBin[i]];
    // A single zero result discards the work so far: the fallback computes all positions anew from
    // the determinants in buffer order.
    if (results[i] == 0)
    {
      // -0 or +0: which one a selection returns depends on its order of work.
      return selectInBufferOrder();
    }
  }
  return results;
}

template<typename TField, typename TRealType>
void
DisplacementFieldJacobianCalculator<TField, TRealType>::ReleaseDeterminants()
{
  // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
  // capacity. The energy, extremes and counts remain readable.
  std::vector<RealType>().swap(m_Determinants);
}

template<typename TField, typename TRealType>
void
DisplacementFieldJacobianCalculator<TField, TRealType>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Field: " << m_Field.GetPointer() << std::endl;
  os << indent << "NumberOfWorkUnits: " << m_NumberOfWorkUnits << std::endl;
  os << indent << "HarmonicEnergy: " << m_HarmonicEnergy << std::endl;
  os << indent << "MinimumDeterminant: " << m_MinimumDeterminant << std::endl;
  os << indent << "MaximumDeterminant: " << m_MaximumDeterminant << std::endl;
  os << indent << "NumberOfFoldedVoxels: " << m_NumberOfFoldedVoxels << std::endl;
  os << indent << "Determinants: " << m_Determinants.size() << std::endl;
}
} // namespace itk

#endif
