#ifndef itkLocalCriteriaOptimizer_hxx
#define itkLocalCriteriaOptimizer_hxx

#include "lcc/itkLocalCriteriaOptimizer.h"

#include "simd/itkAVX2Dispatch.h"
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

/** The boundary treatment of a smoothed moment, as the kernels take it. */
template<typename TImage>
simd::MomentLevels
MomentLevelsOf(const TImage * image)
{
  double low  = 0.0;
  double high = 0.0;
  ComputeRange(image, low, high);
  const BoundaryLevels levels = ComputeBoundaryLevels(image, low, high);
  return simd::MomentLevels{ levels.scale, levels.shift, levels.smallest };
}

/** Where a warp reads its image: the point-to-index transform (or, for the output grid,
 * the index-to-point one) and the interpolator's continuous bounds, and for the sampler's
 * trilinear branch the buffer, its first and last full-branch indices and its strides. */
struct WarpGeometry
{
  double         origin[3];
  double         matrix[3][3];
  double         low[3];
  double         high[3];
  const double * buffer;
  double         first[3];
  double         last[3];
  double         stride[3];
};

#ifdef ITK_AVX2_DISPATCH
/** a + (b - a) t, the interpolator's step between two neighbours. */
__attribute__((target("avx2"))) inline __m256d
LerpAVX2(__m256d a, __m256d b, __m256d t)
{
  return _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), t));
}

/** The library's floor: round-half-to-even of 2c - 0.5, halved downwards. */
__attribute__((target("avx2"))) inline __m256d
LibraryFloorAVX2(__m256d c)
{
  const __m256d twice = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), c), _mm256_set1_pd(0.5));
  return _mm256_floor_pd(
    _mm256_mul_pd(_mm256_round_pd(twice, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), _mm256_set1_pd(0.5)));
}

/** a where skip is set, else a + (b - a) t. */
__attribute__((target("avx2"))) inline __m256d
LerpUnlessAVX2(__m256d a, __m256d b, __m256d t, __m256d skip)
{
  return _mm256_blendv_pd(LerpAVX2(a, b, t), a, skip);
}

/** The interpolator's trilinear branch on the corners of a cell: low[r] and high[r] the
 * lower and upper neighbours along x in row r (y, then z, from the cell's voxel), one lane
 * per point of V. */
template<typename V>
__attribute__((always_inline)) inline void
TrilinearFromRows(const V (&low)[4], const V (&high)[4], const V (&distance)[3], V & value)
{
  const V valx00 = low[0] + (high[0] - low[0]) * distance[0];
  const V valx10 = low[1] + (high[1] - low[1]) * distance[0];
  const V valxx0 = valx00 + (valx10 - valx00) * distance[1];
  const V valx01 = low[2] + (high[2] - low[2]) * distance[0];
  const V valx11 = low[3] + (high[3] - low[3]) * distance[0];
  const V valxx1 = valx01 + (valx11 - valx01) * distance[1];
  value          = valxx0 + (valxx1 - valxx0) * distance[2];
}

/** The points of a line's voxels at the indices xi along it (the grid's index-to-point
 * transform at (xi, index[1], index[2]), term by term), moved by u into pm and by w into
 * pf. Constants enter as c - 0, which is c in every lane, bit for bit. */
template<typename V>
__attribute__((always_inline)) inline void
MovedPoints(const WarpGeometry & gg,
            const double *       index,
            const V &            xi,
            const V (&u)[3],
            const V (&w)[3],
            V (&pm)[3],
            V (&pf)[3])
{
  for (unsigned int i = 0; i < 3; ++i)
  {
    V point = gg.origin[i] - V{};
    point   = point + (gg.matrix[i][0] - V{}) * xi;
    point   = point + (gg.matrix[i][1] * index[1] - V{});
    point   = point + (gg.matrix[i][2] * index[2] - V{});
    pm[i]   = point + u[i];
    pf[i]   = point + w[i];
  }
}

/** Four values of one image's warp at the continuous indices c, inside the interpolator's
 * bounds where inside is set (elsewhere 0), by every branch of the interpolator: an axis
 * whose fraction is not positive or whose upper neighbour lies past the buffer is skipped
 * (its neighbours are read at the lower voxel and the step along it not taken), an index
 * below the buffer is clamped to its first voxel, as the interpolator does. For blocks
 * with a lane off the trilinear branch, which are few: kept out of line so that the common
 * path stays small. */
