/*
 * Computes demons updates from a fixed image and a moving image warped by the current displacement
 * field. InitializeIteration must run first: it caches the settings, warps the moving image and
 * clears the sums. ComputeUpdate and ComputeUpdatesOfLine then both go through UpdateAt, which
 * reads the two image buffers directly and adds to the caller's global data.
 * ReleaseGlobalDataPointer merges those data under a lock and derives the metric and the RMS
 * change. Warped voxels with no moving image behind them carry the pixel type's maximum, which
 * every reader of the warped image has to test for.
 */
#ifndef itkFusedESMDemonsRegistrationFunction_hxx
#define itkFusedESMDemonsRegistrationFunction_hxx

#include "logdomain/itkFusedESMDemonsRegistrationFunction.h"

#include "field/itkImageRegionLines.h"
#include "field/itkTrilinearSampler.h"
#include "itkMath.h"

#include <cmath>
#include <typeinfo>

namespace itk
{
// The metric and the RMS change start at the largest double, so before any update has been counted
// they read as very bad rather than as converged.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::FusedESMDemonsRegistrationFunction()
  : m_WarpedMovingImage(MovingImageType::New())
  , m_Warper(WarperType::New())
  , m_MappedMovingImageGradientCalculator(MovingImageGradientCalculatorType::New())
  , m_Threader(MultiThreaderBase::New())
  , m_Metric(NumericTraits<double>::max())
  , m_RMSChange(NumericTraits<double>::max())
{
  // As the library's function sets up its own.
  m_Warper->SetEdgePaddingValue(NumericTraits<MovingPixelType>::max());
  // The gradient must come along the grid axes, because UpdateAt applies the image direction
  // itself at the end; left on, the direction would be applied twice.
  m_MappedMovingImageGradientCalculator->UseImageDirectionOff();
  m_FirstIndex.Fill(0);
  m_LastIndex.Fill(0);
  m_FixedStart.Fill(0);
  m_FixedEnd.Fill(0);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::InitializeIteration()
{
  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  if (!moving || !fixed || !this->GetMovingImageInterpolator())
  {
    itkExceptionMacro(<< "MovingImage, FixedImage and/or Interpolator not set");
  }

  const typename FixedImageType::SpacingType spacing = fixed->GetSpacing();
  // Makes m_Normalizer the squared step times the mean squared spacing. With three axes of spacing
  // 2 and a step of 0.5 the sum is 12, and 12 * 0.25 / 3 = 1. In UpdateAt this bounds the length
  // of an update by the square root of m_Normalizer, here 1 world unit, which is half a voxel.
  if (this->GetMaximumUpdateStepLength() > 0.0)
  {
    const double step = this->GetMaximumUpdateStepLength();
    m_Normalizer      = 0.0;
    for (unsigned int k = 0; k < ImageDimension; ++k)
    {
      m_Normalizer += spacing[k] * spacing[k];
    }
    m_Normalizer *= step * step / static_cast<double>(ImageDimension);
  }
  else
  {
    // Unrestricted update length.
    m_Normalizer = -1.0;
  }
  for (unsigned int k = 0; k < ImageDimension; ++k)
  {
    // The factor both central differences of the library form at every voxel.
    m_HalfInverseSpacing[k] = static_cast<double>(0.5) / spacing[k];
  }
  // Cached for the voxel loops: a setting changed in the middle of an iteration takes effect at
  // the next InitializeIteration.
  m_Threshold    = this->GetIntensityDifferenceThreshold();
  m_GradientType = this->GetUseGradientType();

  const RegionType largest  = fixed->GetLargestPossibleRegion();
  const RegionType buffered = fixed->GetBufferedRegion();
  // Both upper limits are one past the last voxel: a size of 10 from index 0 gives 10, and the
  // last voxel is 9. The warped image's gradient uses the limits of the largest region, the fixed
  // image's gradient those of the buffered region.
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_FirstIndex[d] = largest.GetIndex(d);
    m_LastIndex[d]  = largest.GetIndex(d) + static_cast<IndexValueType>(largest.GetSize(d));
    m_FixedStart[d] = buffered.GetIndex(d);
    m_FixedEnd[d]   = buffered.GetIndex(d) + static_cast<IndexValueType>(buffered.GetSize(d));
  }

  m_MappedMovingImageGradientCalculator->SetInputImage(moving);
  this->WarpMovingImage();
  // Set again after the warp, because the library's warp filter detaches its interpolator from the
  // image when it finishes.
  this->GetMovingImageInterpolator()->SetInputImage(moving);

  // Only the sums are cleared; the metric and the RMS change keep the last iteration's values
  // until the first thread releases its data.
  m_SumOfSquaredDifference  = 0.0;
  m_NumberOfPixelsProcessed = 0;
  m_SumOfSquaredChange      = 0.0;
}

// Only records the memory, which stays the caller's to free. WarpMovingImage attaches it in the
// next iteration, if it is large enough.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::SetWarpedImageMemory(
  MovingPixelType * memory,
  SizeValueType     capacity)
{
  m_WarpedMemory      = memory;
  m_WarpedCapacity    = memory != nullptr ? capacity : 0;
  // A fresh image object, so that no earlier view of the old memory survives.
  m_WarpedMovingImage = MovingImageType::New();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::WarpMovingImage()
{
  const FixedImageType *        fixed        = this->GetFixedImage();
  const MovingImageType *       moving       = this->GetMovingImage();
  const DisplacementFieldType * field        = this->GetDisplacementField();
  auto *                        interpolator = this->GetMovingImageInterpolator();
  if (!field)
  {
    itkExceptionMacro(<< "No displacement field to warp the moving image with");
  }

  // The library's warp reads the field at the output's own index when both grids agree;
  // otherwise it interpolates the field, and then it does the work itself.
  const bool linear   = typeid(*interpolator) == typeid(DefaultInterpolatorType);
  // The geometries are compared exactly, without a tolerance: the slightest difference sends the
  // work to the library's warp filter.
  const bool sameGrid = field->GetOrigin() == fixed->GetOrigin() && field->GetSpacing() == fixed->GetSpacing() &&
                        field->GetDirection() == fixed->GetDirection();
  // The interpolator's exact type was tested, so even a class derived from the default one comes
  // here, as it may evaluate differently.
  if (!linear || !sameGrid)
  {
    m_Warper->SetInterpolator(interpolator);
    m_Warper->SetOutputOrigin(fixed->GetOrigin());
    m_Warper->SetOutputSpacing(fixed->GetSpacing());
    m_Warper->SetOutputDirection(fixed->GetDirection());
    m_Warper->SetInput(moving);
    m_Warper->SetDisplacementField(field);
    m_Warper->GetOutput()->SetRequestedRegion(field->GetRequestedRegion());
    m_Warper->Update();
    // The result now lives in the warp filter's own output, not in memory given by
    // SetWarpedImageMemory.
    m_WarpedMovingImage = m_Warper->GetOutput();
    return;
  }
  // After an iteration that used the library's filter, the member still points to that filter's
  // output. A new image keeps the direct warp from writing into it.
  if (m_WarpedMovingImage == m_Warper->GetOutput())
  {
    m_WarpedMovingImage = MovingImageType::New();
  }

  MovingImageType * warped = m_WarpedMovingImage;
  warped->SetOrigin(fixed->GetOrigin());
  warped->SetSpacing(fixed->GetSpacing());
  warped->SetDirection(fixed->GetDirection());
  // The image takes its grid from the fixed image but its regions from the field, and buffers only
  // what is requested of the field.
  warped->SetLargestPossibleRegion(field->GetLargestPossibleRegion());
  warped->SetBufferedRegion(field->GetRequestedRegion());
  warped->SetRequestedRegion(field->GetRequestedRegion());
  const SizeValueType voxels = field->GetRequestedRegion().GetNumberOfPixels();
  // Memory that is too small is passed over, and Allocate then provides for the image itself. The
  // false argument leaves ownership with the caller, so the container will not free it.
  if (m_WarpedMemory != nullptr && voxels <= m_WarpedCapacity)
  {
    // Allocate keeps memory of the capacity it needs.
    warped->GetPixelContainer()->SetImportPointer(m_WarpedMemory, voxels, false);
  }
  warped->Allocate();

  // Must precede the sampler and the inside test below, which both work on the image the
  // interpolator holds.
  interpolator->SetInputImage(moving);
  // The cast needs no test, since the typeid comparison above has already established the exact
  // type.
  const auto * linearInterpolator = static_cast<const DefaultInterpolatorType *>(interpolator);
  using ContinuousIndexType       = typename DefaultInterpolatorType::ContinuousIndexType;
  const MovingPixelType outside   = NumericTraits<MovingPixelType>::max();

  // The library's linear interpolation; inside the grid, with every distance above zero,
  // its trilinear case on buffer pointers.
  const TrilinearSampler<DefaultInterpolatorType> sampler(linearInterpolator);
  // To be called only for a continuous index that passed IsInsideBuffer.
  const auto interpolate = [&](const ContinuousIndexType & cindex) -> MovingPixelType
  { return static_cast<MovingPixelType>(sampler.Evaluate(cindex)); };

  // Runs on several pieces at once; each call writes only the voxels of its own piece.
  const auto warp = [&](const RegionType & piece)
  {
    ForEachLineOfRegion(warped,
                        piece,
                        [&](IndexType index, OffsetValueType offset, SizeValueType length)
                        {
                          MovingPixelType * out          = warped->GetBufferPointer() + offset;
                          // The offset handed in belongs to the warped buffer. The field may be
                          // buffered over more than its requested region, so its place is computed
                          // from the index.
                          const auto *      displacement = field->GetBufferPointer() + field->ComputeOffset(index);
                          for (SizeValueType x = 0; x < length; ++x, ++index[0])
                          {
                            typename Superclass::PointType point;
                            warped->TransformIndexToPhysicalPoint(index, point);
                            for (unsigned int j = 0; j < ImageDimension; ++j)
                            {
                              // The displacement is in world units, so it is added to the physical
                              // point and not to the index.
                              point[j] += displacement[x][j];
                            }
                            // The point's continuous index, as the interpolator's inside test
                            // and its evaluation both compute it.
                            const ContinuousIndexType cindex =
                              moving->template TransformPhysicalPointToContinuousIndex<double>(point);
                            // Naming the class makes a direct call instead of a virtual one for
                            // each voxel, which is correct because the exact type is known.
                            if (linearInterpolator->DefaultInterpolatorType::IsInsideBuffer(cindex))
                            {
                              out[x] = interpolate(cindex);
                            }
                            else
                            {
                              out[x] = outside;
                            }
                          }
                        });
  };
  // The null argument means that there is no filter to report progress to.
  m_Threader->template ParallelizeImageRegion<ImageDimension>(warped->GetBufferedRegion(), warp, nullptr);
}

// With d = fixed - warped and J the doubled gradient in world axes, the update is 2 d J / (|J|^2 +
// d^2 / m_Normalizer); without a step limit the last term is dropped. The two offsets are separate
// because the fixed and the warped image may be buffered over different regions. globalData may be
// null, and then nothing is summed.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::UpdateAt(
  const IndexType &  index,
  OffsetValueType    fixedOffset,
  OffsetValueType    warpedOffset,
  const PixelType &  velocity,
  GlobalDataStruct * globalData) const -> PixelType
{
  // The library's ComputeUpdate, step by step, on buffer pointers.
  const FixedImageType *                       fixed   = this->GetFixedImage();
  const MovingPixelType *                      warped  = m_WarpedMovingImage->GetBufferPointer();
  // Distances in the warped buffer from a voxel to its neighbour along each axis; the fixed image
  // has its own table for the same reason.
  const OffsetValueType *                      strides = m_WarpedMovingImage->GetOffsetTable();
  const typename FixedImageType::SpacingType & spacing = fixed->GetSpacing();
  const MovingPixelType                        outside = NumericTraits<MovingPixelType>::max();

  PixelType       update;
  const auto      fixedValue     = static_cast<double>(fixed->GetBufferPointer()[fixedOffset]);
  MovingPixelType movingPixValue = warped[warpedOffset];
  // Leaves before the sums, so a voxel mapped outside the moving image counts neither in the
  // metric nor in the RMS change.
  if (movingPixValue == outside)
  {
    update.Fill(0.0);
    return update;
  }
  const auto movingValue = static_cast<double>(movingPixValue);

  // A lambda, so that the fixed gradient is computed only for the gradient types that use it.
  const auto fixedGradient = [&]()
  {
    // The library's central difference of the fixed image, without its direction.
    CovariantVectorType     derivative;
    const OffsetValueType * fixedStrides = fixed->GetOffsetTable();
    // Compiles only for a fixed image with double pixels.
    const double *          f            = fixed->GetBufferPointer();
    for (unsigned int dim = 0; dim < ImageDimension; ++dim)
    {
      // The first and the last buffered voxel lack a neighbour on one side and get zero: with a
      // buffer from 0 to 9, indices 1 to 8 are differenced.
      if (index[dim] < m_FixedStart[dim] + 1 || index[dim] > m_FixedEnd[dim] - 2)
      {
        derivative[dim] = 0.0;
        continue;
      }
      // Neighbours of 14 and 10 at a spacing of 2 give 4 * 0.25 = 1.
      derivative[dim] = f[fixedOffset + fixedStrides[dim]];
      derivative[dim] -= f[fixedOffset - fixedStrides[dim]];
      derivative[dim] *= m_HalfInverseSpacing[dim];
    }
    return derivative;
  };

  CovariantVectorType usedOrientFreeGradientTimes2;
  // The variable holds twice the gradient for every type: the symmetric one adds the fixed and the
  // warped gradient, the others add a gradient to itself.
  if (m_GradientType == GradientEnum::Symmetric || m_GradientType == GradientEnum::WarpedMoving)
  {
    CovariantVectorType warpedMovingGradient;
    for (unsigned int dim = 0; dim < ImageDimension; ++dim)
    {
      // At the image border one of these offsets may point outside the buffer, so each is read
      // only in the branches where that neighbour is expected to exist.
      const OffsetValueType next     = warpedOffset + strides[dim];
      const OffsetValueType previous = warpedOffset - strides[dim];
      if (m_FirstIndex[dim] == m_LastIndex[dim] || index[dim] < m_FirstIndex[dim] || index[dim] >= m_LastIndex[dim])
      {
        warpedMovingGradient[dim] = 0.0;
        continue;
      }
      else if (index[dim] == m_FirstIndex[dim])
      {
        // Lower border: a one-sided difference over a single spacing, or zero if the neighbour was
        // mapped outside the moving image.
        movingPixValue = warped[next];
        if (movingPixValue == outside)
        {
          warpedMovingGradient[dim] = 0.0;
        }
        else
        {
          warpedMovingGradient[dim] = static_cast<double>(movingPixValue) - movingValue;
          warpedMovingGradient[dim] /= spacing[dim];
        }
        continue;
      }
      else if (index[dim] == (m_LastIndex[dim] - 1))
      {
        // Upper border: the mirror case, from the previous voxel to this one.
        movingPixValue = warped[previous];
        if (movingPixValue == outside)
        {
          warpedMovingGradient[dim] = 0.0;
        }
        else
        {
          warpedMovingGradient[dim] = movingValue - static_cast<double>(movingPixValue);
          warpedMovingGradient[dim] /= spacing[dim];
        }
        continue;
      }

      // Inside the grid, a neighbour holding the outside marker must not enter the difference, as
      // its huge value would swamp the gradient. With both neighbours valid the difference is
      // central, with one it is taken against the centre, with none it is zero.
      movingPixValue = warped[next];
      if (movingPixValue == outside)
      {
        // The centre stands in for the missing next voxel: centre 10, previous 8 and spacing 2
        // give (10 - 8) / 2 = 1.
        warpedMovingGradient[dim] = movingValue;
        movingPixValue            = warped[previous];
        if (movingPixValue == outside)
        {
          warpedMovingGradient[dim] = 0.0;
        }
        else
        {
          warpedMovingGradient[dim] -= static_cast<double>(warped[previous]);
          warpedMovingGradient[dim] /= spacing[dim];
        }
      }
      else
      {
        warpedMovingGradient[dim] = static_cast<double>(movingPixValue);
        movingPixValue            = warped[previous];
        if (movingPixValue == outside)
        {
          // The previous voxel is missing, so the centre replaces it and the distance is one
          // spacing, not two.
          warpedMovingGradient[dim] -= movingValue;
          warpedMovingGradient[dim] /= spacing[dim];
        }
        else
        {
          warpedMovingGradient[dim] -= static_cast<double>(movingPixValue);
          // Both neighbours are valid: next 14, previous 8 and spacing 2 give 6 * 0.25 = 1.5.
          warpedMovingGradient[dim] *= m_HalfInverseSpacing[dim];
        }
      }
    }

    if (m_GradientType == GradientEnum::Symmetric)
    {
      usedOrientFreeGradientTimes2 = fixedGradient() + warpedMovingGradient;
    }
    else
    {
      usedOrientFreeGradientTimes2 = warpedMovingGradient + warpedMovingGradient;
    }
  }
  else if (m_GradientType == GradientEnum::Fixed)
  {
    const CovariantVectorType gradient = fixedGradient();
    usedOrientFreeGradientTimes2       = gradient + gradient;
  }
  else if (m_GradientType == GradientEnum::MappedMoving)
  {
    typename Superclass::PointType mappedPoint;
    fixed->TransformIndexToPhysicalPoint(index, mappedPoint);
    for (unsigned int j = 0; j < ImageDimension; ++j)
    {
      mappedPoint[j] += velocity[j];
    }
    // Here the original moving image is differentiated at the mapped point, rather than the warped
    // image on the fixed grid.
    const CovariantVectorType gradient = m_MappedMovingImageGradientCalculator->Evaluate(mappedPoint);
    usedOrientFreeGradientTimes2       = gradient + gradient;
  }
  else
  {
    itkExceptionMacro(<< "Unknown gradient type");
  }

  // The differences run along the grid axes; the image direction turns them into world axes, in
  // which the update is expressed.
  const auto   usedGradientTimes2 = fixed->TransformLocalVectorToPhysicalVector(usedOrientFreeGradientTimes2);
  const double usedGradientTimes2SquaredMagnitude = usedGradientTimes2.GetSquaredNorm();

  const double speedValue = fixedValue - movingValue;
  // A difference below the threshold gives no update, yet the voxel still enters the sums below.
  if (Math::abs(speedValue) < m_Threshold)
  {
    update.Fill(0.0);
  }
  else
  {
    double denom;
    if (m_Normalizer > 0.0)
    {
      // With d = 2, J = (2, 0, 0) and m_Normalizer = 1, the denominator is 4 + 4 = 8, the factor 2
      // * 2 / 8 = 0.5 and the update (1, 0, 0), just at the bound of 1.
      denom = usedGradientTimes2SquaredMagnitude + (Math::sqr(speedValue) / m_Normalizer);
    }
    else
    {
      denom = usedGradientTimes2SquaredMagnitude;
    }

    // Where the gradient vanishes and d is tiny, or the step is unlimited, the denominator can be
    // zero; such voxels stay put instead of being divided by it.
    if (denom < m_DenominatorThreshold)
    {
      update.Fill(0.0);
    }
    else
    {
      const double factor = 2.0 * speedValue / denom;
      for (unsigned int j = 0; j < ImageDimension; ++j)
      {
        update[j] = factor * usedGradientTimes2[j];
      }
    }
  }

  if (globalData)
  {
    globalData->m_SumOfSquaredDifference += Math::sqr(speedValue);
    globalData->m_NumberOfPixelsProcessed += 1;
    globalData->m_SumOfSquaredChange += update.GetSquaredNorm();
  }
  return update;
}

