#ifndef itkLocalCriteriaOptimizer_hxx
#define itkLocalCriteriaOptimizer_hxx

#include "lcc/itkLocalCriteriaOptimizer.h"

#include "simd/itkAVX2Dispatch.h"
#include "simd/itkLCCWarpKernels.h"
#include "itkDerivativeOperator.h"
#include "field/itkDisplacementFieldSquaring.h"
#include "itkGradientImageFilter.h"
#include "itkImageScanlineIterator.h"
#include "lcc/itkLCCFieldHelpers.hxx"
#include "field/itkTrilinearSampler.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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
  m_FixedImageInterpolator  = InterpolatorType::New();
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
  os << indent << "FixedImageInterpolator: " << m_FixedImageInterpolator.GetPointer() << std::endl;
  os << indent << "WarpedFixedImage: " << m_WarpedFixedImage.GetPointer() << std::endl;
  os << indent << "WarpedMovingImage: " << m_WarpedMovingImage.GetPointer() << std::endl;
  os << indent << "FixedMoment: " << m_FixedMoment.GetPointer() << std::endl;
  os << indent << "MovingMoment: " << m_MovingMoment.GetPointer() << std::endl;
  os << indent << "CrossMoment: " << m_CrossMoment.GetPointer() << std::endl;
  os << indent << "FirstTerm: " << m_FirstTerm.GetPointer() << std::endl;
  os << indent << "SecondTerm: " << m_SecondTerm.GetPointer() << std::endl;
  os << indent << "ThirdTerm: " << m_ThirdTerm.GetPointer() << std::endl;
  os << indent << "SharedScratchField: " << m_SharedScratchField.GetPointer() << std::endl;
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

  this->EvaluateHighOrderTerms();

  if (m_UseMask && m_MaskImage)
  {
    this->ComputeMaskOnFixedGrid();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::FusedPassesApply()
{
  const FixedImageType *        fixed   = this->GetFixedImage();
  const MovingImageType *       moving  = this->GetMovingImage();
  const DisplacementFieldType * forward = this->GetDisplacementField();
  const DisplacementFieldType * inverse = m_InverseDeformationField.GetPointer();
  if (!fixed || !moving || !forward || !inverse || !m_FixedImageInterpolator)
  {
    return false;
  }
  if (fixed->GetBufferedRegion().GetNumberOfPixels() == 0 || moving->GetBufferedRegion().GetNumberOfPixels() == 0)
  {
    return false;
  }
  // The warp filter's own test of a field on the output grid, with its tolerances.
  const double coordinateTolerance = m_MovingImageWarper->GetCoordinateTolerance() * fixed->GetSpacing()[0];
  const double directionTolerance  = m_MovingImageWarper->GetDirectionTolerance();
  for (const DisplacementFieldType * field : { forward, inverse })
  {
    const RegionType & whole = field->GetLargestPossibleRegion();
    if (field->GetBufferedRegion() != whole || field->GetRequestedRegion() != whole ||
        whole != forward->GetLargestPossibleRegion())
    {
      return false;
    }
    if (!fixed->GetOrigin().GetVnlVector().is_equal(field->GetOrigin().GetVnlVector(), coordinateTolerance) ||
        !fixed->GetSpacing().GetVnlVector().is_equal(field->GetSpacing().GetVnlVector(), coordinateTolerance) ||
        !fixed->GetDirection().GetVnlMatrix().as_ref().is_equal(field->GetDirection().GetVnlMatrix().as_ref(),
                                                                directionTolerance))
    {
      return false;
    }
  }
  return true;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::EvaluateHighOrderTerms()
{
  if (!this->FusedPassesApply())
  {
    itkExceptionMacro(<< "The displacement fields must be buffered over their whole grid, which must be the fixed "
                         "image's grid");
  }
  this->EvaluateHighOrderTermsFused();
}

namespace LocalCriteriaOptimizerDetail
{
/** The image's buffer, allocated over region unless it already is, on the region and
 * geometry of the grid. */
template<typename TImage, typename TGrid>
void
AllocateOnGrid(TImage * buffer, const TGrid * grid, const typename TImage::RegionType & region)
{
  if (buffer->GetBufferedRegion() != region || buffer->GetBufferPointer() == nullptr)
  {
    buffer->SetRegions(region);
    buffer->Allocate(false);
  }
  buffer->SetLargestPossibleRegion(region);
  buffer->SetRequestedRegion(region);
  buffer->SetOrigin(grid->GetOrigin());
  buffer->SetSpacing(grid->GetSpacing());
  buffer->SetDirection(grid->GetDirection());
}

/** The buffer itself when nobody else holds it and it already has the grid's pixels;
 * otherwise a new image. Either way on the region and geometry of the grid. */
template<typename TImage, typename TGrid>
void
Reuse(typename TImage::Pointer & buffer, const TGrid * grid, const typename TImage::RegionType & region)
{
  if (buffer.IsNull() || buffer->GetReferenceCount() > 1 || buffer->GetBufferedRegion() != region ||
      buffer->GetBufferPointer() == nullptr)
  {
    buffer = TImage::New();
  }
  AllocateOnGrid(buffer.GetPointer(), grid, region);
}

/** The coefficients of the gradient filter's derivative along every axis: its own
 * operator, flipped and scaled as it builds it. */
template<unsigned int VDimension>
void
DerivativeCoefficients(const double * spacing, float coefficients[][3])
{
  for (unsigned int i = 0; i < VDimension; ++i)
  {
    DerivativeOperator<float, VDimension> op;
    op.CreateDirectional();
    op.FlipAxes();
    op.ScaleCoefficients(1.0 / spacing[i]);
    for (unsigned int k = 0; k < 3; ++k)
    {
      coefficients[i][k] = op[k];
    }
  }
}

#ifdef ITK_AVX2_DISPATCH
/** Rounded to single precision and widened back, as a double cast to float and back. */
__attribute__((target("avx2"))) inline __m256d
NarrowedAVX2(__m256d value)
{
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(value));
}

/** The gradient terms of voxels [0, count) of one line inside the grid along x, four at a
 * time: each axis' derivative from the neighbours at below[i] and above[i] (relative
 * offsets; the voxel itself at a border), narrowed to single precision, rotated to physical
 * axes and narrowed again, as the one-voxel code forms them; then the products of the two
 * self terms and the cross term, stored into three vector buffers. Returns the number of
 * voxels done, a multiple of four. */
__attribute__((target("avx2"))) inline SizeValueType
GradientTermsLineAVX2(const double *          F,
                      const double *          M,
                      const OffsetValueType * below,
                      const OffsetValueType * above,
                      const double (&coefficients)[3][3],
                      const double (&direction)[3][3],
                      double *      T1,
                      double *      T2,
                      double *      T3,
                      SizeValueType count)
{
  SizeValueType x = 0;
  for (; x + 4 <= count; x += 4)
  {
    const __m256d f = _mm256_loadu_pd(F + x);
    const __m256d m = _mm256_loadu_pd(M + x);
    __m256d       localF[3];
    __m256d       localM[3];
    for (unsigned int i = 0; i < 3; ++i)
    {
      const __m256d c0   = _mm256_set1_pd(coefficients[i][0]);
      const __m256d c1   = _mm256_set1_pd(coefficients[i][1]);
      const __m256d c2   = _mm256_set1_pd(coefficients[i][2]);
      __m256d       sumF = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(c0, _mm256_loadu_pd(F + x + below[i])));
      sumF               = _mm256_add_pd(sumF, _mm256_mul_pd(c1, f));
      sumF               = _mm256_add_pd(sumF, _mm256_mul_pd(c2, _mm256_loadu_pd(F + x + above[i])));
      __m256d sumM       = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(c0, _mm256_loadu_pd(M + x + below[i])));
      sumM               = _mm256_add_pd(sumM, _mm256_mul_pd(c1, m));
      sumM               = _mm256_add_pd(sumM, _mm256_mul_pd(c2, _mm256_loadu_pd(M + x + above[i])));
      localF[i]          = NarrowedAVX2(sumF);
      localM[i]          = NarrowedAVX2(sumM);
    }
    alignas(32) double t[3][3][4];
    for (unsigned int i = 0; i < 3; ++i)
    {
      __m256d sumF = _mm256_setzero_pd();
      __m256d sumM = _mm256_setzero_pd();
      for (unsigned int j = 0; j < 3; ++j)
      {
        const __m256d d = _mm256_set1_pd(direction[i][j]);
        sumF            = _mm256_add_pd(sumF, _mm256_mul_pd(d, localF[j]));
        sumM            = _mm256_add_pd(sumM, _mm256_mul_pd(d, localM[j]));
      }
      const __m256d gradF = NarrowedAVX2(sumF);
      const __m256d gradM = NarrowedAVX2(sumM);
      _mm256_store_pd(t[0][i], _mm256_mul_pd(gradF, f));
      _mm256_store_pd(t[1][i], _mm256_mul_pd(gradM, m));
      _mm256_store_pd(t[2][i], _mm256_sub_pd(_mm256_mul_pd(gradM, f), _mm256_mul_pd(gradF, m)));
    }
    double * const out[3] = { T1 + 3 * x, T2 + 3 * x, T3 + 3 * x };
    for (unsigned int k = 0; k < 3; ++k)
    {
      for (unsigned int lane = 0; lane < 4; ++lane)
      {
        for (unsigned int i = 0; i < 3; ++i)
        {
          out[k][3 * lane + i] = t[k][i][lane];
        }
      }
    }
  }
  return x;
}