__attribute__((target("avx2"), noinline)) inline __m256d
SampleFourBordersAVX2(const WarpGeometry & g, const __m256d * c, __m256d inside)
{
  __m256d distance[3];
  __m256d skipped[3];
  __m256d offset = _mm256_setzero_pd();
  for (unsigned int d = 0; d < 3; ++d)
  {
    const __m256d floor = LibraryFloorAVX2(c[d]);
    const __m256d first = _mm256_set1_pd(g.first[d]);
    const __m256d base  = _mm256_blendv_pd(floor, first, _mm256_cmp_pd(floor, first, _CMP_LT_OQ));
    distance[d]         = _mm256_sub_pd(c[d], base);
    skipped[d]          = _mm256_or_pd(_mm256_cmp_pd(distance[d], _mm256_setzero_pd(), _CMP_LE_OQ),
                              _mm256_cmp_pd(base, _mm256_set1_pd(g.last[d]), _CMP_GE_OQ));
    offset              = _mm256_add_pd(offset, _mm256_mul_pd(_mm256_sub_pd(base, first), _mm256_set1_pd(g.stride[d])));
  }
  alignas(16) int lane[4];
  alignas(16) int step[3][4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lane), _mm256_cvttpd_epi32(_mm256_and_pd(offset, inside)));
  for (unsigned int d = 0; d < 3; ++d)
  {
    const __m256d taken = _mm256_andnot_pd(skipped[d], inside);
    _mm_store_si128(reinterpret_cast<__m128i *>(step[d]),
                    _mm256_cvttpd_epi32(_mm256_and_pd(_mm256_set1_pd(g.stride[d]), taken)));
  }
  alignas(32) double corner[8][4];
  for (unsigned int k = 0; k < 4; ++k)
  {
    const double * const p  = g.buffer + lane[k];
    const int            sx = step[0][k];
    const int            sy = step[1][k];
    const int            sz = step[2][k];
    corner[0][k]            = p[0];
    corner[1][k]            = p[sx];
    corner[2][k]            = p[sy];
    corner[3][k]            = p[sy + sx];
    corner[4][k]            = p[sz];
    corner[5][k]            = p[sz + sx];
    corner[6][k]            = p[sz + sy];
    corner[7][k]            = p[sz + sy + sx];
  }
  // A skipped axis keeps the lower value: the interpolator's branch without that step.
  const __m256d valx00 = LerpUnlessAVX2(_mm256_load_pd(corner[0]), _mm256_load_pd(corner[1]), distance[0], skipped[0]);
  const __m256d valx10 = LerpUnlessAVX2(_mm256_load_pd(corner[2]), _mm256_load_pd(corner[3]), distance[0], skipped[0]);
  const __m256d valxx0 = LerpUnlessAVX2(valx00, valx10, distance[1], skipped[1]);
  const __m256d valx01 = LerpUnlessAVX2(_mm256_load_pd(corner[4]), _mm256_load_pd(corner[5]), distance[0], skipped[0]);
  const __m256d valx11 = LerpUnlessAVX2(_mm256_load_pd(corner[6]), _mm256_load_pd(corner[7]), distance[0], skipped[0]);
  const __m256d valxx1 = LerpUnlessAVX2(valx01, valx11, distance[1], skipped[1]);
  return _mm256_and_pd(LerpUnlessAVX2(valxx0, valxx1, distance[2], skipped[2]), inside);
}

/** Four continuous indices c of one image's warp, as the scalar warp forms them from the
 * points p, tested against the interpolator's bounds (outside: 0), then the sampler's
 * trilinear branch, or the voxel's own value at a whole-voxel index. When a lane inside the
 * bounds takes neither, the four go through the interpolator's border branches instead. */
