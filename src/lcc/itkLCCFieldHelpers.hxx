#ifndef itkLCCFieldHelpers_hxx
#define itkLCCFieldHelpers_hxx

#include "lcc/itkLCCFieldHelpers.h"
#include "simd/itkAVX2Dispatch.h"
#include "simd/itkLineReductions.h"

#include "itkImageScanlineIterator.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"
#include "itkNumericTraits.h"
#include "field/itkPassPieces.h"
#include "itkRecursiveGaussianImageFilter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace itk
{
namespace LCCFieldHelpersDetail
{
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

/** Lines filtered together: independent recursions hide each other's latency, and along
 * axis 2, where every sample of a bundle is a separate read from memory, a sample of 256
 * neighbouring bytes keeps more of those reads in flight than one of 128. */
constexpr unsigned int GaussianLanes = 32;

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

// The lane helpers pass registers of the widest lanes by value between functions that are
// always inlined into ones compiled for those instruction sets: no call between code of
// different vector widths remains, which is what the compiler's ABI warning is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

/** How FilterLanesOn holds its lanes: Value is W neighbouring lanes in registers; Load
 * and Store copy group j of a row of lanes at any address of a double, so that no
 * alignment of the group's type is assumed (the compiler may otherwise use loads that
 * need it). */
template<typename TValue, unsigned int VW>
struct PackedLanes
{
  using Value                     = TValue;
  static constexpr unsigned int W = VW;
  __attribute__((always_inline)) static Value
  Load(const double * row, unsigned int j)
  {
    Value v;
    std::memcpy(&v, row + j * W, sizeof(v));
    return v;
  }
  __attribute__((always_inline)) static void
  Store(double * row, unsigned int j, const Value & v)
  {
    std::memcpy(row + j * W, &v, sizeof(v));
  }
};

/** One lane at a time. */
using ScalarLanes = PackedLanes<double, 1>;

#ifdef ITK_AVX2_DISPATCH
typedef double FourDoubles __attribute__((vector_size(32)));
typedef double EightDoubles __attribute__((vector_size(64)));
/** Four lanes a register. */
using VectorLanes = PackedLanes<FourDoubles, 4>;
/** Eight lanes a register. */
using WideLanes = PackedLanes<EightDoubles, 8>;
#endif

/** The first four samples of one of the library's recursions, started from the edge
 * value x[0][j]: out[s][j] from x[1..3][j], the forward coefficients f, the boundary ones
 * b and the feedback ones d. */
template<typename TLanes>
__attribute__((always_inline)) inline void
StartRecursion(const double * const *         x,
               double * const *               out,
               const typename TLanes::Value * f,
               const typename TLanes::Value * b,
               const typename TLanes::Value * d)
{
  using V = typename TLanes::Value;
  for (unsigned int j = 0; j < GaussianLanes / TLanes::W; ++j)
  {
    const V e  = TLanes::Load(x[0], j);
    const V x1 = TLanes::Load(x[1], j);
    const V x2 = TLanes::Load(x[2], j);
    const V x3 = TLanes::Load(x[3], j);
    V       s0 = e * f[0] + e * f[1] + e * f[2] + e * f[3];
    V       s1 = x1 * f[0] + e * f[1] + e * f[2] + e * f[3];
    V       s2 = x2 * f[0] + x1 * f[1] + e * f[2] + e * f[3];
    V       s3 = x3 * f[0] + x2 * f[1] + x1 * f[2] + e * f[3];
    s0 -= e * b[0] + e * b[1] + e * b[2] + e * b[3];
    s1 -= s0 * d[0] + e * b[1] + e * b[2] + e * b[3];
    s2 -= s1 * d[0] + s0 * d[1] + e * b[2] + e * b[3];
    s3 -= s2 * d[0] + s1 * d[1] + s0 * d[2] + e * b[3];
    TLanes::Store(out[0], j, s0);
    TLanes::Store(out[1], j, s1);
    TLanes::Store(out[2], j, s2);
    TLanes::Store(out[3], j, s3);
  }
}

/** The rows of a LaneRun: sample i of the data, of the scratch arrays and of dest. */
struct LaneRows
{
  const LaneRun & run;
  const double *
  Data(SizeValueType i) const
  {
    return run.data + i * run.dataStride;
  }
  double *
  Causal(SizeValueType i) const
  {
    return run.causal + i * GaussianLanes;
  }
  double *
  Anti(SizeValueType i) const
  {
    return run.anti + i * GaussianLanes;
  }
  double *
  Dest(SizeValueType i) const
  {
    return run.dest + i * run.destStride;
  }
};

/** Both recursions' first four samples for every lane of the run (StartRecursion). */
template<typename TLanes>
__attribute__((always_inline)) inline void
StartBothRecursions(const GaussianCoefficients &   k,
                    const LaneRows &               rows,
                    const typename TLanes::Value * N,
                    const typename TLanes::Value * A,
                    const typename TLanes::Value * D)
{
  using V = typename TLanes::Value;
  {
    const V              boundary[4] = { k.BN1 - V{}, k.BN2 - V{}, k.BN3 - V{}, k.BN4 - V{} };
    const double * const x[4]        = { rows.Data(0), rows.Data(1), rows.Data(2), rows.Data(3) };
    double * const       out[4]      = { rows.Causal(0), rows.Causal(1), rows.Causal(2), rows.Causal(3) };
    StartRecursion<TLanes>(x, out, N, boundary, D);
  }
  {
    const SizeValueType  e           = rows.run.ln - 1;
    const V              boundary[4] = { k.BM1 - V{}, k.BM2 - V{}, k.BM3 - V{}, k.BM4 - V{} };
    const double * const x[4]        = { rows.Data(e), rows.Data(e), rows.Data(e - 1), rows.Data(e - 2) };
    double * const       out[4]      = { rows.Anti(e), rows.Anti(e - 1), rows.Anti(e - 2), rows.Anti(e - 3) };
    StartRecursion<TLanes>(x, out, A, boundary, D);
  }
}

/** The library's causal and anti-causal recursions (FilterDataArray) run on
 * GaussianLanes lines at once: sample i of lane l is data[i * dataStride + l], and the
 * result goes to dest[i * destStride + l]. Every lane sees the same operations in the same
 * order as one line in the library. dest may be data itself: sample i is written once the
 * anti-causal pass no longer reads it, four samples behind. causal and anti are scratch
 * arrays of ln * GaussianLanes doubles. TLanes::W lanes go together; the coefficients are
 * held in locals, which stores through the lanes cannot alias. */
template<typename TLanes>
__attribute__((always_inline)) inline void
FilterLanesOn(const GaussianCoefficients & k, const LaneRun & run)
{
  using V                   = typename TLanes::Value;
  constexpr unsigned int L  = GaussianLanes;
  constexpr unsigned int J  = L / TLanes::W;
  const SizeValueType    ln = run.ln;
  const LaneRows         rows{ run };
  // x - 0 is x, in every lane, bit for bit.
  const V N[4] = { k.N0 - V{}, k.N1 - V{}, k.N2 - V{}, k.N3 - V{} };
  const V A[4] = { k.M1 - V{}, k.M2 - V{}, k.M3 - V{}, k.M4 - V{} };
  const V D[4] = { k.D1 - V{}, k.D2 - V{}, k.D3 - V{}, k.D4 - V{} };
  StartBothRecursions<TLanes>(k, rows, N, A, D);
  // Rows far apart (along axes 1 and 2) defeat the processor's own prefetching: ask for
  // the bundle's row a few samples ahead.
  constexpr SizeValueType ahead = 8;
  // The sample just computed stays in a register for the next one: reading it back from
  // memory would add the store's forwarding delay to the recursion's critical path.
  V last[J];
  for (unsigned int j = 0; j < J; ++j)
  {
    last[j] = TLanes::Load(rows.Causal(3), j);
  }
  for (SizeValueType i = 4; i < ln; ++i)
  {
    if (i + ahead < ln)
    {
      // Every cache line of the row, aligned or not.
      const char * const next = reinterpret_cast<const char *>(rows.Data(i + ahead));
      for (unsigned int byte = 0; byte < L * sizeof(double); byte += 64)
      {
        __builtin_prefetch(next + byte);
      }
      __builtin_prefetch(next + L * sizeof(double) - 1);
    }
    double * const       o  = rows.Causal(i);
    const double * const o2 = rows.Causal(i - 2);
    const double * const o3 = rows.Causal(i - 3);
    const double * const o4 = rows.Causal(i - 4);
    const double * const d  = rows.Data(i);
    const double * const d1 = rows.Data(i - 1);
    const double * const d2 = rows.Data(i - 2);
    const double * const d3 = rows.Data(i - 3);
    for (unsigned int j = 0; j < J; ++j)
    {
      V c = TLanes::Load(d, j) * N[0] + TLanes::Load(d1, j) * N[1] + TLanes::Load(d2, j) * N[2] +
            TLanes::Load(d3, j) * N[3];
      c -= last[j] * D[0] + TLanes::Load(o2, j) * D[1] + TLanes::Load(o3, j) * D[2] + TLanes::Load(o4, j) * D[3];
      TLanes::Store(o, j, c);
      last[j] = c;
    }
  }

  for (unsigned int j = 0; j < J; ++j)
  {
    last[j] = TLanes::Load(rows.Anti(ln - 4), j);
  }
  for (SizeValueType i = ln - 4; i > 0; --i)
  {
    double * const       a  = rows.Anti(i - 1);
    const double * const a2 = rows.Anti(i + 1);
    const double * const a3 = rows.Anti(i + 2);
    const double * const a4 = rows.Anti(i + 3);
    const double * const d  = rows.Data(i);
    const double * const d1 = rows.Data(i + 1);
    const double * const d2 = rows.Data(i + 2);
    const double * const d3 = rows.Data(i + 3);
    // Sample i + 3, the causal part plus the anti-causal one, is written once its data
    // were read for the last time.
    const double * const c3 = rows.Causal(i + 3);
    double * const       r3 = rows.Dest(i + 3);
    for (unsigned int j = 0; j < J; ++j)
    {
      const V older = TLanes::Load(a4, j);
      V       b     = TLanes::Load(d, j) * A[0] + TLanes::Load(d1, j) * A[1] + TLanes::Load(d2, j) * A[2] +
            TLanes::Load(d3, j) * A[3];
      b -= last[j] * D[0] + TLanes::Load(a2, j) * D[1] + TLanes::Load(a3, j) * D[2] + older * D[3];
      TLanes::Store(a, j, b);
      last[j] = b;
      TLanes::Store(r3, j, TLanes::Load(c3, j) + older);
    }
  }
  for (SizeValueType i = std::min<SizeValueType>(3, ln - 1) + 1; i > 0; --i)
  {
    const double * const c = rows.Causal(i - 1);
    const double * const a = rows.Anti(i - 1);
    double * const       r = rows.Dest(i - 1);
    for (unsigned int j = 0; j < J; ++j)
    {
      TLanes::Store(r, j, TLanes::Load(c, j) + TLanes::Load(a, j));
    }
  }
}

/** FilterLanesOn one lane at a time. */
inline void
FilterLanesBody(const GaussianCoefficients & k, const LaneRun & run)
{
  FilterLanesOn<ScalarLanes>(k, run);
}

#ifdef ITK_AVX2_DISPATCH
/** FilterLanesOn four lanes a register. The lanes are independent and each keeps its
 * operations and their order; AVX2 alone, without fused multiply-adds, so that every
 * product and sum is rounded as in the default code. */
__attribute__((target("avx2"))) inline void
FilterLanesAVX2(const GaussianCoefficients & k, const LaneRun & run)
{
  FilterLanesOn<VectorLanes>(k, run);
}

/** FilterLanesOn eight lanes a register: half the instructions of four, which is what
 * limits the recursions where their rows are in the cache. AVX-512 has fused
 * multiply-adds, which the build never forms from separate products and sums. */
__attribute__((target("avx512f"))) inline void
FilterLanesAVX512(const GaussianCoefficients & k, const LaneRun & run)
{
  FilterLanesOn<WideLanes>(k, run);
}

/** FilterLanesOn eight lanes a register, half a bundle at a time, with each recursion's
 * last four outputs and last three inputs held in registers: where the rows are in the
 * cache, the loads of that history otherwise keep the load ports as busy as the
 * arithmetic keeps the floating-point ones. The same operations in the same order as
 * FilterLanesOn; ln must be at least four. */
__attribute__((target("avx512f"))) inline void
FilterLanesInRegistersAVX512(const GaussianCoefficients & k, const LaneRun & run)
{
  using V                   = WideLanes::Value;
  constexpr unsigned int H  = 2; // registers a half bundle
  const SizeValueType    ln = run.ln;
  const LaneRows         rows{ run };
  const V                N[4] = { k.N0 - V{}, k.N1 - V{}, k.N2 - V{}, k.N3 - V{} };
  const V                A[4] = { k.M1 - V{}, k.M2 - V{}, k.M3 - V{}, k.M4 - V{} };
  const V                D[4] = { k.D1 - V{}, k.D2 - V{}, k.D3 - V{}, k.D4 - V{} };
  StartBothRecursions<WideLanes>(k, rows, N, A, D);
  const auto load = [](const double * row, unsigned int j) __attribute__((target("avx512f"), always_inline))
  {
    return WideLanes::Load(row, j);
  };
  // One sample of a recursion with forward coefficients f, from input x and the history
  // (d: the last three inputs, o: the last four outputs, newest first), which it moves on;
  // returns the new output.
  const auto step = [&D](const V & x, V(&d)[3], V(&o)[4], const V(&f)[4])
    __attribute__((target("avx512f"), always_inline))
  {
    V y = x * f[0] + d[0] * f[1] + d[1] * f[2] + d[2] * f[3];
    y -= o[0] * D[0] + o[1] * D[1] + o[2] * D[2] + o[3] * D[3];
    d[2] = d[1];
    d[1] = d[0];
    d[0] = x;
    o[3] = o[2];
    o[2] = o[1];
    o[1] = o[0];
    o[0] = y;
    return y;
  };
  for (unsigned int half = 0; half < GaussianLanes / WideLanes::W; half += H)
  {
    // o[j][s]: the output s + 1 samples back; d[j][s]: the input s + 1 samples back.
    V o[H][4];
    V d[H][3];
    for (unsigned int j = 0; j < H; ++j)
    {
      for (unsigned int s = 0; s < 4; ++s)
      {
        o[j][s] = load(rows.Causal(3 - s), half + j);
      }
      for (unsigned int s = 0; s < 3; ++s)
      {
        d[j][s] = load(rows.Data(3 - s), half + j);
      }
    }
    for (SizeValueType i = 4; i < ln; ++i)
    {
      double * const       out = rows.Causal(i);
      const double * const in  = rows.Data(i);
      for (unsigned int j = 0; j < H; ++j)
      {
        WideLanes::Store(out, half + j, step(load(in, half + j), d[j], o[j], N));
      }
    }
    // From here o[j][s] is the anti-causal output s samples after the one to come, and
    // d[j][s] the input s + 1 samples after the next one read.
    const SizeValueType e = ln - 1;
    for (unsigned int j = 0; j < H; ++j)
    {
      for (unsigned int s = 0; s < 4; ++s)
      {
        o[j][s] = load(rows.Anti(e - 3 + s), half + j);
      }
      d[j][0] = load(rows.Data(e - 2), half + j);
      d[j][1] = load(rows.Data(e - 1), half + j);
      d[j][2] = load(rows.Data(e), half + j);
    }
    for (SizeValueType i = ln - 4; i > 0; --i)
    {
      const double * const in = rows.Data(i);
      const double * const c3 = rows.Causal(i + 3);
      double * const       r3 = rows.Dest(i + 3);
      for (unsigned int j = 0; j < H; ++j)
      {
        // Sample i + 3's input was read for the last time three samples ago.
        WideLanes::Store(r3, half + j, load(c3, half + j) + o[j][3]);
        step(load(in, half + j), d[j], o[j], A);
      }
    }
    for (unsigned int s = 0; s < 4; ++s)
    {
      for (unsigned int j = 0; j < H; ++j)
      {
        WideLanes::Store(rows.Dest(s), half + j, load(rows.Causal(s), half + j) + o[j][s]);
      }
    }
  }
}
#endif

#pragma GCC diagnostic pop

/** FilterLanesBody, with AVX-512 or AVX2 where the processor has them. */
inline void
FilterLanes(const GaussianCoefficients & k, const LaneRun & run)
{
#ifdef ITK_AVX2_DISPATCH
  if (ProcessorHasAVX512())
  {
    FilterLanesAVX512(k, run);
    return;
  }
  if (ProcessorHasAVX2())
  {
    FilterLanesAVX2(k, run);
    return;
  }
#endif
  FilterLanesBody(k, run);
}

/** FilterLanes for rows that are in the cache. */
inline void
FilterLanesInCache(const GaussianCoefficients & k, const LaneRun & run)
{
#ifdef ITK_AVX2_DISPATCH
  if (ProcessorHasAVX512() && run.ln >= 4)
  {
    FilterLanesInRegistersAVX512(k, run);
    return;
  }
#endif
  FilterLanes(k, run);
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
             double * const               anti,
             const bool                   inCache)
{
  constexpr unsigned int L      = GaussianLanes;
  const auto             filter = inCache ? FilterLanesInCache : FilterLanes;
  if (contiguous)
  {
    filter(k, LaneRun{ image + base[0], stride, image + base[0], stride, causal, anti, ln });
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

/** Row groups along axis 0: the lines of GaussianLanes neighbouring rows of a plane, one
 * bundle per component (bundle c holds component c of every row), are copied between the
 * plane and bundles, sample i of row l at bundle[i * GaussianLanes + l]. rows may be fewer
 * than GaussianLanes; the bundles' unused lanes are then zero. */
struct RowGroup
{
  double *      plane;
  SizeValueType rowLen;
  unsigned int  nc;
  SizeValueType n0;
  unsigned int  rows;
  double *      bundles;
};

/** Sample i of lane l of bundle c, and its place in the plane. */
inline double &
BundleSample(const RowGroup & g, unsigned int c, SizeValueType i, unsigned int l)
{
  return g.bundles[(c * g.n0 + i) * GaussianLanes + l];
}

inline double &
PlaneSample(const RowGroup & g, unsigned int c, SizeValueType i, unsigned int l)
{
  return g.plane[l * g.rowLen + i * g.nc + c];
}

/** Copies between plane and bundles, one sample at a time, every sample from firstSample
 * on and, before it, the lanes from firstLane on. */
inline void
CopyRowGroupTail(const RowGroup & g, SizeValueType firstSample, unsigned int firstLane, bool toBundles)
{
  for (unsigned int c = 0; c < g.nc; ++c)
  {
    for (SizeValueType i = 0; i < g.n0; ++i)
    {
      for (unsigned int l = i < firstSample ? firstLane : 0; l < GaussianLanes; ++l)
      {
        if (!toBundles)
        {
          if (l < g.rows)
          {
            PlaneSample(g, c, i, l) = BundleSample(g, c, i, l);
          }
        }
        else
        {
          BundleSample(g, c, i, l) = l < g.rows ? PlaneSample(g, c, i, l) : 0.0;
        }
      }
    }
  }
}

#ifdef ITK_AVX2_DISPATCH
/** The 4x4 transpose of doubles a, b, c, d: a square block of samples of four rows becomes
 * the four lanes of four samples, and back. */
__attribute__((target("avx2"))) inline void
Transpose4x4(__m256d & a, __m256d & b, __m256d & c, __m256d & d)
{
  const __m256d ab0 = _mm256_unpacklo_pd(a, b);
  const __m256d ab1 = _mm256_unpackhi_pd(a, b);
  const __m256d cd0 = _mm256_unpacklo_pd(c, d);
  const __m256d cd1 = _mm256_unpackhi_pd(c, d);
  a                 = _mm256_permute2f128_pd(ab0, cd0, 0x20);
  b                 = _mm256_permute2f128_pd(ab1, cd1, 0x20);
  c                 = _mm256_permute2f128_pd(ab0, cd0, 0x31);
  d                 = _mm256_permute2f128_pd(ab1, cd1, 0x31);
}

/** The copy of a group of rows of VComponents doubles a pixel, four pixels of four rows
 * at a time through registers; the pixels past the last multiple of four, and the rows
 * past the last multiple of four, one sample at a time. Four pixels of a row are
 * VComponents registers; transposing register b of four rows gives their doubles 4b to
 * 4b + 3 in turn, each one sample of one component of the four rows. */
template<unsigned int VComponents>
__attribute__((target("avx2"))) void
CopyRowGroupAVX2(const RowGroup & g, bool toBundles)
{
  constexpr unsigned int L = GaussianLanes;
  // The group's layout in locals: the copies' stores could otherwise be taken to change g,
  // which would then be read again for every address.
  double * const      plane     = g.plane;
  double * const      bundles   = g.bundles;
  const SizeValueType rowLen    = g.rowLen;
  const SizeValueType component = g.n0 * L; // from one component's bundle to the next
  const SizeValueType whole     = g.n0 / 4 * 4;
  const unsigned int  rows      = g.rows / 4 * 4;
  const auto          block     = [=](SizeValueType i, unsigned int l) __attribute__((target("avx2")))
  {
    // v[b][r]: register b of row l + r, or once transposed, double 4b + r of the rows.
    __m256d        v[VComponents][4];
    double * const row    = plane + l * rowLen + i * VComponents;
    double * const lanes  = bundles + i * L + l;
    const auto     sample = [lanes, component](unsigned int e)
    { return lanes + (e % VComponents) * component + (e / VComponents) * GaussianLanes; };
    if (toBundles)
    {
      for (unsigned int r = 0; r < 4; ++r)
      {
        const double * const p = row + r * rowLen;
        // The same samples of the next group of rows (or of the next plane's first rows),
        // to be in the cache by the time that group is copied.
        for (unsigned int byte = 0; byte < 32 * VComponents; byte += 64)
        {
          __builtin_prefetch(reinterpret_cast<const char *>(p + L * rowLen) + byte);
        }
        for (unsigned int b = 0; b < VComponents; ++b)
        {
          v[b][r] = _mm256_loadu_pd(p + 4 * b);
        }
      }
      for (unsigned int b = 0; b < VComponents; ++b)
      {
        Transpose4x4(v[b][0], v[b][1], v[b][2], v[b][3]);
        for (unsigned int s = 0; s < 4; ++s)
        {
          _mm256_storeu_pd(sample(4 * b + s), v[b][s]);
        }
      }
    }
    else
    {
      for (unsigned int b = 0; b < VComponents; ++b)
      {
        for (unsigned int s = 0; s < 4; ++s)
        {
          v[b][s] = _mm256_loadu_pd(sample(4 * b + s));
        }
        Transpose4x4(v[b][0], v[b][1], v[b][2], v[b][3]);
      }
      for (unsigned int r = 0; r < 4; ++r)
      {
        double * const p = row + r * rowLen;
        for (unsigned int b = 0; b < VComponents; ++b)
        {
          _mm256_storeu_pd(p + 4 * b, v[b][r]);
        }
      }
    }
  };
  // Rows of three components are long: read into the bundles four rows at a time from
  // their first pixel to their last, they are four streams through the plane, which the
  // processor's own prefetching follows. Short rows read side by side come sooner with
  // the prefetch of the next group, and the copy back reads whole samples of the bundles.
  if (VComponents == 1 || !toBundles)
  {
    for (SizeValueType i = 0; i < whole; i += 4)
    {
      for (unsigned int l = 0; l < rows; l += 4)
      {
        block(i, l);
      }
    }
  }
  else
  {
    for (unsigned int l = 0; l < rows; l += 4)
    {
      for (SizeValueType i = 0; i < whole; i += 4)
      {
        block(i, l);
      }
    }
  }
  CopyRowGroupTail(g, whole, rows, toBundles);
}
#endif

/** Copies a row group from the plane into its bundles (toBundles) or back. */
inline void
CopyRowGroup(const RowGroup & g, bool toBundles)
{
#ifdef ITK_AVX2_DISPATCH
  if (ProcessorHasAVX2())
  {
    if (g.nc == 1)
    {
      CopyRowGroupAVX2<1>(g, toBundles);
      return;
    }
    if (g.nc == 3)
    {
      CopyRowGroupAVX2<3>(g, toBundles);
      return;
    }
  }
#endif
  CopyRowGroupTail(g, 0, 0, toBundles);
}

/** Work space of one work unit: a row group's bundles and the recursions' scratch arrays. */
struct LaneScratch
{
  LaneScratch(SizeValueType bundleSamples, SizeValueType longest)
    : in(new double[bundleSamples * GaussianLanes])
    , causal(new double[longest * GaussianLanes])
    , anti(new double[longest * GaussianLanes])
  {
  }
  std::unique_ptr<double[]> in;
  std::unique_ptr<double[]> causal;
  std::unique_ptr<double[]> anti;
};

/** Smooths one z-plane of an nc-component buffer of n0 x n1 pixels in place along axis 0
 * (kx) and then along axis 1 (ky): the plane stays in the cache between the two. */
inline void
SmoothPlaneInPlace(double * const               plane,
                   const unsigned int           nc,
                   const SizeValueType          n0,
                   const SizeValueType          n1,
                   const GaussianCoefficients & kx,
                   const GaussianCoefficients & ky,
                   LaneScratch &                scratch)
{
  constexpr unsigned int L      = GaussianLanes;
  const SizeValueType    rowLen = nc * n0;
  double * const         in     = scratch.in.get();
  for (SizeValueType y = 0; y < n1; y += L)
  {
    const RowGroup g{
      plane + y * rowLen, rowLen, nc, n0, static_cast<unsigned int>(std::min<SizeValueType>(L, n1 - y)), in
    };
    CopyRowGroup(g, true);
    for (unsigned int c = 0; c < nc; ++c)
    {
      double * const bundle = in + c * n0 * L;
      FilterLanesInCache(kx, LaneRun{ bundle, L, bundle, L, scratch.causal.get(), scratch.anti.get(), n0 });
    }
    CopyRowGroup(g, false);
  }
  SizeValueType base[L];
  for (SizeValueType start = 0; start < rowLen; start += L)
  {
    const auto lanes = static_cast<unsigned int>(std::min<SizeValueType>(L, rowLen - start));
    for (unsigned int l = 0; l < lanes; ++l)
    {
      base[l] = start + l;
    }
    FilterBundle(plane, base, lanes, lanes == L, rowLen, n1, ky, in, scratch.causal.get(), scratch.anti.get(), true);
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
                         FilterBundle(data[c],
                                      base,
                                      lanes,
                                      lanes == L,
                                      sliceLen,
                                      n[2],
                                      kz,
                                      scratch.in.get(),
                                      scratch.causal.get(),
                                      scratch.anti.get(),
                                      false);
                       }
                     }
                   });
}

/** Whether a voxel may become the boundary's smallest kept value: the test of
 * simd::SmallestAboveOfLine. */
inline bool
AboveBoundary(double value, double scale, double shift)
{
  // The library's clamp onto [0, 1] would not change the comparison.
  return value * scale + shift > 0.07;
}

/** Runs line(p, n) on every line of the piece of a whole buffer, in scan order. */
template<typename TImage, typename TLine>
void
ForEachLine(const TImage * image, const typename TImage::RegionType & piece, TLine && line)
{
  const double * const buffer = image->GetBufferPointer();
  const SizeValueType  n0     = piece.GetSize(0);
  for (ImageScanlineConstIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
  {
    line(buffer + image->ComputeOffset(it.GetIndex()), n0);
  }
}

/** The first voxel of the piece, in scan order, that is a zero for which keep holds, or
 * fallback when there is none: the zero a serial loop would have kept. */
template<typename TImage, typename TKeep>
double
FirstZero(const TImage * image, const typename TImage::RegionType & piece, TKeep && keep, double fallback)
{
  for (ImageScanlineConstIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
  {
    for (; !it.IsAtEndOfLine(); ++it)
    {
      const double value = it.Get();
      if (value == 0.0 && keep(value))
      {
        return value;
      }
    }
  }
  return fallback;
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
  auto                 reader = GaussianCoefficientReader<TImage>::New();
  GaussianCoefficients k[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    k[d] = reader->Read(sigma[d], images[0]->GetSpacing()[d]);
  }
  SmoothBuffersInPlace(buffers.data(), count, nc, n, k[0], k[1], k[2]);
}

template<typename TImage>
void
ComputeRange(const TImage * image, double & minimum, double & maximum)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType  = typename TImage::PixelType;
  using RegionType = typename TImage::RegionType;
  static_assert(std::is_same<PixelType, double>::value, "images of doubles only");
  std::mutex lock;
  PixelType  low  = NumericTraits<PixelType>::max();
  PixelType  high = NumericTraits<PixelType>::NonpositiveMin();
  ParallelizeRegion(image->GetBufferedRegion(),
                    [image, &lock, &low, &high](const RegionType & piece)
                    {
                      double     localMinimum = NumericTraits<PixelType>::max();
                      double     localMaximum = NumericTraits<PixelType>::NonpositiveMin();
                      ForEachLine(image,
                                  piece,
                                  [&](const double * p, SizeValueType n)
                                  { simd::RangeOfLine(p, n, localMinimum, localMaximum); });
                      if (localMinimum == 0.0 || localMaximum == 0.0)
                      {
                        // A zero extreme: every zero of the piece is one, and the serial
                        // loop keeps the first.
                        const double zero = FirstZero(
                          image, piece, [](double) { return true; }, 0.0);
                        localMinimum = localMinimum == 0.0 ? zero : localMinimum;
                        localMaximum = localMaximum == 0.0 ? zero : localMaximum;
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
  using PixelType = typename TImage::PixelType;
  static_assert(std::is_same<PixelType, double>::value, "images of doubles only");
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
                      double     localSmallest = 1e11;
                      ForEachLine(image,
                                  piece,
                                  [&](const double * p, SizeValueType n)
                                  { simd::SmallestAboveOfLine(p, n, scale, shift, localSmallest); });
                      if (localSmallest == 0.0)
                      {
                        localSmallest = FirstZero(
                          image, piece, [scale, shift](double v) { return AboveBoundary(v, scale, shift); }, 0.0);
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
