#ifndef itkLaneSmoothing_hxx
#define itkLaneSmoothing_hxx

#include "lcc/itkLaneSmoothing.h"
#include "lcc/itkVoxelWiseOperations.hxx"
#include "simd/itkGaussianLanes.h"

#include "field/itkPassPieces.h"
#include "itkImageScanlineIterator.h"
#include "itkRecursiveGaussianImageFilter.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace itk
{
namespace LCCFieldHelpersDetail
{
using simd::GaussianCoefficients;
using simd::GaussianLanes;
using simd::LaneRun;
using simd::RowGroup;
using simd::CopyRowGroup;
using simd::FilterLanes;
using simd::FilterLanesBeforeNext;
using simd::FilterLanesInCache;

/** The coefficients of the library's zero-order recursive Gaussian along one axis, read
 * from the filter itself so that they are the same bits. */
template<typename TImage>
class GaussianCoefficientReader : public RecursiveGaussianImageFilter<TImage, TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(GaussianCoefficientReader);
  using Self    = GaussianCoefficientReader;
  using Pointer = SmartPointer<Self>;
  itkNewMacro(Self);

  GaussianCoefficients
  Read(double sigma, double spacing)
  {
    this->SetSigma(sigma);
    this->SetZeroOrder();
    this->SetUp(spacing);
    return GaussianCoefficients{ this->m_N0,  this->m_N1,  this->m_N2,  this->m_N3,  this->m_D1,
                                 this->m_D2,  this->m_D3,  this->m_D4,  this->m_M1,  this->m_M2,
                                 this->m_M3,  this->m_M4,  this->m_BN1, this->m_BN2, this->m_BN3,
                                 this->m_BN4, this->m_BM1, this->m_BM2, this->m_BM3, this->m_BM4 };
  }

protected:
  GaussianCoefficientReader()           = default;
  ~GaussianCoefficientReader() override = default;
};

/** Filters one bundle of lanes of an image in place: lane l starts at base[l], its samples
 * stride apart. Along axes 1 and 2 a full bundle is one run of neighbouring doubles,
 * filtered where it lies; other bundles are gathered into in first and scattered back.
 * From memory (not inCache), a full bundle asks meanwhile for the rows of the run that
 * follows it, starting at next (null: none). */
inline void
FilterBundle(double * const               image,
             const SizeValueType *        base,
             const unsigned int           lanes,
             const bool                   contiguous,
             const SizeValueType          stride,
             const SizeValueType          ln,
             const GaussianCoefficients & k,
             double * const               in,
             double * const               causal,
             double * const               anti,
             const bool                   inCache,
             const double * const         next = nullptr)
{
  constexpr unsigned int L      = GaussianLanes;
  const auto             filter = inCache ? FilterLanesInCache : FilterLanes;
  if (contiguous)
  {
    const LaneRun run{ image + base[0], stride, image + base[0], stride, causal, anti, ln };
    if (inCache)
    {
      FilterLanesInCache(k, run);
    }
    else
    {
      FilterLanesBeforeNext(k, run, next);
    }
    return;
  }
  for (SizeValueType i = 0; i < ln; ++i)
  {
    double * const row = in + i * L;
    for (unsigned int l = 0; l < lanes; ++l)
    {
      row[l] = image[base[l] + i * stride];
    }
    for (unsigned int l = lanes; l < L; ++l)
    {
      row[l] = 0.0;
    }
  }
  filter(k, LaneRun{ in, L, in, L, causal, anti, ln });
  for (SizeValueType i = 0; i < ln; ++i)
  {
    const double * const row = in + i * L;
    for (unsigned int l = 0; l < lanes; ++l)
    {
      image[base[l] + i * stride] = row[l];
    }
  }
}

/** Work space of one work unit: a row group's bundles and the recursions' scratch arrays,
 * each starting on a cache line. Their rows are a whole number of cache lines: not one
 * of the kernels' loads then spans two. */
struct LaneScratch
{
  LaneScratch(SizeValueType bundleSamples, SizeValueType longest)
    : storage(new double[(bundleSamples + 2 * longest) * GaussianLanes + lineDoubles])
  {
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    in                 = storage.get() + (lineBytes - address % lineBytes) % lineBytes / sizeof(double);
    causal             = in + bundleSamples * GaussianLanes;
    anti               = causal + longest * GaussianLanes;
  }
  static constexpr std::size_t lineBytes   = 64;
  static constexpr std::size_t lineDoubles = lineBytes / sizeof(double);
  static_assert(GaussianLanes % lineDoubles == 0, "a row of a bundle is whole cache lines");
  std::unique_ptr<double[]> storage;
  double *                  in;
  double *                  causal;
  double *                  anti;
};

/** Smooths one z-plane of an nc-component buffer of n0 x n1 pixels in place along axis 0
 * (kx) and then along axis 1 (ky): the plane stays in the cache between the two. A group
 * of fewer rows, or bundle of fewer lanes, is taken as a whole one reaching into its
 * neighbours, filtered before them and copied back for its own rows or lanes only: no
 * lanes of zeros filtered, nothing gathered lane by lane. That group is the plane's
 * first, so that each group's copy asks for the next one's rows, and the last group for
 * the next plane's first. */
inline void
SmoothPlaneInPlace(double * const               plane,
                   const unsigned int           nc,
                   const SizeValueType          n0,
                   const SizeValueType          n1,
                   const GaussianCoefficients & kx,
                   const GaussianCoefficients & ky,
                   LaneScratch &                scratch)
{
  constexpr unsigned int L          = GaussianLanes;
  const SizeValueType    rowLen     = nc * n0;
  double * const         in         = scratch.in;
  const auto             filterRows = [&](SizeValueType y, unsigned int rows, SizeValueType back)
  {
    // Rows y to y + rows - 1 in, the first back of them back.
    CopyRowGroup(RowGroup{ plane + y * rowLen, rowLen, nc, n0, rows, in }, true);
    for (unsigned int c = 0; c < nc; ++c)
    {
      double * const bundle = in + c * n0 * L;
      FilterLanesInCache(kx, LaneRun{ bundle, L, bundle, L, scratch.causal, scratch.anti, n0 });
    }
    CopyRowGroup(RowGroup{ plane + y * rowLen, rowLen, nc, n0, static_cast<unsigned int>(back), in }, false);
  };
  if (n1 < L)
  {
    filterRows(0, static_cast<unsigned int>(n1), n1);
  }
  else
  {
    const SizeValueType partial = n1 % L;
    if (partial != 0)
    {
      filterRows(0, L, partial);
    }
    for (SizeValueType y = partial; y < n1; y += L)
    {
      filterRows(y, L, L);
    }
  }

  double * const causal = scratch.causal;
  double * const anti   = scratch.anti;
  if (rowLen < L)
  {
    SizeValueType base[L];
    for (unsigned int l = 0; l < rowLen; ++l)
    {
      base[l] = l;
    }
    FilterBundle(plane, base, static_cast<unsigned int>(rowLen), false, rowLen, n1, ky, in, causal, anti, true);
    return;
  }
  const SizeValueType partial = rowLen % L;
  if (partial != 0)
  {
    FilterLanesInCache(ky, LaneRun{ plane, rowLen, in, L, causal, anti, n1 });
    for (SizeValueType i = 0; i < n1; ++i)
    {
      std::copy_n(in + i * L, partial, plane + i * rowLen);
    }
  }
  for (SizeValueType start = partial; start < rowLen; start += L)
  {
    FilterLanesInCache(ky, LaneRun{ plane + start, rowLen, plane + start, rowLen, causal, anti, n1 });
  }
}

/** Smooths count nc-component buffers of size n in place: every z-plane along axes 0 and 1
 * (kx, ky), then bundles of GaussianLanes neighbouring doubles of a slice along axis 2
 * (kz). */
inline void
SmoothBuffersInPlace(double * const * const       data,
                     const unsigned int           count,
                     const unsigned int           nc,
                     const SizeValueType *        n,
                     const GaussianCoefficients & kx,
                     const GaussianCoefficients & ky,
                     const GaussianCoefficients & kz)
{
  constexpr unsigned int L        = GaussianLanes;
  const SizeValueType    sliceLen = nc * n[0] * n[1];
  ParallelizeRange(count * n[2],
                   [=](SizeValueType first, SizeValueType last)
                   {
                     LaneScratch scratch(std::max<SizeValueType>(nc * n[0], n[1]), std::max(n[0], n[1]));
                     for (SizeValueType p = first; p < last; ++p)
                     {
                       SmoothPlaneInPlace(data[p / n[2]] + (p % n[2]) * sliceLen, nc, n[0], n[1], kx, ky, scratch);
                     }
                   });
  const SizeValueType bundles = (sliceLen + L - 1) / L;
  ParallelizeRange(bundles,
                   [=](SizeValueType first, SizeValueType last)
                   {
                     LaneScratch   scratch(n[2], n[2]);
                     SizeValueType base[L];
                     for (SizeValueType b = first; b < last; ++b)
                     {
                       const SizeValueType start = b * L;
                       const auto lanes = static_cast<unsigned int>(std::min<SizeValueType>(L, sliceLen - start));
                       for (unsigned int l = 0; l < lanes; ++l)
                       {
                         base[l] = start + l;
                       }
                       for (unsigned int c = 0; c < count; ++c)
                       {
                         // The same lanes of the next image, or the next bundle of the first one if whole.
                         const double * next = nullptr;
                         if (c + 1 < count)
                         {
                           next = data[c + 1] + start;
                         }
                         else if (b + 1 < last && start + 2 * L <= sliceLen)
                         {
                           next = data[0] + start + L;
                         }
                         FilterBundle(data[c],
                                      base,
                                      lanes,
                                      lanes == L,
                                      sliceLen,
                                      n[2],
                                      kz,
                                      scratch.in,
                                      scratch.causal,
                                      scratch.anti,
                                      false,
                                      next);
                       }
                     }
                   });
}

/** The library's three recursive Gaussian filters, axis by axis. */
template<typename TImage>
typename TImage::Pointer
SmoothWithFilters(const TImage * image, const double * sigma)
{
  using FilterType = RecursiveGaussianImageFilter<TImage, TImage>;

  // A pipeline-free view of the argument's buffer: the first pass reads it without running
  // whatever filter produced it, and, not being in place, never writes it.
  typename TImage::Pointer input = TImage::New();
  input->Graft(image);

  typename FilterType::Pointer smoother[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    smoother[d] = FilterType::New();
    smoother[d]->SetZeroOrder();
    smoother[d]->SetSigma(sigma[d]);
    smoother[d]->SetDirection(d);
    if (d == 0)
    {
      smoother[d]->SetInput(input);
    }
    else
    {
      // The later passes overwrite the previous pass's scratch result: one allocation in all.
      smoother[d]->SetInput(smoother[d - 1]->GetOutput());
      smoother[d]->InPlaceOn();
    }
  }
  smoother[2]->Update();
  typename TImage::Pointer result = smoother[2]->GetOutput();
  result->DisconnectPipeline();
  return result;
}

/** Whether the lane engine reproduces the library's filters on this image: a whole
 * buffer, at least four voxels along every axis (the library refuses fewer), a positive
 * spacing and window. Otherwise the library's filters run, errors included. */
template<typename TImage>
bool
LaneSmoothingApplies(const TImage * image, const double * sigma)
{
  if (image->GetBufferedRegion() != image->GetLargestPossibleRegion())
  {
    return false;
  }
  for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
  {
    if (image->GetBufferedRegion().GetSize(d) < 4 || !(image->GetSpacing()[d] >= 1e-8) || !(sigma[d] > 0.0))
    {
      return false;
    }
  }
  return TImage::ImageDimension == 3;
}
} // end namespace LCCFieldHelpersDetail

