#ifndef itkLocalCriteriaOptimizer_hxx
#define itkLocalCriteriaOptimizer_hxx

#include "itkLocalCriteriaOptimizer.h"

#include "itkGradientImageFilter.h"
#include "itkImageScanlineIterator.h"
#include "itkLCCFieldHelpers.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"

#include <cmath>
#include <limits>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::LocalCriteriaOptimizer()
  : m_SigmaI(0.15f)
  , m_UseMask(false)
  , m_BoundaryCheck(true)
  , m_Metric(NumericTraits<double>::max())
  , m_SumOfSquaredCriterion(0.0)
  , m_NumberOfPixelsProcessed(0)
  , m_RMSChange(NumericTraits<double>::max())
  , m_SumOfSquaredChange(0.0)
  , m_TimeStep(1.0)
{
  RadiusType radius;
  radius.Fill(0);
  this->SetRadius(radius);

  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_SimilarityCriteriaStandardDeviations[d] = 10.0;
  }
  m_FixedImageOrigin.Fill(0.0);
  m_FixedImageSpacing.Fill(1.0);
  m_FixedImageDirection.SetIdentity();

  m_MovingImageInterpolator = InterpolatorType::New();
  m_MovingImageWarper       = WarperType::New();
  m_MovingImageWarper->SetInterpolator(m_MovingImageInterpolator);
  m_MovingImageWarper->SetEdgePaddingValue(0.0);
  m_FixedImageWarper = WarperType::New();
  m_FixedImageWarper->SetInterpolator(m_MovingImageInterpolator);
  m_FixedImageWarper->SetEdgePaddingValue(0.0);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Printself" << std::endl;
  os << indent << "SimilarityCriteriaStandardDeviations: [" << m_SimilarityCriteriaStandardDeviations[0] << ", "
     << m_SimilarityCriteriaStandardDeviations[1] << ", " << m_SimilarityCriteriaStandardDeviations[2] << "]"
     << std::endl;
  os << indent << "SigmaI: " << m_SigmaI << std::endl;
  os << indent << "MaskImage: " << m_MaskImage.GetPointer() << std::endl;
  os << indent << "InverseDeformationField: " << m_InverseDeformationField.GetPointer() << std::endl;
  os << indent << "UseMask: " << (m_UseMask ? "on" : "off") << std::endl;
  os << indent << "BoundaryCheck: " << (m_BoundaryCheck ? "on" : "off") << std::endl;
  os << indent << "MovingImageWarper: " << m_MovingImageWarper.GetPointer() << std::endl;
  os << indent << "FixedImageWarper: " << m_FixedImageWarper.GetPointer() << std::endl;
  os << indent << "LocalCorrelationImage: " << m_LocalCorrelationImage.GetPointer() << std::endl;
  os << indent << "ForceField: " << m_ForceField.GetPointer() << std::endl;
  os << indent << "FixedImageOrigin: " << m_FixedImageOrigin << std::endl;
  os << indent << "FixedImageSpacing: " << m_FixedImageSpacing << std::endl;
  os << indent << "FixedImageDirection: " << m_FixedImageDirection << std::endl;
  os << indent << "MovingImageInterpolator: " << m_MovingImageInterpolator.GetPointer() << std::endl;
  os << indent << "Metric: " << m_Metric << std::endl;
  os << indent << "SumOfSquaredCriterion: " << m_SumOfSquaredCriterion << std::endl;
  os << indent << "NumberOfPixelsProcessed: " << m_NumberOfPixelsProcessed << std::endl;
  os << indent << "RMSChange: " << m_RMSChange << std::endl;
  os << indent << "SumOfSquaredChange: " << m_SumOfSquaredChange << std::endl;
  os << indent << "TimeStep: " << m_TimeStep << std::endl;
  os << indent << "MaskOnFixedGrid: " << m_MaskOnFixedGrid.GetPointer() << std::endl;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::InitializeIteration()
{
  if (!this->GetMovingImage() || !this->GetFixedImage() || !m_MovingImageInterpolator)
  {
    itkExceptionMacro(<< "MovingImage, FixedImage and/or Interpolator not set");
  }

  m_Metric                  = NumericTraits<double>::max();
  m_RMSChange               = NumericTraits<double>::max();
  m_SumOfSquaredCriterion   = 0.0;
  m_NumberOfPixelsProcessed = 0;
  m_SumOfSquaredChange      = 0.0;
  // The maps of the previous iteration go first, so that they never coexist with the new ones.
  m_LocalCorrelationImage = nullptr;
  m_ForceField            = nullptr;
  m_MaskOnFixedGrid       = nullptr;

  const FixedImageType * fixedImage = this->GetFixedImage();
  m_FixedImageOrigin                = fixedImage->GetOrigin();
  m_FixedImageSpacing               = fixedImage->GetSpacing();
  m_FixedImageDirection             = fixedImage->GetDirection();

  DisplacementFieldType * forwardField = this->GetDisplacementField();
  m_MovingImageWarper->SetOutputOrigin(m_FixedImageOrigin);
  m_MovingImageWarper->SetOutputSpacing(m_FixedImageSpacing);
  m_MovingImageWarper->SetOutputDirection(m_FixedImageDirection);
  m_MovingImageWarper->SetInput(this->GetMovingImage());
  m_MovingImageWarper->SetEdgePaddingValue(0.0);
  m_MovingImageWarper->SetDisplacementField(forwardField);
  if (forwardField)
  {
    m_MovingImageWarper->GetOutput()->SetRequestedRegion(forwardField->GetRequestedRegion());
  }
  m_MovingImageWarper->Update();

  DisplacementFieldTypePointer inverseField = this->GetInverseDeformationField();
  m_FixedImageWarper->SetOutputOrigin(m_FixedImageOrigin);
  m_FixedImageWarper->SetOutputSpacing(m_FixedImageSpacing);
  m_FixedImageWarper->SetOutputDirection(m_FixedImageDirection);
  m_FixedImageWarper->SetInput(fixedImage);
  m_FixedImageWarper->SetEdgePaddingValue(0.0);
  m_FixedImageWarper->SetDisplacementField(inverseField);
  if (inverseField)
  {
    m_FixedImageWarper->GetOutput()->SetRequestedRegion(inverseField->GetRequestedRegion());
  }
  m_FixedImageWarper->Update();

  this->EvaluateHighOrderTerms();

  // The warped images are not needed during the voxel pass.
  m_MovingImageWarper->GetOutput()->ReleaseData();
  m_FixedImageWarper->GetOutput()->ReleaseData();

  if (m_UseMask && m_MaskImage)
  {
    this->ComputeMaskOnFixedGrid();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::EvaluateHighOrderTerms()
{
  // The warped images are released after each preparation; a later call warps again.
  m_MovingImageWarper->Update();
  m_FixedImageWarper->Update();

  // Pipeline-free views of the warped images: the helpers and the gradient filters read
  // them without reaching back into the warp filters.
  ScalarImagePointer F = ScalarImageType::New();
  F->Graft(m_FixedImageWarper->GetOutput());
  ScalarImagePointer M = ScalarImageType::New();
  M->Graft(m_MovingImageWarper->GetOutput());

  const double * const sd       = m_SimilarityCriteriaStandardDeviations;
  const bool           check    = m_BoundaryCheck;
  constexpr int        add      = 0;
  constexpr int        subtract = 1;
  constexpr int        multiply = 2;
  constexpr unsigned   n        = ImageDimension;

  // Local second moments and the normaliser sqrt(A) sqrt(Bm).
  const ScalarImagePointer A  = BoundarySmoothing(SmoothGivenField(Operation(F, F, multiply), sd), check);
  const ScalarImagePointer Bm = BoundarySmoothing(SmoothGivenField(Operation(M, M, multiply), sd), check);
  ScalarImagePointer       C  = BoundarySmoothing(SmoothGivenField(Operation(F, M, multiply), sd), check);
  ScalarImagePointer       D  = BoundarySmoothing(Operation(Sqrt(A), Sqrt(Bm), multiply), check);

  m_LocalCorrelationImage = Division(C, D);
  C                       = nullptr;

  const DisplacementFieldTypePointer gradM = this->ComputeGradient(M);
  const DisplacementFieldTypePointer gradF = this->ComputeGradient(F);

  // Cross term G(F grad M - M grad F) / D, the difference taken before smoothing.
  DisplacementFieldTypePointer P = DivisionV(
    SmoothGivenField(OperationV(Operation(gradM, F, multiply), Operation(gradF, M, multiply), subtract, n), sd), D, n);
  D = nullptr;

  // Self terms G(F grad F) / A - G(M grad M) / Bm.
  DisplacementFieldTypePointer Q = OperationV(DivisionV(SmoothGivenField(Operation(gradF, F, multiply), sd), A, n),
                                              DivisionV(SmoothGivenField(Operation(gradM, M, multiply), sd), Bm, n),
                                              subtract,
                                              n);

  m_ForceField = OperationV(P, Q, add, n);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeGradient(
  const ScalarImageType * image) const -> DisplacementFieldTypePointer
{
  using GradientFilterType = GradientImageFilter<ScalarImageType, float, float, GradientImageType>;
  typename GradientFilterType::Pointer gradientFilter = GradientFilterType::New();
  gradientFilter->SetInput(image);
  gradientFilter->Update();
  const GradientImageType * const gradient = gradientFilter->GetOutput();

  DisplacementFieldTypePointer field = DisplacementFieldType::New();
  field->SetRegions(image->GetBufferedRegion());
  field->SetOrigin(image->GetOrigin());
  field->SetSpacing(image->GetSpacing());
  field->SetDirection(image->GetDirection());
  field->Allocate(false);

  DisplacementFieldType * const out      = field.GetPointer();
  MultiThreaderBase::Pointer    threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<ImageDimension>(
    field->GetBufferedRegion(),
    [gradient, out](const RegionType & region)
    {
      ImageScanlineConstIterator<GradientImageType> itIn(gradient, region);
      ImageScanlineIterator<DisplacementFieldType>  itOut(out, region);
      for (; !itOut.IsAtEnd(); itIn.NextLine(), itOut.NextLine())
      {
        for (; !itOut.IsAtEndOfLine(); ++itIn, ++itOut)
        {
          const typename GradientImageType::PixelType & g = itIn.Get();
          PixelType                                     v;
          for (unsigned int d = 0; d < ImageDimension; ++d)
          {
            v[d] = static_cast<double>(g[d]);
          }
          itOut.Set(v);
        }
      }
    },
    nullptr);
  return field;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeMaskOnFixedGrid()
{
  const MaskImageType * const mask       = m_MaskImage.GetPointer();
  const RegionType            maskRegion = mask->GetBufferedRegion();
  if (maskRegion.GetNumberOfPixels() == 0)
  {
    itkExceptionMacro(<< "The mask image has no pixels in memory");
  }

  // Continuous mask index of voxel i of the force grid: c = A i + b, with
  // A = (mask index from point) (point from grid index), b = (mask index from point) (grid origin - mask origin).
  const DisplacementFieldType * const grid = m_ForceField.GetPointer();
  using MatrixType                         = Matrix<double, ImageDimension, ImageDimension>;
  MatrixType gridIndexToPoint;
  MatrixType maskIndexToPoint;
  for (unsigned int r = 0; r < ImageDimension; ++r)
  {
    for (unsigned int c = 0; c < ImageDimension; ++c)
    {
      gridIndexToPoint[r][c] = grid->GetDirection()[r][c] * grid->GetSpacing()[c];
      maskIndexToPoint[r][c] = mask->GetDirection()[r][c] * mask->GetSpacing()[c];
    }
  }
  const MatrixType               maskPointToIndex(maskIndexToPoint.GetInverse());
  const MatrixType               A = maskPointToIndex * gridIndexToPoint;
  Vector<double, ImageDimension> originShift;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    originShift[d] = grid->GetOrigin()[d] - mask->GetOrigin()[d];
  }
  const Vector<double, ImageDimension> b = maskPointToIndex * originShift;

  m_MaskOnFixedGrid = MaskMapType::New();
  m_MaskOnFixedGrid->SetRegions(grid->GetBufferedRegion());
  m_MaskOnFixedGrid->Allocate(false);

  MaskMapType * const        out      = m_MaskOnFixedGrid.GetPointer();
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<ImageDimension>(
    out->GetBufferedRegion(),
    [mask, maskRegion, out, A, b](const RegionType & region)
    {
      for (ImageScanlineIterator<MaskMapType> it(out, region); !it.IsAtEnd(); it.NextLine())
      {
        const IndexType lineStart = it.GetIndex();
        double          base[ImageDimension];
        for (unsigned int r = 0; r < ImageDimension; ++r)
        {
          base[r] = b[r];
          for (unsigned int c = 0; c < ImageDimension; ++c)
          {
            base[r] += A[r][c] * static_cast<double>(lineStart[c]);
          }
        }
        for (IndexValueType step = 0; !it.IsAtEndOfLine(); ++it, ++step)
        {
          IndexType maskIndex;
          for (unsigned int r = 0; r < ImageDimension; ++r)
          {
            maskIndex[r] = Math::RoundHalfIntegerUp<IndexValueType>(base[r] + A[r][0] * static_cast<double>(step));
          }
          it.Set(maskRegion.IsInside(maskIndex) && mask->GetPixel(maskIndex) > 0.0 ? 1 : 0);
        }
      }
    },
    nullptr);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeUpdate(
  const NeighborhoodType & neighborhood,
  void *                   globalData,
  const FloatOffsetType &  itkNotUsed(offset)) -> PixelType
{
  PixelType update;
  update.Fill(0.0);
  if (!m_ForceField || !m_LocalCorrelationImage)
  {
    itkExceptionMacro(<< "ComputeUpdate called before InitializeIteration");
  }

  // The force, the LCC map and the mask map share one buffered region.
  const OffsetValueType voxel = m_ForceField->ComputeOffset(neighborhood.GetIndex());
  if (m_MaskOnFixedGrid && m_MaskOnFixedGrid->GetBufferPointer()[voxel] == 0)
  {
    return update;
  }

  const PixelType & force     = m_ForceField->GetBufferPointer()[voxel];
  const double      rho       = m_LocalCorrelationImage->GetBufferPointer()[voxel];
  const double      rho2      = rho * rho;
  const double      sigmaI    = static_cast<double>(m_SigmaI);
  const double      s         = 1.0 / (sigmaI / rho2 + force.GetSquaredNorm());
  const PixelType   candidate = force * s;
  const double      change    = candidate.GetSquaredNorm();

  // Zero moments (boundary treatment off) make rho or the force infinite or NaN there; a
  // non-finite force makes the update NaN. Such a voxel gets the zero update and is left out
  // of the statistics.
  if (!std::isfinite(rho2) || !std::isfinite(change))
  {
    return update;
  }
  update = candidate;

  if (globalData)
  {
    auto * const sums = static_cast<GlobalDataStruct *>(globalData);
    sums->m_SumOfSquaredCriterion += rho2;
    sums->m_NumberOfPixelsProcessed += 1;
    sums->m_SumOfSquaredChange += change;
  }
  return update;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeGlobalTimeStep(
  void * itkNotUsed(globalData)) const -> TimeStepType
{
  return m_TimeStep;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void *
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetGlobalDataPointer() const
{
  auto * const sums               = new GlobalDataStruct();
  sums->m_SumOfSquaredCriterion   = 0.0;
  sums->m_NumberOfPixelsProcessed = 0;
  sums->m_SumOfSquaredChange      = 0.0;
  return sums;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ReleaseGlobalDataPointer(void * globalData) const
{
  auto * const sums = static_cast<GlobalDataStruct *>(globalData);
  {
    const std::lock_guard<std::mutex> lock(m_MetricCalculationLock);
    m_SumOfSquaredCriterion += sums->m_SumOfSquaredCriterion;
    m_NumberOfPixelsProcessed += sums->m_NumberOfPixelsProcessed;
    m_SumOfSquaredChange += sums->m_SumOfSquaredChange;
    if (m_NumberOfPixelsProcessed != 0)
    {
      const double count = static_cast<double>(m_NumberOfPixelsProcessed);
      m_Metric           = m_SumOfSquaredCriterion / count;
      m_RMSChange        = std::sqrt(m_SumOfSquaredChange / count);
    }
  }
  delete sums;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
double
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetMetric() const
{
  return m_Metric;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
const double &
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetRMSChange() const
{
  return m_RMSChange;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GetInverseDeformationField() const
  -> DisplacementFieldTypePointer
{
  return m_InverseDeformationField;
}
} // end namespace itk

#endif