/** The boundary treatment of four values: each value where it lies above the level and is
 * not zero, the smallest kept value elsewhere. */
__attribute__((target("avx2"))) inline __m256d
LevelsAVX2(const BoundaryLevels & levels, __m256d v)
{
  const __m256d level = _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(levels.scale)), _mm256_set1_pd(levels.shift));
  const __m256d keep  = _mm256_and_pd(_mm256_cmp_pd(level, _mm256_set1_pd(0.07), _CMP_GT_OQ),
                                     _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_NEQ_UQ));
  return _mm256_blendv_pd(_mm256_set1_pd(levels.smallest), v, keep);
}

/** Four values, through the boundary treatment when check is on. */
__attribute__((target("avx2"))) inline __m256d
TreatedAVX2(const double * values, bool check, const BoundaryLevels & levels)
{
  const __m256d v = _mm256_loadu_pd(values);
  return check ? LevelsAVX2(levels, v) : v;
}

/** The last pass over voxels [first, last), four at a time: rho = c / d into C, and the
 * force p + q into T1, p = T3 / d and q = T1 / a - T2 / b component by component, with
 * a, b, c, d the moments A, Bm, C and the normaliser D after the boundary treatment when
 * check is on. Each voxel's moment is spread over its three components. Returns the first
 * voxel not done. */
