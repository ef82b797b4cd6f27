#ifndef itkLCCFieldHelpers_hxx
#define itkLCCFieldHelpers_hxx

#include "itkLCCFieldHelpers.h"
#include "itkAVX2Dispatch.h"

#include "itkImageScanlineIterator.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"
#include "itkNumericTraits.h"
#include "itkRecursiveGaussianImageFilter.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace itk
{
namespace LCCFieldHelpersDetail
{
/** Splits the region into the multi-threader's default number of work units and runs body
 * on each piece. */
template<unsigned int VDimension, typename TBody>
void
ParallelizeRegion(const ImageRegion<VDimension> & region, TBody && body)
{
  if (region.GetNumberOfPixels() == 0)
  {
    return;
  }
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<VDimension>(region, std::forward<TBody>(body), nullptr);
}

template<typename TImageA, typename TImageB>
void
CheckOperands(const TImageA * a, const TImageB * b, const char * function)
{
  if (a == nullptr || b == nullptr)
  {
    itkGenericExceptionMacro(<< function << ": an operand is missing");
  }
  if (!b->GetBufferedRegion().IsInside(a->GetBufferedRegion()))
  {
    itkGenericExceptionMacro(<< function << ": the second operand is not buffered over the first operand's region "
                             << a->GetBufferedRegion() << " but over " << b->GetBufferedRegion());
  }
}

/** A new image of type TOutput with the regions and geometry of model, pixels not set. */
template<typename TOutput, typename TModel>
typename TOutput::Pointer
NewImageLike(const TModel * model)
{
  typename TOutput::Pointer result = TOutput::New();
  result->SetRegions(model->GetBufferedRegion());
  result->SetOrigin(model->GetOrigin());
  result->SetSpacing(model->GetSpacing());
  result->SetDirection(model->GetDirection());
  result->Allocate(false);
  return result;
}

/** result(x) = f(a(x), b(x)) over the result's buffered region, in parallel. */
template<typename TOutput, typename TImageA, typename TImageB, typename TFunction>
void
VoxelWise(TOutput * result, const TImageA * a, const TImageB * b, TFunction f)
{
  using RegionType = typename TOutput::RegionType;
  ParallelizeRegion(result->GetBufferedRegion(),
                    [result, a, b, f](const RegionType & region)
                    {
                      ImageScanlineConstIterator<TImageA> itA(a, region);
                      ImageScanlineConstIterator<TImageB> itB(b, region);
                      ImageScanlineIterator<TOutput>      itOut(result, region);
                      while (!itOut.IsAtEnd())
                      {
                        while (!itOut.IsAtEndOfLine())
                        {
                          itOut.Set(f(itA.Get(), itB.Get()));
                          ++itA;
                          ++itB;
                          ++itOut;
                        }
                        itA.NextLine();
                        itB.NextLine();
                        itOut.NextLine();
                      }
                    });
}

struct Add
{
  double
  operator()(double a, double b) const
  {
    return a + b;
  }
};

struct Subtract
{
  double
  operator()(double a, double b) const
  {
    return a - b;
  }
};

struct Multiply
{
  double
  operator()(double a, double b) const
  {
    return a * b;
  }
};

struct Divide
{
  double
  operator()(double a, double b) const
  {
    return a / b;
  }
};

/** Calls body with the functor of the operation code; codes other than 0, 1, 2 throw,
 * rather than leave the result's pixels unset. */
template<typename TBody>
void
DispatchOperation(int op, const char * function, TBody && body)
{
  switch (op)
  {
    case 0:
      body(Add{});
      break;
    case 1:
      body(Subtract{});
      break;
    case 2:
      body(Multiply{});
      break;
    default:
      itkGenericExceptionMacro(<< function << ": unknown operation code " << op
                               << " (0 addition, 1 subtraction, 2 multiplication)");
  }
}

template<typename TPixel>
constexpr unsigned int
NumberOfComponents()
{
  if constexpr (std::is_arithmetic<TPixel>::value)
  {
    return 1;
  }
  else
  {
    return TPixel::Dimension;
  }
}

/** Components i < n of a combined with the scalar b; the others stay those of a. */
template<typename TPixel, typename TFunction>
inline TPixel
CombineWithScalar(TPixel a, double b, unsigned int n, TFunction f)
{
  if constexpr (std::is_arithmetic<TPixel>::value)
  {
    (void)n;
    return static_cast<TPixel>(f(a, b));
  }
  else
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      a[i] = f(a[i], b);
    }
    return a;
  }
}