__attribute__((target("avx2"), always_inline)) inline __m256d
SampleFourAVX2(const WarpGeometry & g, const __m256d * p)
{
  __m256d cv[3];
  for (unsigned int k = 0; k < 3; ++k)
  {
    cv[k] = _mm256_sub_pd(p[k], _mm256_set1_pd(g.origin[k]));
  }
  __m256d c[3];
  __m256d inside = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  for (unsigned int r = 0; r < 3; ++r)
  {
    __m256d sum = _mm256_setzero_pd();
    for (unsigned int k = 0; k < 3; ++k)
    {
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(g.matrix[r][k]), cv[k]));
    }
    c[r]   = sum;
    inside = _mm256_and_pd(inside, _mm256_cmp_pd(sum, _mm256_set1_pd(g.low[r]), _CMP_GE_OQ));
    inside = _mm256_and_pd(inside, _mm256_cmp_pd(sum, _mm256_set1_pd(g.high[r]), _CMP_LT_OQ));
  }
  __m256d distance[3];
  __m256d fast   = inside;
  __m256d whole  = inside;
  __m256d offset = _mm256_setzero_pd();
  for (unsigned int d = 0; d < 3; ++d)
  {
    const __m256d base = LibraryFloorAVX2(c[d]);
    distance[d]        = _mm256_sub_pd(c[d], base);
    fast               = _mm256_and_pd(fast, _mm256_cmp_pd(base, _mm256_set1_pd(g.first[d]), _CMP_GE_OQ));
    fast               = _mm256_and_pd(fast, _mm256_cmp_pd(base, _mm256_set1_pd(g.last[d]), _CMP_LT_OQ));
    fast               = _mm256_and_pd(fast, _mm256_cmp_pd(distance[d], _mm256_setzero_pd(), _CMP_GT_OQ));
    whole              = _mm256_and_pd(whole, _mm256_cmp_pd(base, _mm256_set1_pd(g.first[d]), _CMP_GE_OQ));
    whole              = _mm256_and_pd(whole, _mm256_cmp_pd(base, _mm256_set1_pd(g.last[d]), _CMP_LE_OQ));
    whole              = _mm256_and_pd(whole, _mm256_cmp_pd(distance[d], _mm256_setzero_pd(), _CMP_EQ_OQ));
    offset             = _mm256_add_pd(offset,
                           _mm256_mul_pd(_mm256_sub_pd(base, _mm256_set1_pd(g.first[d])), _mm256_set1_pd(g.stride[d])));
  }
  // A whole-voxel index in all three axes is the interpolator's first case: the voxel's own
  // value, wherever it lies in the buffer.
  if (_mm256_movemask_pd(_mm256_andnot_pd(_mm256_or_pd(fast, whole), inside)) != 0)
  {
    return SampleFourBordersAVX2(g, c, inside);
  }
  // Whole numbers below 2^30 in the lanes they serve; the others read the first voxel.
  alignas(16) int lane[4];
  alignas(16) int voxel[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lane), _mm256_cvttpd_epi32(_mm256_and_pd(offset, fast)));
  _mm_store_si128(reinterpret_cast<__m128i *>(voxel), _mm256_cvttpd_epi32(_mm256_and_pd(offset, whole)));
  const __m256d own = _mm256_setr_pd(g.buffer[voxel[0]], g.buffer[voxel[1]], g.buffer[voxel[2]], g.buffer[voxel[3]]);
  const auto    sy  = static_cast<OffsetValueType>(g.stride[1]);
  const auto    sz  = static_cast<OffsetValueType>(g.stride[2]);
  // Each lane's two neighbours along x lie side by side: one 128-bit load per pair, lanes 0
  // and 2 in one register and 1 and 3 in the other, then unpacked into the eight vectors.
  __m256d               low[4];
  __m256d               high[4];
  const OffsetValueType rows[4] = { 0, sy, sz, sz + sy };
  for (unsigned int r = 0; r < 4; ++r)
  {
    const double * const p0 = g.buffer + lane[0] + rows[r];
    const double * const p1 = g.buffer + lane[1] + rows[r];
    const double * const p2 = g.buffer + lane[2] + rows[r];
    const double * const p3 = g.buffer + lane[3] + rows[r];
    const __m256d        a  = _mm256_set_m128d(_mm_loadu_pd(p2), _mm_loadu_pd(p0));
    const __m256d        b  = _mm256_set_m128d(_mm_loadu_pd(p3), _mm_loadu_pd(p1));
    low[r]                  = _mm256_unpacklo_pd(a, b);
    high[r]                 = _mm256_unpackhi_pd(a, b);
  }
  __m256d value;
  TrilinearFromRows(low, high, distance, value);
  return _mm256_or_pd(_mm256_and_pd(value, fast), _mm256_and_pd(own, whole));
}

/** Both warps and the moment products over voxels [0, count) of one line, four at a time
 * (plain loads rather than gathers, which are slow on some processors),
 * the point of voxel x being the grid's index-to-point transform at (x0 + x, y, z). Returns
 * the number of voxels done, a multiple of four. */