__attribute__((target("avx2"))) inline SizeValueType
ForceLinesAVX2(const double *         A,
               const double *         Bm,
               double *               C,
               const double *         D,
               double *               T1,
               const double *         T2,
               const double *         T3,
               SizeValueType          first,
               SizeValueType          last,
               bool                   check,
               const BoundaryLevels * levels)
{
  SizeValueType v = first;
  for (; v + 4 <= last; v += 4)
  {
    const __m256d a = TreatedAVX2(A + v, check, levels[0]);
    const __m256d b = TreatedAVX2(Bm + v, check, levels[1]);
    const __m256d c = TreatedAVX2(C + v, check, levels[2]);
    const __m256d d = TreatedAVX2(D + v, check, levels[3]);
    _mm256_storeu_pd(C + v, _mm256_div_pd(c, d));
    // Components 0-3, 4-7 and 8-11 of the four voxels belong to voxels 0001, 1122 and 2333.
    const __m256d spreadA[3] = { _mm256_permute4x64_pd(a, 0x40),
                                 _mm256_permute4x64_pd(a, 0xA5),
                                 _mm256_permute4x64_pd(a, 0xFE) };
    const __m256d spreadB[3] = { _mm256_permute4x64_pd(b, 0x40),
                                 _mm256_permute4x64_pd(b, 0xA5),
                                 _mm256_permute4x64_pd(b, 0xFE) };
    const __m256d spreadD[3] = { _mm256_permute4x64_pd(d, 0x40),
                                 _mm256_permute4x64_pd(d, 0xA5),
                                 _mm256_permute4x64_pd(d, 0xFE) };
    for (unsigned int k = 0; k < 3; ++k)
    {
      double * const t1 = T1 + 3 * v + 4 * k;
      const __m256d  p  = _mm256_div_pd(_mm256_loadu_pd(T3 + 3 * v + 4 * k), spreadD[k]);
      const __m256d  q  = _mm256_sub_pd(_mm256_div_pd(_mm256_loadu_pd(t1), spreadA[k]),
                                      _mm256_div_pd(_mm256_loadu_pd(T2 + 3 * v + 4 * k), spreadB[k]));
      _mm256_storeu_pd(t1, _mm256_add_pd(p, q));
    }
  }
  return v;
}

/** The normaliser D = sqrt(a) sqrt(b) over voxels [first, last), four at a time, a and b
 * the moments A and Bm after the boundary treatment when check is on, a square root of a
 * value that is not positive taken as zero. Returns the first voxel not done. */