/** Components i < n of a combined with those of b; the others stay those of a. */
template<typename TPixel, typename TFunction>
inline TPixel
CombineComponents(TPixel a, const TPixel & b, unsigned int n, TFunction f)
{
  for (unsigned int i = 0; i < n; ++i)
  {
    a[i] = f(a[i], b[i]);
  }
  return a;
}

template<typename TPixel>
void
CheckComponentCount(unsigned int n, const char * function)
{
  if (n > NumberOfComponents<TPixel>())
  {
    itkGenericExceptionMacro(<< function << ": " << n << " components requested of a pixel of "
                             << NumberOfComponents<TPixel>());
  }
}

/** The coefficients of the library's zero-order recursive Gaussian along one axis, read
 * from the filter itself so that they are the same bits. */
struct GaussianCoefficients
{
  double N0, N1, N2, N3, D1, D2, D3, D4, M1, M2, M3, M4, BN1, BN2, BN3, BN4, BM1, BM2, BM3, BM4;
};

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

/** Lines filtered together: independent recursions hide each other's latency. */
constexpr unsigned int GaussianLanes = 16;

/** The buffers of one bundle of lanes: sample i of lane l is data[i * dataStride + l] and
 * goes to dest[i * destStride + l]; causal and anti are scratch arrays of ln *
 * GaussianLanes doubles. */
struct LaneRun
{
  const double * data;
  SizeValueType  dataStride;
  double *       dest;
  SizeValueType  destStride;
  double *       causal;
  double *       anti;
  SizeValueType  ln;
};

/** The library's causal and anti-causal recursions (FilterDataArray) run on
 * GaussianLanes lines at once: sample i of lane l is data[i * dataStride + l], and the
 * result goes to dest[i * destStride + l]. Every lane sees the same operations in the same
 * order as one line in the library. dest may be data itself: sample i is written once the
 * anti-causal pass no longer reads it, four samples behind. causal and anti are scratch
 * arrays of ln * GaussianLanes doubles. */