// The centre pixel of the neighborhood is the iterated field's vector at the voxel; its neighbours
// and the sub-voxel offset are not used.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::ComputeUpdate(
  const NeighborhoodType & it,
  void *                   gd,
  const FloatOffsetType &) -> PixelType
{
  const IndexType index = it.GetIndex();
  return this->UpdateAt(index,
                        this->GetFixedImage()->ComputeOffset(index),
                        m_WarpedMovingImage->ComputeOffset(index),
                        it.GetCenterPixel(),
                        static_cast<GlobalDataStruct *>(gd));
}

// Voxels along axis 0 lie next to each other in both buffers, so the two offsets are computed once
// and then advanced by one. The whole line must therefore lie inside the buffered regions of both
// images.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::ComputeUpdatesOfLine(
  const IndexType & index,
  SizeValueType     length,
  const PixelType * velocity,
  PixelType *       updates,
  void *            gd) const
{
  auto *                globalData   = static_cast<GlobalDataStruct *>(gd);
  const OffsetValueType fixedOffset  = this->GetFixedImage()->ComputeOffset(index);
  const OffsetValueType warpedOffset = m_WarpedMovingImage->ComputeOffset(index);
  IndexType             voxel        = index;
  for (SizeValueType x = 0; x < length; ++x, ++voxel[0])
  {
    const auto step = static_cast<OffsetValueType>(x);
    updates[x]      = this->UpdateAt(voxel, fixedOffset + step, warpedOffset + step, velocity[x], globalData);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::ReleaseGlobalDataPointer(
  void * gd) const
{
  auto * globalData = static_cast<GlobalDataStruct *>(gd);
  {
    // Threads release their data at different moments, and the shared sums must not be updated by
    // two at once.
    const std::lock_guard<std::mutex> lock(m_MetricMutex);
    m_SumOfSquaredDifference += globalData->m_SumOfSquaredDifference;
    m_NumberOfPixelsProcessed += globalData->m_NumberOfPixelsProcessed;
    m_SumOfSquaredChange += globalData->m_SumOfSquaredChange;
    // With no voxel counted, the earlier metric and RMS change stay, and a division by zero is
    // avoided. Otherwise they are formed again at each release and are final only after the last:
    // sums of 8 over 2 voxels and 4 over 4 give 4 first, then 12 / 6 = 2.
    if (m_NumberOfPixelsProcessed)
    {
      m_Metric    = m_SumOfSquaredDifference / static_cast<double>(m_NumberOfPixelsProcessed);
      m_RMSChange = std::sqrt(m_SumOfSquaredChange / static_cast<double>(m_NumberOfPixelsProcessed));
    }
  }
  // Ends the life of the caller's data, so the pointer must not be used again after this call.
  delete globalData;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
double
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::GetMetric() const
{
  return m_Metric;
}

// Returns a reference to the member, whose value changes as later iterations release their data;
// copy it to keep it.
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
const double &
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::GetRMSChange() const
{
  return m_RMSChange;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
FusedESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>::PrintSelf(std::ostream & os,
                                                                                             Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Fused passes: metric " << m_Metric << ", RMS change " << m_RMSChange << std::endl;
  os << indent << "WarpedMovingImage: " << m_WarpedMovingImage.GetPointer() << std::endl;
}
} // namespace itk

#endif
