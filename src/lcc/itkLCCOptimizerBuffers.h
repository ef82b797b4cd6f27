#ifndef itkLCCOptimizerBuffers_h
#define itkLCCOptimizerBuffers_h

/** \file
 * \brief The buffers of the LCC optimizer's fused passes: allocated on the grid, kept from
 * one iteration to the next, or views of buffers lent by the registration filter; and the
 * constants the passes take (the derivative's coefficients, a moment's boundary levels), the
 * mask resampled onto the grid, and the library's gradient as a field (the reference path). */

#include "itkDerivativeOperator.h"
#include "itkGradientImageFilter.h"
#include "itkImageScanlineIterator.h"
#include "itkMath.h"
#include "itkMatrix.h"
#include "itkMultiThreaderBase.h"
#include "lcc/itkLCCFieldHelpers.h"
#include "simd/itkLCCTermsKernels.h"

namespace itk
{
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
/** The mask looked up at the physical point of every voxel of the grid (nearest
 * neighbour, outside the mask's buffer counts as outside): 1 where its value is greater
 * than 0, else 0. */
template<typename TMaskMap, typename TMask, typename TGrid>
typename TMaskMap::Pointer
MaskOnGrid(const TMask * mask, const TGrid * grid)
{
  constexpr unsigned int ImageDimension = TMaskMap::ImageDimension;
  using RegionType                      = typename TMaskMap::RegionType;
  using IndexType                       = typename TMaskMap::IndexType;
  const RegionType maskRegion           = mask->GetBufferedRegion();
  // Continuous mask index of voxel i of the force grid: c = A i + b, with
  // A = (mask index from point) (point from grid index), b = (mask index from point) (grid origin - mask origin).
  using MatrixType = Matrix<double, ImageDimension, ImageDimension>;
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

  const typename TMaskMap::Pointer result = TMaskMap::New();
  result->SetRegions(grid->GetBufferedRegion());
  result->Allocate(false);

  TMaskMap * const           out      = result.GetPointer();
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<ImageDimension>(
    out->GetBufferedRegion(),
    [mask, maskRegion, out, A, b](const RegionType & region)
    {
      for (ImageScanlineIterator<TMaskMap> it(out, region); !it.IsAtEnd(); it.NextLine())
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
  return result;
}

/** A view of count pixels at data, on the region and geometry of the grid; the image does
 * not own them: whoever lent them keeps them alive while the view is read. */
template<typename TImage, typename TGrid>
typename TImage::Pointer
ViewOnGrid(typename TImage::PixelType * data, const TGrid * grid, const typename TImage::RegionType & region)
{
  auto container = TImage::PixelContainer::New();
  container->SetImportPointer(data, region.GetNumberOfPixels(), false);
  auto view = TImage::New();
  view->SetRegions(region);
  view->SetPixelContainer(container);
  AllocateOnGrid(view.GetPointer(), grid, region);
  return view;
}

/** A second image on the field's pixels (it shares the container, which it keeps alive),
 * on the region and geometry of the grid. */
template<typename TImage, typename TGrid>
typename TImage::Pointer
ShareOnGrid(TImage * field, const TGrid * grid, const typename TImage::RegionType & region)
{
  auto view = TImage::New();
  view->SetRegions(region);
  view->SetPixelContainer(field->GetPixelContainer());
  AllocateOnGrid(view.GetPointer(), grid, region);
  return view;
}
/** The image's gradient as the single-precision gradient filter gives it, widened to a
 * vector field on its grid. */
template<typename TGradient, typename TField, typename TImage>
typename TField::Pointer
GradientAsField(const TImage * image)
{
  using GradientFilterType                            = GradientImageFilter<TImage, float, float, TGradient>;
  typename GradientFilterType::Pointer gradientFilter = GradientFilterType::New();
  gradientFilter->SetInput(image);
  gradientFilter->Update();
  const TGradient * const gradient = gradientFilter->GetOutput();

  const typename TField::Pointer field = TField::New();
  field->SetRegions(image->GetBufferedRegion());
  field->SetOrigin(image->GetOrigin());
  field->SetSpacing(image->GetSpacing());
  field->SetDirection(image->GetDirection());
  field->Allocate(false);

  TField * const             out      = field.GetPointer();
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<TImage::ImageDimension>(
    field->GetBufferedRegion(),
    [gradient, out](const typename TImage::RegionType & region)
    {
      ImageScanlineConstIterator<TGradient> itIn(gradient, region);
      ImageScanlineIterator<TField>         itOut(out, region);
      for (; !itOut.IsAtEnd(); itIn.NextLine(), itOut.NextLine())
      {
        for (; !itOut.IsAtEndOfLine(); ++itIn, ++itOut)
        {
          const typename TGradient::PixelType & g = itIn.Get();
          typename TField::PixelType            v;
          for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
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
/** kernel(geometry, line, offset, count) on every line of the grid's buffer in parallel:
 * the derivative taps and direction of the grid, and each line's neighbours and borders. */
template<typename TImage, typename TKernel>
void
ForEachGradientLine(const TImage * grid, TKernel && kernel)
{
  constexpr unsigned int      Dimension = TImage::ImageDimension;
  using RegionType                      = typename TImage::RegionType;
  const RegionType            region    = grid->GetBufferedRegion();
  float                       coefficients[Dimension][3];
  DerivativeCoefficients<Dimension>(grid->GetSpacing().GetDataPointer(), coefficients);
  simd::GradientTermsGeometry geometry;
  for (unsigned int i = 0; i < Dimension; ++i)
  {
    for (unsigned int k = 0; k < 3; ++k)
    {
      geometry.coefficients[i][k] = static_cast<double>(coefficients[i][k]);
      geometry.direction[i][k]    = grid->GetDirection()[i][k];
    }
  }
  ParallelizeRegion(region,
                    [&](const RegionType & piece)
                    {
                      for (ImageScanlineConstIterator<TImage> it(grid, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        const auto              lineStart = it.GetIndex();
                        const OffsetValueType   v         = grid->ComputeOffset(lineStart);
                        const OffsetValueType * strides   = grid->GetOffsetTable();
                        simd::GradientTermsLine line;
                        for (unsigned int i = 0; i < Dimension; ++i)
                        {
                          const auto pos = lineStart[i] - region.GetIndex(i);
                          line.below[i]  = pos > 0 ? -strides[i] : 0;
                          line.above[i]  = pos + 1 < static_cast<IndexValueType>(region.GetSize(i)) ? strides[i] : 0;
                        }
                        const SizeValueType count = piece.GetSize(0);
                        line.startsAtBorder       = lineStart[0] == region.GetIndex(0);
                        line.endsAtBorder =
                          lineStart[0] + static_cast<IndexValueType>(count) == region.GetUpperIndex()[0] + 1;
                        kernel(geometry, line, v, count);
                      }
                    });
}

} // namespace LocalCriteriaOptimizerDetail
} // end namespace itk

#endif