__attribute__((always_inline)) inline void
FilterLanesBody(const GaussianCoefficients & k, const LaneRun & run)
{
  const double * const data       = run.data;
  const SizeValueType  dataStride = run.dataStride;
  double * const       dest       = run.dest;
  const SizeValueType  destStride = run.destStride;
  double * const       causal     = run.causal;
  double * const       anti       = run.anti;
  const SizeValueType  ln         = run.ln;
  constexpr unsigned int L   = GaussianLanes;
  const auto             row = [data, dataStride](SizeValueType i) { return data + i * dataStride; };
  {
    const double * const d0 = row(0);
    const double * const d1 = row(1);
    const double * const d2 = row(2);
    const double * const d3 = row(3);
    double * const       o0 = causal;
    double * const       o1 = causal + L;
    double * const       o2 = causal + 2 * L;
    double * const       o3 = causal + 3 * L;
    for (unsigned int l = 0; l < L; ++l)
    {
      const double v1 = d0[l];
      o0[l]           = v1 * k.N0 + v1 * k.N1 + v1 * k.N2 + v1 * k.N3;
      o1[l]           = d1[l] * k.N0 + v1 * k.N1 + v1 * k.N2 + v1 * k.N3;
      o2[l]           = d2[l] * k.N0 + d1[l] * k.N1 + v1 * k.N2 + v1 * k.N3;
      o3[l]           = d3[l] * k.N0 + d2[l] * k.N1 + d1[l] * k.N2 + v1 * k.N3;
      o0[l] -= v1 * k.BN1 + v1 * k.BN2 + v1 * k.BN3 + v1 * k.BN4;
      o1[l] -= o0[l] * k.D1 + v1 * k.BN2 + v1 * k.BN3 + v1 * k.BN4;
      o2[l] -= o1[l] * k.D1 + o0[l] * k.D2 + v1 * k.BN3 + v1 * k.BN4;
      o3[l] -= o2[l] * k.D1 + o1[l] * k.D2 + o0[l] * k.D3 + v1 * k.BN4;
    }
  }
  // Rows far apart (along axes 1 and 2) defeat the processor's own prefetching: ask for
  // the bundle's row a few samples ahead.
  constexpr SizeValueType ahead = 8;
  for (SizeValueType i = 4; i < ln; ++i)
  {
    if (i + ahead < ln)
    {
      // Every cache line of the row, aligned or not.
      const char * const next = reinterpret_cast<const char *>(row(i + ahead));
      for (unsigned int byte = 0; byte < L * sizeof(double); byte += 64)
      {
        __builtin_prefetch(next + byte);
      }
      __builtin_prefetch(next + L * sizeof(double) - 1);
    }
    double * const       o  = causal + i * L;
    const double * const o1 = o - L;
    const double * const o2 = o - 2 * L;
    const double * const o3 = o - 3 * L;
    const double * const o4 = o - 4 * L;
    const double * const d  = row(i);
    const double * const d1 = row(i - 1);
    const double * const d2 = row(i - 2);
    const double * const d3 = row(i - 3);
    for (unsigned int l = 0; l < L; ++l)
    {
      o[l] = d[l] * k.N0 + d1[l] * k.N1 + d2[l] * k.N2 + d3[l] * k.N3;
      o[l] -= o1[l] * k.D1 + o2[l] * k.D2 + o3[l] * k.D3 + o4[l] * k.D4;
    }
  }

  // Sample j of the result, the causal part plus the anti-causal one.
  const auto write = [&](SizeValueType j)
  {
    const double * const c = causal + j * L;
    const double * const a = anti + j * L;
    double * const       r = dest + j * destStride;
    for (unsigned int l = 0; l < L; ++l)
    {
      r[l] = c[l] + a[l];
    }
  };
  {
    const SizeValueType  e  = ln - 1;
    const double * const d0 = row(e);
    const double * const d1 = row(e - 1);
    const double * const d2 = row(e - 2);
    double * const       a0 = anti + e * L;
    double * const       a1 = a0 - L;
    double * const       a2 = a0 - 2 * L;
    double * const       a3 = a0 - 3 * L;
    for (unsigned int l = 0; l < L; ++l)
    {
      const double v2 = d0[l];
      a0[l]           = v2 * k.M1 + v2 * k.M2 + v2 * k.M3 + v2 * k.M4;
      a1[l]           = d0[l] * k.M1 + v2 * k.M2 + v2 * k.M3 + v2 * k.M4;
      a2[l]           = d1[l] * k.M1 + d0[l] * k.M2 + v2 * k.M3 + v2 * k.M4;
      a3[l]           = d2[l] * k.M1 + d1[l] * k.M2 + d0[l] * k.M3 + v2 * k.M4;
      a0[l] -= v2 * k.BM1 + v2 * k.BM2 + v2 * k.BM3 + v2 * k.BM4;
      a1[l] -= a0[l] * k.D1 + v2 * k.BM2 + v2 * k.BM3 + v2 * k.BM4;
      a2[l] -= a1[l] * k.D1 + a0[l] * k.D2 + v2 * k.BM3 + v2 * k.BM4;
      a3[l] -= a2[l] * k.D1 + a1[l] * k.D2 + a0[l] * k.D3 + v2 * k.BM4;
    }
  }
  for (SizeValueType i = ln - 4; i > 0; --i)
  {
    double * const       a  = anti + (i - 1) * L;
    const double * const a1 = a + L;
    const double * const a2 = a + 2 * L;
    const double * const a3 = a + 3 * L;
    const double * const a4 = a + 4 * L;
    const double * const d  = row(i);
    const double * const d1 = row(i + 1);
    const double * const d2 = row(i + 2);
    const double * const d3 = row(i + 3);
    for (unsigned int l = 0; l < L; ++l)
    {
      a[l] = d[l] * k.M1 + d1[l] * k.M2 + d2[l] * k.M3 + d3[l] * k.M4;
      a[l] -= a1[l] * k.D1 + a2[l] * k.D2 + a3[l] * k.D3 + a4[l] * k.D4;
    }
    // Sample i + 3 was read for the last time.
    write(i + 3);
  }
  for (SizeValueType j = std::min<SizeValueType>(3, ln - 1) + 1; j > 0; --j)
  {
    write(j - 1);
  }
}