inline __attribute__((target("avx2"))) SizeValueType
WarpLineAVX2(const WarpGeometry & gg,
             const WarpGeometry & mg,
             const WarpGeometry & fg,
             const double *       index,
             const double *       u,
             const double *       w,
             double *             M,
             double *             F,
             double *             A,
             double *             Bm,
             double *             C,
             SizeValueType        count)
{
  SizeValueType x = 0;
  for (; x + 4 <= count; x += 4)
  {
    const __m256d xi = _mm256_add_pd(_mm256_set1_pd(index[0] + static_cast<double>(x)), _mm256_setr_pd(0, 1, 2, 3));
    __m256d          ux[3];
    __m256d          wx[3];
    for (unsigned int i = 0; i < 3; ++i)
    {
      const double * const ui = u + 3 * x + i;
      const double * const wi = w + 3 * x + i;
      ux[i]                   = _mm256_setr_pd(ui[0], ui[3], ui[6], ui[9]);
      wx[i]                   = _mm256_setr_pd(wi[0], wi[3], wi[6], wi[9]);
    }
    __m256d pm[3];
    __m256d pf[3];
    MovedPoints(gg, index, xi, ux, wx, pm, pf);
    const __m256d mv = SampleFourAVX2(mg, pm);
    const __m256d fv = SampleFourAVX2(fg, pf);
    _mm256_storeu_pd(M + x, mv);
    _mm256_storeu_pd(F + x, fv);
    _mm256_storeu_pd(A + x, _mm256_mul_pd(fv, fv));
    _mm256_storeu_pd(Bm + x, _mm256_mul_pd(mv, mv));
    _mm256_storeu_pd(C + x, _mm256_mul_pd(fv, mv));
  }
  return x;
}

// This compiler's AVX-512 headers start some results from a deliberately undefined
// register, which its own uninitialized-use check then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

/** The library's floor, eight at a time. */
__attribute__((target("avx512f"), always_inline)) inline __m512d
LibraryFloorAVX512(__m512d c)
{
  const __m512d twice = _mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), c), _mm512_set1_pd(0.5));
  return _mm512_floor_pd(
    _mm512_mul_pd(_mm512_roundscale_pd(twice, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), _mm512_set1_pd(0.5)));
}

/** The 128 bits at base + offset[l] for the eight lanes l: lanes 0, 2, 4 and 6 in the first
 * register, 1, 3, 5 and 7 in the second; unpacked, their first doubles and their second
 * ones. */
__attribute__((target("avx512f"), always_inline)) inline void
NeighbourPairsAVX512(const double * base, const int * offset, __m512d & first, __m512d & second)
{
  const __m256d a0 = _mm256_set_m128d(_mm_loadu_pd(base + offset[2]), _mm_loadu_pd(base + offset[0]));
  const __m256d a1 = _mm256_set_m128d(_mm_loadu_pd(base + offset[6]), _mm_loadu_pd(base + offset[4]));
  const __m256d b0 = _mm256_set_m128d(_mm_loadu_pd(base + offset[3]), _mm_loadu_pd(base + offset[1]));
  const __m256d b1 = _mm256_set_m128d(_mm_loadu_pd(base + offset[7]), _mm_loadu_pd(base + offset[5]));
  const __m512d a  = _mm512_insertf64x4(_mm512_castpd256_pd512(a0), a1, 1);
  const __m512d b  = _mm512_insertf64x4(_mm512_castpd256_pd512(b0), b1, 1);
  first            = _mm512_unpacklo_pd(a, b);
  second           = _mm512_unpackhi_pd(a, b);
}

/** SampleFourAVX2 for eight points: the continuous indices, bounds and trilinear branch
 * eight lanes a register, the conditions in mask registers. When a lane inside the bounds
 * takes neither the trilinear branch nor the voxel's own value, each half goes through
 * SampleFourAVX2, which takes it through the border branches. */