template<typename TImage>
typename TImage::Pointer
SmoothGivenField(const SmartPointer<TImage> & image, const double * sigma)
{
  using namespace LCCFieldHelpersDetail;
  if (image.IsNull() || sigma == nullptr)
  {
    itkGenericExceptionMacro(<< "SmoothGivenField: the image or the standard deviations are missing");
  }
  if (!LaneSmoothingApplies(image.GetPointer(), sigma))
  {
    return SmoothWithFilters(image.GetPointer(), sigma);
  }
  typename TImage::Pointer result = NewImageLike<TImage>(image.GetPointer());
  using RegionType                = typename TImage::RegionType;
  const TImage * const in         = image.GetPointer();
  TImage * const       out        = result.GetPointer();
  ParallelizeRegion(out->GetBufferedRegion(),
                    [in, out](const RegionType & piece)
                    {
                      ImageScanlineConstIterator<TImage> itIn(in, piece);
                      ImageScanlineIterator<TImage>      itOut(out, piece);
                      for (; !itOut.IsAtEnd(); itIn.NextLine(), itOut.NextLine())
                      {
                        for (; !itOut.IsAtEndOfLine(); ++itIn, ++itOut)
                        {
                          itOut.Set(itIn.Get());
                        }
                      }
                    });
  TImage * const images[1] = { out };
  SmoothGivenFieldsInPlace(images, 1, sigma);
  return result;
}