#ifdef ITK_AVX2_DISPATCH
/** FilterLanesBody on four doubles a register. The lanes are independent and each keeps
 * its operations and their order; AVX2 alone, without fused multiply-adds, so that every
 * product and sum is rounded as in the default code. */
__attribute__((target("avx2"))) inline void
FilterLanesAVX2(const GaussianCoefficients & k, const LaneRun & run)
{
  FilterLanesBody(k, run);
}
#endif

/** FilterLanesBody, with AVX2 where the processor has it. */
inline void
FilterLanes(const GaussianCoefficients & k, const LaneRun & run)
{
#ifdef ITK_AVX2_DISPATCH
  if (ProcessorHasAVX2())
  {
    FilterLanesAVX2(k, run);
    return;
  }
#endif
  FilterLanesBody(k, run);
}

/** Runs body(first, last) on pieces of [0, count) in parallel. */
template<typename TBody>
void
ParallelizeRange(SizeValueType count, TBody && body)
{
  if (count == 0)
  {
    return;
  }
  ImageRegion<1> range;
  range.SetIndex(0, 0);
  range.SetSize(0, count);
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<1>(
    range,
    [&body](const ImageRegion<1> & piece)
    {
      const auto first = static_cast<SizeValueType>(piece.GetIndex(0));
      body(first, first + piece.GetSize(0));
    },
    nullptr);
}