__attribute__((target("avx512f"), always_inline)) inline __m512d
SampleEightAVX512(const WarpGeometry & g, const __m512d * p)
{
  __m512d cv[3];
  for (unsigned int k = 0; k < 3; ++k)
  {
    cv[k] = _mm512_sub_pd(p[k], _mm512_set1_pd(g.origin[k]));
  }
  __m512d  c[3];
  __mmask8 inside = 0xFF;
  for (unsigned int r = 0; r < 3; ++r)
  {
    __m512d sum = _mm512_setzero_pd();
    for (unsigned int k = 0; k < 3; ++k)
    {
      sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_set1_pd(g.matrix[r][k]), cv[k]));
    }
    c[r] = sum;
    inside &= _mm512_cmp_pd_mask(sum, _mm512_set1_pd(g.low[r]), _CMP_GE_OQ) &
              _mm512_cmp_pd_mask(sum, _mm512_set1_pd(g.high[r]), _CMP_LT_OQ);
  }
  __m512d  distance[3];
  __mmask8 fast   = inside;
  __mmask8 whole  = inside;
  __m512d  offset = _mm512_setzero_pd();
  for (unsigned int d = 0; d < 3; ++d)
  {
    const __m512d base  = LibraryFloorAVX512(c[d]);
    const __m512d first = _mm512_set1_pd(g.first[d]);
    distance[d]         = _mm512_sub_pd(c[d], base);
    const __mmask8 from = _mm512_cmp_pd_mask(base, first, _CMP_GE_OQ);
    fast &= from & _mm512_cmp_pd_mask(base, _mm512_set1_pd(g.last[d]), _CMP_LT_OQ) &
            _mm512_cmp_pd_mask(distance[d], _mm512_setzero_pd(), _CMP_GT_OQ);
    whole &= from & _mm512_cmp_pd_mask(base, _mm512_set1_pd(g.last[d]), _CMP_LE_OQ) &
             _mm512_cmp_pd_mask(distance[d], _mm512_setzero_pd(), _CMP_EQ_OQ);
    offset = _mm512_add_pd(offset, _mm512_mul_pd(_mm512_sub_pd(base, first), _mm512_set1_pd(g.stride[d])));
  }
  if ((inside & ~(fast | whole)) != 0)
  {
    __m256d halves[2][3];
    for (unsigned int k = 0; k < 3; ++k)
    {
      halves[0][k] = _mm512_castpd512_pd256(p[k]);
      halves[1][k] = _mm512_extractf64x4_pd(p[k], 1);
    }
    const __m256d low = SampleFourAVX2(g, halves[0]);
    return _mm512_insertf64x4(_mm512_castpd256_pd512(low), SampleFourAVX2(g, halves[1]), 1);
  }
  alignas(32) int lane[8];
  alignas(32) int voxel[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lane), _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(fast, offset)));
  _mm256_store_si256(reinterpret_cast<__m256i *>(voxel), _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(whole, offset)));
  const __m512d own = _mm512_setr_pd(g.buffer[voxel[0]],
                                     g.buffer[voxel[1]],
                                     g.buffer[voxel[2]],
                                     g.buffer[voxel[3]],
                                     g.buffer[voxel[4]],
                                     g.buffer[voxel[5]],
                                     g.buffer[voxel[6]],
                                     g.buffer[voxel[7]]);
  const auto    sy  = static_cast<OffsetValueType>(g.stride[1]);
  const auto    sz  = static_cast<OffsetValueType>(g.stride[2]);
  __m512d       low[4];
  __m512d       high[4];
  const OffsetValueType rows[4] = { 0, sy, sz, sz + sy };
  for (unsigned int r = 0; r < 4; ++r)
  {
    NeighbourPairsAVX512(g.buffer + rows[r], lane, low[r], high[r]);
  }
  __m512d value;
  TrilinearFromRows(low, high, distance, value);
  // fast and whole never meet: each lane is the trilinear value, its own voxel's or +0.
  return _mm512_mask_mov_pd(_mm512_maskz_mov_pd(fast, value), whole, own);
}