template<typename TImage>
void
SmoothGivenFieldsInPlace(TImage * const * images, unsigned int count, const double * sigma)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TImage::PixelType;
  if (count == 0)
  {
    return;
  }
  if (images == nullptr || sigma == nullptr)
  {
    itkGenericExceptionMacro(<< "SmoothGivenFieldsInPlace: the images or the standard deviations are missing");
  }
  for (unsigned int c = 0; c < count; ++c)
  {
    if (images[c] == nullptr)
    {
      itkGenericExceptionMacro(<< "SmoothGivenFieldsInPlace: an image is missing");
    }
    if (images[c]->GetBufferedRegion() != images[0]->GetBufferedRegion() ||
        images[c]->GetSpacing() != images[0]->GetSpacing())
    {
      itkGenericExceptionMacro(<< "SmoothGivenFieldsInPlace: the images do not share one grid");
    }
  }
  if (!LaneSmoothingApplies(images[0], sigma))
  {
    for (unsigned int c = 0; c < count; ++c)
    {
      const typename TImage::Pointer smoothed = SmoothWithFilters(images[c], sigma);
      std::copy_n(smoothed->GetBufferPointer(),
                  images[c]->GetBufferedRegion().GetNumberOfPixels(),
                  images[c]->GetBufferPointer());
    }
    return;
  }
  constexpr unsigned int nc = NumberOfComponents<PixelType>();
  static_assert(sizeof(PixelType) == nc * sizeof(double), "pixels of doubles only");
  SizeValueType n[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    n[d] = images[0]->GetBufferedRegion().GetSize(d);
  }
  std::vector<double *> buffers(count);
  for (unsigned int c = 0; c < count; ++c)
  {
    buffers[c] = reinterpret_cast<double *>(images[c]->GetBufferPointer());
  }
  auto                 reader = GaussianCoefficientReader<TImage>::New();
  GaussianCoefficients k[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    k[d] = reader->Read(sigma[d], images[0]->GetSpacing()[d]);
  }
  SmoothBuffersInPlace(buffers.data(), count, nc, n, k[0], k[1], k[2]);
}
} // end namespace itk

#endif