/** Filters one bundle of lanes of an image in place: lane l starts at base[l], its samples
 * stride apart. Along axes 1 and 2 a full bundle is one run of neighbouring doubles,
 * filtered where it lies; other bundles are gathered into in first and scattered back. */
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
             double * const               anti)
{
  constexpr unsigned int L = GaussianLanes;
  if (contiguous)
  {
    FilterLanes(k, LaneRun{ image + base[0], stride, image + base[0], stride, causal, anti, ln });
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
  FilterLanes(k, LaneRun{ in, L, in, L, causal, anti, ln });
  for (SizeValueType i = 0; i < ln; ++i)
  {
    const double * const row = in + i * L;
    for (unsigned int l = 0; l < lanes; ++l)
    {
      image[base[l] + i * stride] = row[l];
    }
  }
}

/** Smooths nc-component buffers of size n along one axis, in place, GaussianLanes lines
 * at a time. Along axes 1 and 2 the lanes of a bundle are neighbouring doubles of one row
 * or slice; along axis 0 they are consecutive lines. */
inline void
SmoothAxisInPlace(double * const * const       data,
                  const unsigned int           count,
                  const unsigned int           nc,
                  const SizeValueType *        n,
                  const unsigned int           axis,
                  const GaussianCoefficients & k)
{
  constexpr unsigned int L        = GaussianLanes;
  const SizeValueType    rowLen   = nc * n[0];
  const SizeValueType    sliceLen = rowLen * n[1];
  const SizeValueType    ln       = n[axis];
  // Bundles: along axis 0, groups of L lines; along axis 1, runs of L doubles of a row,
  // rows of every slice; along axis 2, runs of L doubles of a slice.
  const SizeValueType runLen        = axis == 0 ? nc * n[1] * n[2] : (axis == 1 ? rowLen : sliceLen);
  const SizeValueType runs          = axis == 1 ? n[2] : 1;
  const SizeValueType stride        = axis == 0 ? nc : (axis == 1 ? rowLen : sliceLen);
  const SizeValueType bundlesPerRun = (runLen + L - 1) / L;
  ParallelizeRange(bundlesPerRun * runs,
                   [=](SizeValueType first, SizeValueType last)
                   {
                     const std::unique_ptr<double[]> in(new double[ln * L]);
                     const std::unique_ptr<double[]> out(new double[ln * L]);
                     const std::unique_ptr<double[]> anti(new double[ln * L]);
                     SizeValueType                   base[L];
                     for (SizeValueType b = first; b < last; ++b)
                     {
                       const SizeValueType run   = b / bundlesPerRun;
                       const SizeValueType start = (b % bundlesPerRun) * L;
                       const auto lanes = static_cast<unsigned int>(std::min<SizeValueType>(L, runLen - start));
                       for (unsigned int l = 0; l < lanes; ++l)
                       {
                         const SizeValueType j = start + l;
                         base[l]               = axis == 0 ? (j % nc) + (j / nc) * rowLen : run * sliceLen + j;
                       }
                       const bool contiguous = axis != 0 && lanes == L;
                       for (unsigned int c = 0; c < count; ++c)
                       {
                         FilterBundle(data[c], base, lanes, contiguous, stride, ln, k, in.get(), out.get(), anti.get());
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

template<typename TImageA, typename TImageB>
typename TImageA::Pointer
Operation(const SmartPointer<TImageA> & a, const SmartPointer<TImageB> & b, int op)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TImageA::PixelType;
  CheckOperands(a.GetPointer(), b.GetPointer(), "Operation");
  typename TImageA::Pointer result;
  DispatchOperation(op,
                    "Operation",
                    [&](auto f)
                    {
                      result = NewImageLike<TImageA>(a.GetPointer());
                      VoxelWise(result.GetPointer(),
                                a.GetPointer(),
                                b.GetPointer(),
                                [f](const PixelType & pa, double pb)
                                { return CombineWithScalar(pa, pb, NumberOfComponents<PixelType>(), f); });
                    });
  return result;
}

template<typename TFieldA, typename TFieldB>
typename TFieldA::Pointer
OperationV(const SmartPointer<TFieldA> & a, const SmartPointer<TFieldB> & b, int op, unsigned int n)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TFieldA::PixelType;
  CheckOperands(a.GetPointer(), b.GetPointer(), "OperationV");
  CheckComponentCount<PixelType>(n, "OperationV");
  typename TFieldA::Pointer result;
  DispatchOperation(op,
                    "OperationV",
                    [&](auto f)
                    {
                      result = NewImageLike<TFieldA>(a.GetPointer());
                      VoxelWise(result.GetPointer(),
                                a.GetPointer(),
                                b.GetPointer(),
                                [f, n](const PixelType & pa, const typename TFieldB::PixelType & pb)
                                { return CombineComponents(pa, pb, n, f); });
                    });
  return result;
}

template<typename TImageA, typename TImageB>
typename TImageA::Pointer
Division(const SmartPointer<TImageA> & a, const SmartPointer<TImageB> & b)
{
  using namespace LCCFieldHelpersDetail;
  CheckOperands(a.GetPointer(), b.GetPointer(), "Division");
  typename TImageA::Pointer result = NewImageLike<TImageA>(a.GetPointer());
  VoxelWise(result.GetPointer(), a.GetPointer(), b.GetPointer(), [](double pa, double pb) { return pa / pb; });
  return result;
}

template<typename TField, typename TScalarImage>
typename TField::Pointer
DivisionV(const SmartPointer<TField> & v, const SmartPointer<TScalarImage> & s, unsigned int n)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TField::PixelType;
  CheckOperands(v.GetPointer(), s.GetPointer(), "DivisionV");
  CheckComponentCount<PixelType>(n, "DivisionV");
  typename TField::Pointer result = NewImageLike<TField>(v.GetPointer());
  VoxelWise(result.GetPointer(),
            v.GetPointer(),
            s.GetPointer(),
            [n](const PixelType & pv, double ps) { return CombineWithScalar(pv, ps, n, Divide{}); });
  return result;
}

template<typename TImage>
typename TImage::Pointer
Sqrt(const SmartPointer<TImage> & a)
{
  using namespace LCCFieldHelpersDetail;
  CheckOperands(a.GetPointer(), a.GetPointer(), "Sqrt");
  typename TImage::Pointer result = NewImageLike<TImage>(a.GetPointer());
  // The operand is read twice through the binary loop; only the first read is used.
  VoxelWise(result.GetPointer(),
            a.GetPointer(),
            a.GetPointer(),
            [](double pa, double) { return pa > 0.0 ? std::sqrt(pa) : 0.0; });
  return result;
}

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
  auto reader = GaussianCoefficientReader<TImage>::New();
  for (unsigned int d = 0; d < 3; ++d)
  {
    const GaussianCoefficients k = reader->Read(sigma[d], images[0]->GetSpacing()[d]);
    SmoothAxisInPlace(buffers.data(), count, nc, n, d, k);
  }
}

template<typename TImage>
void
ComputeRange(const TImage * image, double & minimum, double & maximum)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType  = typename TImage::PixelType;
  using RegionType = typename TImage::RegionType;
  std::mutex lock;
  PixelType  low  = NumericTraits<PixelType>::max();
  PixelType  high = NumericTraits<PixelType>::NonpositiveMin();
  ParallelizeRegion(image->GetBufferedRegion(),
                    [image, &lock, &low, &high](const RegionType & piece)
                    {
                      PixelType localMinimum = NumericTraits<PixelType>::max();
                      PixelType localMaximum = NumericTraits<PixelType>::NonpositiveMin();
                      for (ImageScanlineConstIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        for (; !it.IsAtEndOfLine(); ++it)
                        {
                          const PixelType value = it.Get();
                          if (value > localMaximum)
                          {
                            localMaximum = value;
                          }
                          if (value < localMinimum)
                          {
                            localMinimum = value;
                          }
                        }
                      }
                      const std::lock_guard<std::mutex> guard(lock);
                      if (localMaximum > high)
                      {
                        high = localMaximum;
                      }
                      if (localMinimum < low)
                      {
                        low = localMinimum;
                      }
                    });
  minimum = low;
  maximum = high;
}

template<typename TImage>
BoundaryLevels
ComputeBoundaryLevels(const TImage * image, double minimum, double maximum)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType  = typename TImage::PixelType;
  using RegionType = typename TImage::RegionType;

  // The linear map onto [0, 1] of the library's intensity rescaling, without building the
  // rescaled image.
  constexpr double outputMinimum = 0.0;
  constexpr double outputMaximum = 1.0;
  BoundaryLevels   levels;
  if (Math::NotAlmostEquals(minimum, maximum))
  {
    levels.scale = (outputMaximum - outputMinimum) / (maximum - minimum);
  }
  else if (Math::NotAlmostEquals(maximum, NumericTraits<PixelType>::ZeroValue()))
  {
    levels.scale = (outputMaximum - outputMinimum) / maximum;
  }
  levels.shift = outputMinimum - minimum * levels.scale;

  // The smallest voxel above 7% of the range. Among equal minima (+0 and -0) the first in
  // scan order wins, as in a serial loop: work units are ranked by the buffer offset of
  // their first voxel.
  std::mutex      lock;
  PixelType       smallest     = 1e11;
  OffsetValueType smallestRank = NumericTraits<OffsetValueType>::max();
  const double    scale        = levels.scale;
  const double    shift        = levels.shift;
  ParallelizeRegion(image->GetBufferedRegion(),
                    [image, scale, shift, &lock, &smallest, &smallestRank](const RegionType & piece)
                    {
                      PixelType localSmallest = 1e11;
                      for (ImageScanlineConstIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        for (; !it.IsAtEndOfLine(); ++it)
                        {
                          const PixelType value = it.Get();
                          // The library's clamp onto [0, 1] would not change the comparison.
                          if (static_cast<double>(value) * scale + shift > 0.07 && value < localSmallest)
                          {
                            localSmallest = value;
                          }
                        }
                      }
                      const OffsetValueType             rank = image->ComputeOffset(piece.GetIndex());
                      const std::lock_guard<std::mutex> guard(lock);
                      if (localSmallest < smallest || (localSmallest == smallest && rank < smallestRank))
                      {
                        smallest     = localSmallest;
                        smallestRank = rank;
                      }
                    });
  levels.smallest = smallest;
  return levels;
}

template<typename TImage>
typename TImage::Pointer
BoundarySmoothing(const SmartPointer<TImage> & image, bool flag)
{
  using namespace LCCFieldHelpersDetail;
  if (!flag)
  {
    return image;
  }
  CheckOperands(image.GetPointer(), image.GetPointer(), "BoundarySmoothing");
  double minimum = 0.0;
  double maximum = 0.0;
  ComputeRange(image.GetPointer(), minimum, maximum);
  const BoundaryLevels     levels = ComputeBoundaryLevels(image.GetPointer(), minimum, maximum);
  typename TImage::Pointer result = NewImageLike<TImage>(image.GetPointer());
  VoxelWise(
    result.GetPointer(), image.GetPointer(), image.GetPointer(), [levels](double v, double) { return levels(v); });
  return result;
}
} // end namespace itk

#endif