/** WarpLineAVX2 eight voxels at a time, then four. */
inline __attribute__((target("avx512f"))) SizeValueType
WarpLineAVX512(const WarpGeometry & gg,
               const WarpGeometry & mg,
               const WarpGeometry & fg,
               const double *       index,
               const double *       u,
               const double *       w,
               double *             M,
               double *             F,
               double *             A,
               double *             Bm,
               double *             C,
               SizeValueType        count)
{
  SizeValueType x = 0;
  for (; x + 8 <= count; x += 8)
  {
    const __m512d xi =
      _mm512_add_pd(_mm512_set1_pd(index[0] + static_cast<double>(x)), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
    __m512d ux[3];
    __m512d wx[3];
    SplitEightVectorsAVX512(
      _mm512_loadu_pd(u + 3 * x), _mm512_loadu_pd(u + 3 * x + 8), _mm512_loadu_pd(u + 3 * x + 16), ux);
    SplitEightVectorsAVX512(
      _mm512_loadu_pd(w + 3 * x), _mm512_loadu_pd(w + 3 * x + 8), _mm512_loadu_pd(w + 3 * x + 16), wx);
    __m512d pm[3];
    __m512d pf[3];
    MovedPoints(gg, index, xi, ux, wx, pm, pf);
    const __m512d mv = SampleEightAVX512(mg, pm);
    const __m512d fv = SampleEightAVX512(fg, pf);
    _mm512_storeu_pd(M + x, mv);
    _mm512_storeu_pd(F + x, fv);
    _mm512_storeu_pd(A + x, _mm512_mul_pd(fv, fv));
    _mm512_storeu_pd(Bm + x, _mm512_mul_pd(mv, mv));
    _mm512_storeu_pd(C + x, _mm512_mul_pd(fv, mv));
  }
  const double rest[3] = { index[0] + static_cast<double>(x), index[1], index[2] };
  return x + WarpLineAVX2(gg, mg, fg, rest, u + 3 * x, w + 3 * x, M + x, F + x, A + x, Bm + x, C + x, count - x);
}
#pragma GCC diagnostic pop

#endif
} // namespace LocalCriteriaOptimizerDetail

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::EvaluateHighOrderTermsFused()
{
  using LocalCriteriaOptimizerDetail::Reuse;
  static_assert(ImageDimension == 3, "the fused passes are written for three dimensions");
  using VectorType = PixelType;

  const FixedImageType *        fixed   = this->GetFixedImage();
  const MovingImageType *       moving  = this->GetMovingImage();
  const DisplacementFieldType * forward = this->GetDisplacementField();
  const DisplacementFieldType * inverse = m_InverseDeformationField.GetPointer();
  const RegionType              region  = forward->GetLargestPossibleRegion();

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

  // 1. Both warps as the warp filter computes them (the point of the output index plus the
  // field, tested against the interpolator's buffer, then its linear interpolation, edge
  // padding 0), and the three products of the local moments.
  m_MovingImageInterpolator->SetInputImage(moving);
  m_FixedImageInterpolator->SetInputImage(fixed);
  using SamplerType = TrilinearSampler<InterpolatorType>;
  const SamplerType        movingSampler(m_MovingImageInterpolator.GetPointer());
  const SamplerType        fixedSampler(m_FixedImageInterpolator.GetPointer());
  const VectorType * const u = forward->GetBufferPointer();
  const VectorType * const w = inverse->GetBufferPointer();
  // The output grid of the warps: the fixed image's geometry over the fields' region.
  const ScalarImageType * const grid = m_WarpedFixedImage.GetPointer();
  // The images' own index and point transforms and the interpolators' bounds, held in
  // locals of the loop (the same operations in the same order) so that the stores of the
  // loop do not make them reload.
  using Matrices        = DisplacementFieldSquaringDetail::ImageMatrices<ImageDimension>;
  using WarpGeometry    = LocalCriteriaOptimizerDetail::WarpGeometry;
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
  // The AVX2 lines hold offsets in 32 bits, and their lanes off the trilinear branch read
  // the first voxel's neighbours, which must exist.
  const auto fitsLanes = [](const ScalarImageType * image)
  {
    const auto & size = image->GetBufferedRegion().GetSize();
    return image->GetBufferedRegion().GetNumberOfPixels() < (SizeValueType{ 1 } << 30) && size[0] > 1 && size[1] > 1 &&
           size[2] > 1;
  };
  const bool lanes4 = m_UseAVX2 && ProcessorHasAVX2() && fitsLanes(moving) && fitsLanes(fixed);
  const bool lanes8 = lanes4 && m_UseAVX512 && ProcessorHasAVX512();
  ParallelizeRegion(
    region,
    [=](const RegionType & piece)
    {
      using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
      const WarpGeometry mg     = movingGeometry;
      const WarpGeometry fg     = fixedGeometry;
      const WarpGeometry gg     = gridGeometry;
      const auto         sample = [](const WarpGeometry & g, const SamplerType & sampler, const double * p)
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
        // Voxel x of the line, as the AVX2 lines compute it four at a time.
        const auto voxel = [&](SizeValueType x)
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
        };
        SizeValueType x = 0;
#ifdef ITK_AVX2_DISPATCH
        if (lanes4)
        {
          const double lineIndex[ImageDimension] = { static_cast<double>(lineStart[0]),
                                                     static_cast<double>(lineStart[1]),
                                                     static_cast<double>(lineStart[2]) };
          x                                      = (lanes8 ? LocalCriteriaOptimizerDetail::WarpLineAVX512
                                                          : LocalCriteriaOptimizerDetail::WarpLineAVX2)(gg,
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
#endif
        for (; x < count; ++x)
        {
          voxel(x);
        }
      }
    });

  // The interpolators would otherwise keep the images of this level alive.
  m_MovingImageInterpolator->SetInputImage(nullptr);
  m_FixedImageInterpolator->SetInputImage(nullptr);

  // 2. The local moments smoothed, and their boundary treatment, applied where they are read.
  const double * const sd         = m_SimilarityCriteriaStandardDeviations;
  ScalarImageType *    moments[3] = { m_FixedMoment, m_MovingMoment, m_CrossMoment };
  SmoothGivenFieldsInPlace(moments, 3, sd);
  using LocalCriteriaOptimizerDetail::MomentLevelsOf;
  simd::MomentLevels         levels[4] = {};
  const simd::MomentLevels * treatment = m_BoundaryCheck ? levels : nullptr;
  if (m_BoundaryCheck)
  {
    levels[0] = MomentLevelsOf(m_FixedMoment.GetPointer());
    levels[1] = MomentLevelsOf(m_MovingMoment.GetPointer());
    levels[2] = MomentLevelsOf(m_CrossMoment.GetPointer());
  }

  // 3. The gradient terms, smoothed together.
  this->GradientTerms(third);
  DisplacementFieldType * terms[3] = { m_FirstTerm, m_SecondTerm, third };
  SmoothGivenFieldsInPlace(terms, 3, sd);

  // 4. The normaliser, and its own boundary treatment.
  this->Normaliser(treatment);
  if (m_BoundaryCheck)
  {
    levels[3] = MomentLevelsOf(m_WarpedFixedImage.GetPointer());
  }

  // 5. rho and the force.
  this->Force(treatment, third);
  m_LocalCorrelationImage = m_CrossMoment;
  m_ForceField            = m_FirstTerm;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::GradientTerms(DisplacementFieldType * third)
{
  // The gradients of both warped images as the single-precision gradient filter gives them
  // (central differences, border voxels repeated, rotated to physical axes), widened.
  const ScalarImageType * const grid   = m_WarpedFixedImage.GetPointer();
  const RegionType              region = grid->GetBufferedRegion();
  float                         coefficients[ImageDimension][3];
  LocalCriteriaOptimizerDetail::DerivativeCoefficients<ImageDimension>(grid->GetSpacing().GetDataPointer(),
                                                                       coefficients);
  simd::GradientTermsGeometry geometry;
  for (unsigned int i = 0; i < ImageDimension; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      geometry.coefficients[i][k] = static_cast<double>(coefficients[i][k]);
      geometry.direction[i][k]    = grid->GetDirection()[i][k];
    }
  }
  const double * const F  = m_WarpedFixedImage->GetBufferPointer();
  const double * const M  = m_WarpedMovingImage->GetBufferPointer();
  double * const       T1 = m_FirstTerm->GetBufferPointer()->GetDataPointer();
  double * const       T2 = m_SecondTerm->GetBufferPointer()->GetDataPointer();
  double * const       T3 = third->GetBufferPointer()->GetDataPointer();
  ParallelizeRegion(
    region,
    [&](const RegionType & piece)
    {
      for (ImageScanlineConstIterator<ScalarImageType> it(grid, piece); !it.IsAtEnd(); it.NextLine())
      {
        const IndexType         lineStart = it.GetIndex();
        const OffsetValueType   v         = grid->ComputeOffset(lineStart);
        const OffsetValueType * strides   = grid->GetOffsetTable();
        simd::GradientTermsLine line;
        for (unsigned int i = 0; i < ImageDimension; ++i)
        {
          const auto pos = lineStart[i] - region.GetIndex(i);
          line.below[i]  = pos > 0 ? -strides[i] : 0;
          line.above[i]  = pos + 1 < static_cast<IndexValueType>(region.GetSize(i)) ? strides[i] : 0;
        }
        const SizeValueType count = piece.GetSize(0);
        line.startsAtBorder       = lineStart[0] == region.GetIndex(0);
        line.endsAtBorder = lineStart[0] + static_cast<IndexValueType>(count) == region.GetUpperIndex()[0] + 1;
        simd::GradientTermsOfLine(geometry, line, F + v, M + v, T1 + 3 * v, T2 + 3 * v, T3 + 3 * v, count);
      }
    });
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::Normaliser(const simd::MomentLevels * levels)
{
  // Into the warped fixed image's buffer, which nothing reads any more.
  const double * const A = m_FixedMoment->GetBufferPointer();
  const double * const B = m_MovingMoment->GetBufferPointer();
  double * const       D = m_WarpedFixedImage->GetBufferPointer();
  ParallelizeRange(m_WarpedFixedImage->GetBufferedRegion().GetNumberOfPixels(),
                   [=](SizeValueType first, SizeValueType last)
                   { simd::NormaliserOfVoxels(A + first, B + first, D + first, last - first, levels); });
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LocalCriteriaOptimizer<TFixedImage, TMovingImage, TDisplacementField>::Force(const simd::MomentLevels *    levels,
                                                                             const DisplacementFieldType * third)
{
  // rho = C / D into C's buffer, and the force G(cross) / D + (the self terms G(F grad F) / A
  // - G(M grad M) / B) into the first vector buffer.
  const double * const A  = m_FixedMoment->GetBufferPointer();
  const double * const B  = m_MovingMoment->GetBufferPointer();
  double * const       C  = m_CrossMoment->GetBufferPointer();
  const double * const D  = m_WarpedFixedImage->GetBufferPointer();
  double * const       T1 = m_FirstTerm->GetBufferPointer()->GetDataPointer();
  const double * const T2 = m_SecondTerm->GetBufferPointer()->GetDataPointer();
  const double * const T3 = third->GetBufferPointer()->GetDataPointer();
  ParallelizeRange(m_CrossMoment->GetBufferedRegion().GetNumberOfPixels(),
                   [=](SizeValueType first, SizeValueType last)
                   {
                     simd::ForceOfVoxels(A + first,
                                         B + first,
                                         C + first,
                                         D + first,
                                         T1 + 3 * first,
                                         T2 + 3 * first,
                                         T3 + 3 * first,
                                         last - first,
                                         levels);
                   });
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
  const unsigned char * mask  = m_MaskOnFixedGrid ? m_MaskOnFixedGrid->GetBufferPointer() + voxel : nullptr;
  simd::UpdateSums      sums;
  simd::UpdateOfVoxels(m_ForceField->GetBufferPointer()[voxel].GetDataPointer(),
                       m_LocalCorrelationImage->GetBufferPointer() + voxel,
                       mask,
                       static_cast<double>(m_SigmaI),
                       update.GetDataPointer(),
                       1,
                       sums);
  if (globalData && sums.kept != 0)
  {
    auto * const global = static_cast<GlobalDataStruct *>(globalData);
    global->m_SumOfSquaredCriterion += sums.criterion;
    global->m_NumberOfPixelsProcessed += 1;
    global->m_SumOfSquaredChange += sums.change;
  }
  return update;
}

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
  // The sums line by line, merged in scan order whatever the split into work units.
  const SizeValueType           lineLength = update->GetBufferedRegion().GetSize(0);
  const SizeValueType           lines = lineLength == 0 ? 0 : update->GetBufferedRegion().GetNumberOfPixels() / lineLength;
  std::vector<simd::UpdateSums> lineSums(lines);

  const double * const        force  = m_ForceField->GetBufferPointer()->GetDataPointer();
  const double * const        rho    = m_LocalCorrelationImage->GetBufferPointer();
  const unsigned char * const mask   = m_MaskOnFixedGrid ? m_MaskOnFixedGrid->GetBufferPointer() : nullptr;
  double * const              out    = update->GetBufferPointer()->GetDataPointer();
  const double                sigmaI = static_cast<double>(m_SigmaI);
  simd::UpdateSums * const    sums   = lineSums.data();
  ParallelizeRange(lines,
                   [=](SizeValueType first, SizeValueType last)
                   {
                     for (SizeValueType l = first; l < last; ++l)
                     {
                       const SizeValueType v = l * lineLength;
                       simd::UpdateOfVoxels(
                         force + 3 * v, rho + v, mask ? mask + v : nullptr, sigmaI, out + 3 * v, lineLength, sums[l]);
                     }
                   });

  auto * const global = static_cast<GlobalDataStruct *>(this->GetGlobalDataPointer());
  for (const simd::UpdateSums & s : lineSums)
  {
    global->m_SumOfSquaredCriterion += s.criterion;
    global->m_SumOfSquaredChange += s.change;
    global->m_NumberOfPixelsProcessed += s.kept;
  }
  this->ReleaseGlobalDataPointer(global);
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