__attribute__((target("avx2"))) inline SizeValueType
NormaliserLinesAVX2(const double *         A,
                    const double *         Bm,
                    double *               D,
                    SizeValueType          first,
                    SizeValueType          last,
                    bool                   check,
                    const BoundaryLevels * levels)
{
  SizeValueType v = first;
  for (; v + 4 <= last; v += 4)
  {
    const __m256d a  = TreatedAVX2(A + v, check, levels[0]);
    const __m256d b  = TreatedAVX2(Bm + v, check, levels[1]);
    const __m256d ra = _mm256_and_pd(_mm256_sqrt_pd(a), _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_GT_OQ));
    const __m256d rb = _mm256_and_pd(_mm256_sqrt_pd(b), _mm256_cmp_pd(b, _mm256_setzero_pd(), _CMP_GT_OQ));
    _mm256_storeu_pd(D + v, _mm256_mul_pd(ra, rb));
  }
  return v;
}
#endif
} // namespace LocalCriteriaOptimizerDetail

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::EvaluateHighOrderTermsFused()
{
  using LocalCriteriaOptimizerDetail::Reuse;
  static_assert(ImageDimension == 3, "the fused passes are written for three dimensions");
  using VectorType = PixelType;

  const FixedImageType * fixed  = this->GetFixedImage();
  const RegionType       region = this->GetDisplacementField()->GetLargestPossibleRegion();

  // The maps of a previous call give their buffers back, unless someone else holds them.
  m_LocalCorrelationImage = nullptr;
  m_ForceField            = nullptr;
  Reuse<ScalarImageType>(m_WarpedFixedImage, fixed, region);
  Reuse<ScalarImageType>(m_WarpedMovingImage, fixed, region);
  Reuse<ScalarImageType>(m_FixedMoment, fixed, region);
  Reuse<ScalarImageType>(m_MovingMoment, fixed, region);
  Reuse<ScalarImageType>(m_CrossMoment, fixed, region);
  Reuse<DisplacementFieldType>(m_FirstTerm, fixed, region);
  Reuse<DisplacementFieldType>(m_SecondTerm, fixed, region);
  // The third vector buffer: the shared scratch field when one is given (allocated on the
  // grid if it is not already), else one of this optimizer's own.
  DisplacementFieldType * third = m_SharedScratchField.GetPointer();
  if (third)
  {
    m_ThirdTerm = nullptr;
    LocalCriteriaOptimizerDetail::AllocateOnGrid(third, fixed, region);
  }
  else
  {
    Reuse<DisplacementFieldType>(m_ThirdTerm, fixed, region);
    third = m_ThirdTerm.GetPointer();
  }

  double * const     F  = m_WarpedFixedImage->GetBufferPointer();
  double * const     M  = m_WarpedMovingImage->GetBufferPointer();
  double * const     A  = m_FixedMoment->GetBufferPointer();
  double * const     Bm = m_MovingMoment->GetBufferPointer();
  double * const     C  = m_CrossMoment->GetBufferPointer();
  VectorType * const T1 = m_FirstTerm->GetBufferPointer();
  VectorType * const T2 = m_SecondTerm->GetBufferPointer();
  VectorType * const T3 = third->GetBufferPointer();

  // 1. Both warps and the products of the local moments.
  this->WarpAndMoments(region);
  // The gradient, normaliser and force stages take four voxels at a time with AVX2.
  const bool                    lanes4 = m_UseAVX2 && ProcessorHasAVX2();
  const ScalarImageType * const grid   = m_WarpedFixedImage.GetPointer();

  const double * const sd         = m_SimilarityCriteriaStandardDeviations;
  ScalarImageType *    moments[3] = { m_FixedMoment, m_MovingMoment, m_CrossMoment };
  SmoothGivenFieldsInPlace(moments, 3, sd);

  // 2. The boundary treatment of the moments, applied where their values are read.
  const bool     check = m_BoundaryCheck;
  BoundaryLevels levelsA;
  BoundaryLevels levelsB;
  BoundaryLevels levelsC;
  BoundaryLevels levelsD;
  double         low  = 0.0;
  double         high = 0.0;
  if (check)
  {
    ComputeRange(m_FixedMoment.GetPointer(), low, high);
    levelsA = ComputeBoundaryLevels(m_FixedMoment.GetPointer(), low, high);
    ComputeRange(m_MovingMoment.GetPointer(), low, high);
    levelsB = ComputeBoundaryLevels(m_MovingMoment.GetPointer(), low, high);
    ComputeRange(m_CrossMoment.GetPointer(), low, high);
    levelsC = ComputeBoundaryLevels(m_CrossMoment.GetPointer(), low, high);
  }

  // 3. The gradients of both warped images as the single-precision gradient filter gives
  // them (central differences, border voxels repeated, rotated to physical axes), widened.
  float coefficients[ImageDimension][3];
  LocalCriteriaOptimizerDetail::DerivativeCoefficients<ImageDimension>(fixed->GetSpacing().GetDataPointer(),
                                                                       coefficients);
  const DirectionType direction = fixed->GetDirection();
  SizeValueType       n[ImageDimension];
  OffsetValueType     stride[ImageDimension];
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    n[d]      = region.GetSize(d);
    stride[d] = d == 0 ? 1 : stride[d - 1] * static_cast<OffsetValueType>(n[d - 1]);
  }
  const IndexType start = region.GetIndex();
  // The products of the self terms, G(F grad F) and G(M grad M), into the first two vector
  // buffers, and the cross term G(F grad M - M grad F), the difference taken before
  // smoothing, into the third; the three smoothed together.
  double coefficientsWide[ImageDimension][3];
  double directionMatrix[ImageDimension][ImageDimension];
  for (unsigned int i = 0; i < ImageDimension; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      coefficientsWide[i][k] = static_cast<double>(coefficients[i][k]);
      directionMatrix[i][k]  = direction[i][k];
    }
  }
  ParallelizeRegion(
    region,
    [&](const RegionType & piece)
    {
      for (ImageScanlineConstIterator<ScalarImageType> it(grid, piece); !it.IsAtEnd(); it.NextLine())
      {
        const IndexType lineStart = it.GetIndex();
        const auto      voxel     = [&](SizeValueType x)
        {
          IndexType index = lineStart;
          index[0] += static_cast<IndexValueType>(x);
          OffsetValueType v = 0;
          for (unsigned int d = 0; d < ImageDimension; ++d)
          {
            v += (index[d] - start[d]) * stride[d];
          }
          float localF[ImageDimension];
          float localM[ImageDimension];
          for (unsigned int i = 0; i < ImageDimension; ++i)
          {
            const auto            pos   = index[i] - start[i];
            const OffsetValueType below = pos > 0 ? v - stride[i] : v;
            const OffsetValueType above = pos + 1 < static_cast<IndexValueType>(n[i]) ? v + stride[i] : v;
            double                sumF  = 0.0;
            double                sumM  = 0.0;
            sumF += coefficientsWide[i][0] * F[below];
            sumF += coefficientsWide[i][1] * F[v];
            sumF += coefficientsWide[i][2] * F[above];
            sumM += coefficientsWide[i][0] * M[below];
            sumM += coefficientsWide[i][1] * M[v];
            sumM += coefficientsWide[i][2] * M[above];
            localF[i] = static_cast<float>(sumF);
            localM[i] = static_cast<float>(sumM);
          }
          for (unsigned int i = 0; i < ImageDimension; ++i)
          {
            double sumF = 0.0;
            double sumM = 0.0;
            for (unsigned int j = 0; j < ImageDimension; ++j)
            {
              sumF += directionMatrix[i][j] * static_cast<double>(localF[j]);
              sumM += directionMatrix[i][j] * static_cast<double>(localM[j]);
            }
            const double gradF = static_cast<double>(static_cast<float>(sumF));
            const double gradM = static_cast<double>(static_cast<float>(sumM));
            T1[v][i]           = gradF * F[v];
            T2[v][i]           = gradM * M[v];
            T3[v][i]           = gradM * F[v] - gradF * M[v];
          }
        };
        const SizeValueType count = piece.GetSize(0);
        SizeValueType       x     = 0;
#ifdef ITK_AVX2_DISPATCH
        if (lanes4)
        {
          // The voxels of the line with both neighbours along x inside the grid.
          const auto          pos0     = static_cast<SizeValueType>(lineStart[0] - start[0]);
          SizeValueType       interior = pos0 == 0 ? 1 : 0;
          const SizeValueType interiorEnd =
            std::max(interior, std::min(count, n[0] > pos0 + 1 ? n[0] - 1 - pos0 : SizeValueType{ 0 }));
          for (; x < interior && x < count; ++x)
          {
            voxel(x);
          }
          OffsetValueType v = 0;
          for (unsigned int d = 0; d < ImageDimension; ++d)
          {
            v += (lineStart[d] + static_cast<IndexValueType>(d == 0 ? x : 0) - start[d]) * stride[d];
          }
          OffsetValueType below[ImageDimension] = { -1, 0, 0 };
          OffsetValueType above[ImageDimension] = { 1, 0, 0 };
          for (unsigned int i = 1; i < ImageDimension; ++i)
          {
            const auto pos = lineStart[i] - start[i];
            below[i]       = pos > 0 ? -stride[i] : 0;
            above[i]       = pos + 1 < static_cast<IndexValueType>(n[i]) ? stride[i] : 0;
          }
          x += LocalCriteriaOptimizerDetail::GradientTermsLineAVX2(F + v,
                                                                   M + v,
                                                                   below,
                                                                   above,
                                                                   coefficientsWide,
                                                                   directionMatrix,
                                                                   T1[v].GetDataPointer(),
                                                                   T2[v].GetDataPointer(),
                                                                   T3[v].GetDataPointer(),
                                                                   interiorEnd - x);
        }
#endif
        for (; x < count; ++x)
        {
          voxel(x);
        }
      }
    });
  DisplacementFieldType * terms[3] = { m_FirstTerm, m_SecondTerm, third };
  SmoothGivenFieldsInPlace(terms, 3, sd);
  const SizeValueType voxels = region.GetNumberOfPixels();

  // 4. The normaliser D = sqrt(A) sqrt(Bm), in the warped fixed image's buffer, which nothing
  // reads any more, and its own boundary treatment.
  double * const D         = F;
  BoundaryLevels levels[4] = { levelsA, levelsB, levelsC, levelsD };
  ParallelizeRange(voxels,
                                          [=](SizeValueType first, SizeValueType last)
                                          {
                                            SizeValueType v = first;
#ifdef ITK_AVX2_DISPATCH
                                            if (lanes4)
                                            {
                                              v = LocalCriteriaOptimizerDetail::NormaliserLinesAVX2(
                                                A, Bm, D, first, last, check, levels);
                                            }
#endif
                                            for (; v < last; ++v)
                                            {
                                              const double a  = check ? levelsA(A[v]) : A[v];
                                              const double b  = check ? levelsB(Bm[v]) : Bm[v];
                                              const double ra = a > 0.0 ? std::sqrt(a) : 0.0;
                                              const double rb = b > 0.0 ? std::sqrt(b) : 0.0;
                                              D[v]            = ra * rb;
                                            }
                                          });
  if (check)
  {
    ComputeRange(m_WarpedFixedImage.GetPointer(), low, high);
    levelsD = ComputeBoundaryLevels(m_WarpedFixedImage.GetPointer(), low, high);
  }

  // 5. rho = C / D into C's buffer, and the force G(cross) / D + (the self terms
  // G(F grad F) / A - G(M grad M) / Bm) into the first vector buffer.
  levels[3] = levelsD;
  ParallelizeRange(voxels,
                                          [=](SizeValueType first, SizeValueType last)
                                          {
                                            SizeValueType v = first;
#ifdef ITK_AVX2_DISPATCH
                                            if (lanes4)
                                            {
                                              v = LocalCriteriaOptimizerDetail::ForceLinesAVX2(A,
                                                                                               Bm,
                                                                                               C,
                                                                                               D,
                                                                                               T1[0].GetDataPointer(),
                                                                                               T2[0].GetDataPointer(),
                                                                                               T3[0].GetDataPointer(),
                                                                                               first,
                                                                                               last,
                                                                                               check,
                                                                                               levels);
                                            }
#endif
                                            for (; v < last; ++v)
                                            {
                                              const double c = check ? levelsC(C[v]) : C[v];
                                              const double d = check ? levelsD(D[v]) : D[v];
                                              const double a = check ? levelsA(A[v]) : A[v];
                                              const double b = check ? levelsB(Bm[v]) : Bm[v];
                                              C[v]           = c / d;
                                              for (unsigned int i = 0; i < ImageDimension; ++i)
                                              {
                                                const double p = T3[v][i] / d;
                                                const double q = T1[v][i] / a - T2[v][i] / b;
                                                T1[v][i]       = p + q;
                                              }
                                            }
                                          });

  m_LocalCorrelationImage = m_CrossMoment;
  m_ForceField            = m_FirstTerm;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::WarpAndMoments(const RegionType & region)
{
  using VectorType = PixelType;
  // Both warps as the warp filter computes them (the point of the output index plus the
  // field, tested against the interpolator's buffer, then its linear interpolation, edge
  // padding 0), and the three products of the local moments.
  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  double * const          F      = m_WarpedFixedImage->GetBufferPointer();
  double * const          M      = m_WarpedMovingImage->GetBufferPointer();
  double * const          A      = m_FixedMoment->GetBufferPointer();
  double * const          Bm     = m_MovingMoment->GetBufferPointer();
  double * const          C      = m_CrossMoment->GetBufferPointer();
  m_MovingImageInterpolator->SetInputImage(moving);
  m_FixedImageInterpolator->SetInputImage(fixed);
  using SamplerType = TrilinearSampler<InterpolatorType>;
  const SamplerType        movingSampler(m_MovingImageInterpolator.GetPointer());
  const SamplerType        fixedSampler(m_FixedImageInterpolator.GetPointer());
  const VectorType * const u = this->GetDisplacementField()->GetBufferPointer();
  const VectorType * const w = m_InverseDeformationField->GetBufferPointer();
  // The output grid of the warps: the fixed image's geometry over the fields' region.
  const ScalarImageType * const grid = m_WarpedFixedImage.GetPointer();
  // The images' own index and point transforms and the interpolators' bounds, held in
  // locals of the loop (the same operations in the same order) so that the stores of the
  // loop do not make them reload.
  using Matrices        = DisplacementFieldSquaringDetail::ImageMatrices<ImageDimension>;
  using WarpGeometry    = simd::WarpGeometry;
  const auto geometryOf = [](const ScalarImageType * image, const InterpolatorType * interpolator, bool toIndex)
  {
    WarpGeometry g;
    const auto & matrix = toIndex ? Matrices::PointToIndex(image) : Matrices::IndexToPoint(image);
    const auto & size   = image->GetBufferedRegion().GetSize();
    g.buffer            = image->GetBufferPointer();
    for (unsigned int r = 0; r < ImageDimension; ++r)
    {
      g.origin[r] = image->GetOrigin()[r];
      g.low[r]    = interpolator->GetStartContinuousIndex()[r];
      g.high[r]   = interpolator->GetEndContinuousIndex()[r];
      g.first[r]  = static_cast<double>(interpolator->GetStartIndex()[r]);
      g.last[r]   = static_cast<double>(interpolator->GetEndIndex()[r]);
      g.stride[r] = r == 0 ? 1.0 : g.stride[r - 1] * static_cast<double>(size[r - 1]);
      for (unsigned int c = 0; c < ImageDimension; ++c)
      {
        g.matrix[r][c] = matrix[r][c];
      }
    }
    return g;
  };
  const WarpGeometry movingGeometry = geometryOf(moving, m_MovingImageInterpolator, true);
  const WarpGeometry fixedGeometry  = geometryOf(fixed, m_FixedImageInterpolator, true);
  // Only the grid's origin and index-to-point matrix are read (the output voxel's point).
  const WarpGeometry gridGeometry = geometryOf(grid, m_FixedImageInterpolator, false);
  // The line kernel holds offsets in 32 bits, and its lanes off the trilinear branch read
  // the first voxel's neighbours, which must exist.
  const auto fitsLanes = [](const ScalarImageType * image)
  {
    const auto & size = image->GetBufferedRegion().GetSize();
    return image->GetBufferedRegion().GetNumberOfPixels() < (SizeValueType{ 1 } << 30) && size[0] > 1 && size[1] > 1 &&
           size[2] > 1;
  };
  const bool lines = fitsLanes(moving) && fitsLanes(fixed);
  ParallelizeRegion(region,
                    [=](const RegionType & piece)
                    {
                      using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
                      const WarpGeometry mg     = movingGeometry;
                      const WarpGeometry fg     = fixedGeometry;
                      const WarpGeometry gg     = gridGeometry;
                      const auto sample = [](const WarpGeometry & g, const SamplerType & sampler, const double * p)
                      {
                        double cvector[ImageDimension];
                        for (unsigned int k = 0; k < ImageDimension; ++k)
                        {
                          cvector[k] = p[k] - g.origin[k];
                        }
                        ContinuousIndexType c;
                        for (unsigned int r = 0; r < ImageDimension; ++r)
                        {
                          double sum = 0.0;
                          for (unsigned int k = 0; k < ImageDimension; ++k)
                          {
                            sum += g.matrix[r][k] * cvector[k];
                          }
                          c[r] = sum;
                        }
                        for (unsigned int j = 0; j < ImageDimension; ++j)
                        {
                          if (!(c[j] >= g.low[j] && c[j] < g.high[j]))
                          {
                            return 0.0;
                          }
                        }
                        return static_cast<double>(sampler.Evaluate(c));
                      };
                      for (ImageScanlineConstIterator<ScalarImageType> it(grid, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        const IndexType       lineStart = it.GetIndex();
                        const OffsetValueType first     = grid->ComputeOffset(lineStart);
                        const SizeValueType   count     = piece.GetSize(0);
                        SizeValueType         x         = 0;
                        if (lines)
                        {
                          const double lineIndex[ImageDimension] = { static_cast<double>(lineStart[0]),
                                                                     static_cast<double>(lineStart[1]),
                                                                     static_cast<double>(lineStart[2]) };
                          x                                      = simd::WarpLine(gg,
                                             mg,
                                             fg,
                                             lineIndex,
                                             u[first].GetDataPointer(),
                                             w[first].GetDataPointer(),
                                             M + first,
                                             F + first,
                                             A + first,
                                             Bm + first,
                                             C + first,
                                             count);
                        }
                        // The voxels the line kernel leaves, as it computes them.
                        for (; x < count; ++x)
                        {
                          IndexType index = lineStart;
                          index[0] += static_cast<IndexValueType>(x);
                          const OffsetValueType v = first + static_cast<OffsetValueType>(x);
                          double                pm[ImageDimension];
                          double                pf[ImageDimension];
                          for (unsigned int i = 0; i < ImageDimension; ++i)
                          {
                            double point = gg.origin[i];
                            for (unsigned int j = 0; j < ImageDimension; ++j)
                            {
                              point += gg.matrix[i][j] * static_cast<double>(index[j]);
                            }
                            pm[i] = point + u[v][i];
                            pf[i] = point + w[v][i];
                          }
                          const double mv = sample(mg, movingSampler, pm);
                          const double fv = sample(fg, fixedSampler, pf);
                          M[v]            = mv;
                          F[v]            = fv;
                          A[v]            = fv * fv;
                          Bm[v]           = mv * mv;
                          C[v]            = fv * mv;
                        }
                      }
                    });

  // The interpolators would otherwise keep the images of this level alive.
  m_MovingImageInterpolator->SetInputImage(nullptr);
  m_FixedImageInterpolator->SetInputImage(nullptr);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ReleaseScratchBuffers()
{
  for (ScalarImagePointer * buffer : { &m_WarpedFixedImage, &m_WarpedMovingImage, &m_FixedMoment, &m_MovingMoment })
  {
    *buffer = nullptr;
  }
  m_SecondTerm = nullptr;
  m_ThirdTerm  = nullptr;
  // Those two may be the maps of the iteration, which keep them alive.
  m_CrossMoment = nullptr;
  m_FirstTerm   = nullptr;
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

  double rho2   = 0.0;
  double change = 0.0;
  if (!VoxelUpdate(m_ForceField->GetBufferPointer()[voxel],
                   m_LocalCorrelationImage->GetBufferPointer()[voxel],
                   static_cast<double>(m_SigmaI),
                   update,
                   rho2,
                   change))
  {
    return update;
  }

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
bool
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::VoxelUpdate(const PixelType & force,
                                                                                   double            rho,
                                                                                   double            sigmaI,
                                                                                   PixelType &       update,
                                                                                   double &          rho2,
                                                                                   double &          change)
{
  rho2                      = rho * rho;
  const double    s         = 1.0 / (sigmaI / rho2 + force.GetSquaredNorm());
  const PixelType candidate = force * s;
  change                    = candidate.GetSquaredNorm();

  // Zero moments (boundary treatment off) make rho or the force infinite or NaN there; a
  // non-finite force makes the update NaN. Such a voxel gets the zero update and is left out
  // of the statistics.
  if (!std::isfinite(rho2) || !std::isfinite(change))
  {
    update.Fill(0.0);
    return false;
  }
  update = candidate;
  return true;
}

namespace LocalCriteriaOptimizerDetail
{
#ifdef ITK_AVX2_DISPATCH
/** The updates of voxels [0, count) of one line four at a time, as VoxelUpdate gives them one
 * at a time (mask may be null; a voxel whose mask is 0 gets the zero update), the sums of
 * rho^2 and of the squared updates over the voxels kept added lane by lane in scan order.
 * Returns the number of voxels done, a multiple of four. */
__attribute__((target("avx2"))) inline SizeValueType
UpdateLineAVX2(const double *        force,
               const double *        rho,
               const unsigned char * mask,
               double                sigmaI,
               double *              out,
               SizeValueType         count,
               double &              sumCriterion,
               double &              sumChange,
               std::uint64_t &       kept)
{
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d infinity  = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  SizeValueType x         = 0;
  for (; x + 4 <= count; x += 4)
  {
    const double * const f    = force + 3 * x;
    const __m256d        fx   = _mm256_setr_pd(f[0], f[3], f[6], f[9]);
    const __m256d        fy   = _mm256_setr_pd(f[1], f[4], f[7], f[10]);
    const __m256d        fz   = _mm256_setr_pd(f[2], f[5], f[8], f[11]);
    const __m256d        r    = _mm256_loadu_pd(rho + x);
    const __m256d        rho2 = _mm256_mul_pd(r, r);
    const __m256d        norm =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fx, fx), _mm256_mul_pd(fy, fy)), _mm256_mul_pd(fz, fz));
    const __m256d scale =
      _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_add_pd(_mm256_div_pd(_mm256_set1_pd(sigmaI), rho2), norm));
    const __m256d ux = _mm256_mul_pd(fx, scale);
    const __m256d uy = _mm256_mul_pd(fy, scale);
    const __m256d uz = _mm256_mul_pd(fz, scale);
    const __m256d change =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ux, ux), _mm256_mul_pd(uy, uy)), _mm256_mul_pd(uz, uz));
    __m256d keep = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(rho2, magnitude), infinity, _CMP_LT_OQ),
                                 _mm256_cmp_pd(_mm256_and_pd(change, magnitude), infinity, _CMP_LT_OQ));
    if (mask)
    {
      const __m256d inside = _mm256_castsi256_pd(
        _mm256_cmpgt_epi64(_mm256_setr_epi64x(mask[x], mask[x + 1], mask[x + 2], mask[x + 3]), _mm256_setzero_si256()));
      keep = _mm256_and_pd(keep, inside);
    }
    alignas(32) double u[3][4];
    alignas(32) double c[2][4];
    _mm256_store_pd(u[0], _mm256_and_pd(ux, keep));
    _mm256_store_pd(u[1], _mm256_and_pd(uy, keep));
    _mm256_store_pd(u[2], _mm256_and_pd(uz, keep));
    _mm256_store_pd(c[0], rho2);
    _mm256_store_pd(c[1], change);
    const int kept4 = _mm256_movemask_pd(keep);
    for (unsigned int k = 0; k < 4; ++k)
    {
      double * const o = out + 3 * (x + k);
      o[0]             = u[0][k];
      o[1]             = u[1][k];
      o[2]             = u[2][k];
      if ((kept4 >> k) & 1)
      {
        sumCriterion += c[0][k];
        sumChange += c[1][k];
        ++kept;
      }
    }
  }
  return x;
}
#endif
} // namespace LocalCriteriaOptimizerDetail

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::CanComputeUpdateField(
  const DisplacementFieldType * update) const
{
  return update && m_ForceField && m_LocalCorrelationImage &&
         update->GetBufferedRegion() == m_ForceField->GetBufferedRegion() &&
         m_LocalCorrelationImage->GetBufferedRegion() == m_ForceField->GetBufferedRegion() &&
         (!m_MaskOnFixedGrid || m_MaskOnFixedGrid->GetBufferedRegion() == m_ForceField->GetBufferedRegion());
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::ComputeUpdateField(
  DisplacementFieldType * update)
{
  if (!m_ForceField || !m_LocalCorrelationImage)
  {
    itkExceptionMacro(<< "ComputeUpdateField called before InitializeIteration");
  }
  if (!this->CanComputeUpdateField(update))
  {
    itkExceptionMacro(<< "The update buffer does not cover the grid of the iteration");
  }
  const SizeValueType   lineLength = update->GetBufferedRegion().GetSize(0);
  const SizeValueType   lines      = lineLength == 0 ? 0 : update->GetBufferedRegion().GetNumberOfPixels() / lineLength;
  std::vector<double>   criterion(lines, 0.0);
  std::vector<double>   changes(lines, 0.0);
  std::vector<uint64_t> counts(lines, 0);

  const PixelType * const     force         = m_ForceField->GetBufferPointer();
  const double * const        rho           = m_LocalCorrelationImage->GetBufferPointer();
  const unsigned char * const mask          = m_MaskOnFixedGrid ? m_MaskOnFixedGrid->GetBufferPointer() : nullptr;
  PixelType * const           out           = update->GetBufferPointer();
  const double                sigmaI        = static_cast<double>(m_SigmaI);
  double * const              lineCriterion = criterion.data();
  double * const              lineChange    = changes.data();
  uint64_t * const            lineCount     = counts.data();
  const bool                  lanes4        = m_UseAVX2 && ProcessorHasAVX2();
  ParallelizeRange(lines,
                                          [=](SizeValueType first, SizeValueType last)
                                          {
                                            for (SizeValueType l = first; l < last; ++l)
                                            {
                                              double        sumCriterion = 0.0;
                                              double        sumChange    = 0.0;
                                              uint64_t      count        = 0;
                                              SizeValueType v            = l * lineLength;
#ifdef ITK_AVX2_DISPATCH
                                              if (lanes4)
                                              {
                                                v += LocalCriteriaOptimizerDetail::UpdateLineAVX2(
                                                  force[v].GetDataPointer(),
                                                  rho + v,
                                                  mask ? mask + v : nullptr,
                                                  sigmaI,
                                                  out[v].GetDataPointer(),
                                                  lineLength,
                                                  sumCriterion,
                                                  sumChange,
                                                  count);
                                              }
#endif
                                              for (; v < (l + 1) * lineLength; ++v)
                                              {
                                                double rho2   = 0.0;
                                                double change = 0.0;
                                                if (mask && mask[v] == 0)
                                                {
                                                  out[v].Fill(0.0);
                                                }
                                                else if (VoxelUpdate(force[v], rho[v], sigmaI, out[v], rho2, change))
                                                {
                                                  sumCriterion += rho2;
                                                  sumChange += change;
                                                  ++count;
                                                }
                                              }
                                              lineCriterion[l] = sumCriterion;
                                              lineChange[l]    = sumChange;
                                              lineCount[l]     = count;
                                            }
                                          });

  auto * const sums = static_cast<GlobalDataStruct *>(this->GetGlobalDataPointer());
  for (SizeValueType l = 0; l < lines; ++l)
  {
    sums->m_SumOfSquaredCriterion += criterion[l];
    sums->m_SumOfSquaredChange += changes[l];
    sums->m_NumberOfPixelsProcessed += counts[l];
  }
  this->ReleaseGlobalDataPointer(sums);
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
