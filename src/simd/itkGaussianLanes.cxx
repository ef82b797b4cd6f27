// The recursive Gaussian on bundles of lanes and the copies of row groups into them,
// compiled once for every target of the SIMD library and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/itkGaussianLanes.cxx"
#include "hwy/foreach_target.h"

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "simd/itkGaussianLanes.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace itk
{
namespace simd
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;
namespace
{
#if HWY_HAVE_SCALABLE
/** Vectors whose size is known only at run time cannot be held in arrays: one lane at a
 * time, in plain doubles the compiler may still vectorise. */
struct Lanes
{
  using Value                     = double;
  static constexpr unsigned int W = 1;
  static HWY_INLINE Value
  Load(const double * row, unsigned int j)
  {
    return row[j];
  }
  static HWY_INLINE void
  Store(double * row, unsigned int j, Value v)
  {
    row[j] = v;
  }
  static HWY_INLINE Value
  Broadcast(double x)
  {
    return x;
  }
};
#else
/** W neighbouring lanes a register; group j of a row at any address of a double. */
struct Lanes
{
  using D                         = hn::ScalableTag<double>;
  using Value                     = hn::Vec<D>;
  static constexpr unsigned int W = static_cast<unsigned int>(hn::MaxLanes(D()));
  static HWY_INLINE Value
  Load(const double * row, unsigned int j)
  {
    return hn::LoadU(D(), row + j * W);
  }
  static HWY_INLINE void
  Store(double * row, unsigned int j, Value v)
  {
    hn::StoreU(v, D(), row + j * W);
  }
  static HWY_INLINE Value
  Broadcast(double x)
  {
    return hn::Set(D(), x);
  }
};
#endif
using V                  = Lanes::Value;
constexpr unsigned int L = GaussianLanes;
constexpr unsigned int J = L / Lanes::W; // registers a bundle
static_assert(L % Lanes::W == 0, "a bundle is a whole number of registers");

/** The history of four registers of lanes (five registers each) beside the eight
 * coefficients of a pass and the loads' temporaries outgrows the 16 registers of AVX2 and
 * SSE4: only targets with 32 keep it there (AVX-512, with rows in the cache: about 0.34 ns
 * a lane and sample, 0.41 on rows not starting on cache lines, against 0.7 to 0.8 through
 * the scratch rows; NEON has as many). */
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_NEON
constexpr bool HistoryInRegisters = true;
#else
constexpr bool HistoryInRegisters = false;
#endif

/** The rows of a LaneRun: sample i of the data, of the scratch arrays and of dest. */
struct LaneRows
{
  const LaneRun & run;
  const double *
  Data(std::size_t i) const
  {
    return run.data + i * run.dataStride;
  }
  double *
  Causal(std::size_t i) const
  {
    return run.causal + i * L;
  }
  double *
  Anti(std::size_t i) const
  {
    return run.anti + i * L;
  }
  double *
  Dest(std::size_t i) const
  {
    return run.dest + i * run.destStride;
  }
};

/** The coefficients in registers: forward ones of the causal (N) and anti-causal (A)
 * recursion, the feedback ones (D) and the boundary ones of each (BN, BM). */
struct Registers
{
  explicit Registers(const GaussianCoefficients & k)
    : N{ Lanes::Broadcast(k.N0), Lanes::Broadcast(k.N1), Lanes::Broadcast(k.N2), Lanes::Broadcast(k.N3) }
    , A{ Lanes::Broadcast(k.M1), Lanes::Broadcast(k.M2), Lanes::Broadcast(k.M3), Lanes::Broadcast(k.M4) }
    , D{ Lanes::Broadcast(k.D1), Lanes::Broadcast(k.D2), Lanes::Broadcast(k.D3), Lanes::Broadcast(k.D4) }
    , BN{ Lanes::Broadcast(k.BN1), Lanes::Broadcast(k.BN2), Lanes::Broadcast(k.BN3), Lanes::Broadcast(k.BN4) }
    , BM{ Lanes::Broadcast(k.BM1), Lanes::Broadcast(k.BM2), Lanes::Broadcast(k.BM3), Lanes::Broadcast(k.BM4) }
  {
  }
  V N[4], A[4], D[4], BN[4], BM[4];
};

/** The first four samples of one of the library's recursions, started from the edge
 * value x[0]: out[s] from x[1..3], the forward coefficients f, the boundary ones b and
 * the feedback ones d. */
HWY_INLINE void
StartRecursion(const double * const * x, double * const * out, const V * f, const V * b, const V * d)
{
  for (unsigned int j = 0; j < J; ++j)
  {
    const V e  = Lanes::Load(x[0], j);
    const V x1 = Lanes::Load(x[1], j);
    const V x2 = Lanes::Load(x[2], j);
    const V x3 = Lanes::Load(x[3], j);
    V       s0 = e * f[0] + e * f[1] + e * f[2] + e * f[3];
    V       s1 = x1 * f[0] + e * f[1] + e * f[2] + e * f[3];
    V       s2 = x2 * f[0] + x1 * f[1] + e * f[2] + e * f[3];
    V       s3 = x3 * f[0] + x2 * f[1] + x1 * f[2] + e * f[3];
    s0         = s0 - (e * b[0] + e * b[1] + e * b[2] + e * b[3]);
    s1         = s1 - (s0 * d[0] + e * b[1] + e * b[2] + e * b[3]);
    s2         = s2 - (s1 * d[0] + s0 * d[1] + e * b[2] + e * b[3]);
    s3         = s3 - (s2 * d[0] + s1 * d[1] + s0 * d[2] + e * b[3]);
    Lanes::Store(out[0], j, s0);
    Lanes::Store(out[1], j, s1);
    Lanes::Store(out[2], j, s2);
    Lanes::Store(out[3], j, s3);
  }
}

/** Both recursions' first four samples for every lane of the run. */
HWY_INLINE void
StartBothRecursions(const Registers & r, const LaneRows & rows)
{
  {
    const double * const x[4]   = { rows.Data(0), rows.Data(1), rows.Data(2), rows.Data(3) };
    double * const       out[4] = { rows.Causal(0), rows.Causal(1), rows.Causal(2), rows.Causal(3) };
    StartRecursion(x, out, r.N, r.BN, r.D);
  }
  {
    const std::size_t    e      = rows.run.ln - 1;
    const double * const x[4]   = { rows.Data(e), rows.Data(e), rows.Data(e - 1), rows.Data(e - 2) };
    double * const       out[4] = { rows.Anti(e), rows.Anti(e - 1), rows.Anti(e - 2), rows.Anti(e - 3) };
    StartRecursion(x, out, r.A, r.BM, r.D);
  }
}

/** Asks for a row of a bundle, every cache line of it, aligned or not. */
HWY_INLINE void
PrefetchRow(const double * row)
{
  const char * const bytes = reinterpret_cast<const char *>(row);
  for (unsigned int byte = 0; byte < L * sizeof(double); byte += 64)
  {
    hwy::Prefetch(bytes + byte);
  }
  hwy::Prefetch(bytes + L * sizeof(double) - 1);
}

/** Rows far apart (along axes 1 and 2) defeat the processor's own prefetching: at sample
 * i of the causal pass, asks for the bundle's row a few samples on and, when the run is
 * one of a sequence, for row i of the next run (next: its data, or null), whose rows then
 * come while this run is computed rather than just ahead of their use. */
HWY_INLINE void
PrefetchAhead(const LaneRows & rows, const double * next, std::size_t i)
{
  constexpr std::size_t ahead = 16;
  if (i + ahead < rows.run.ln)
  {
    PrefetchRow(rows.Data(i + ahead));
  }
  if (next != nullptr)
  {
    const std::size_t stride = rows.run.dataStride;
    // The causal pass starts at sample 4: the first four rows with the fifth.
    for (std::size_t row = i == 4 ? 0 : i; row <= i; ++row)
    {
      PrefetchRow(next + row * stride);
    }
  }
}

/** Every register of the bundle in turn at each sample, the history read back from the
 * scratch rows. Sample i of dest is written once the anti-causal pass no longer reads
 * its data, four samples behind. */
void
FilterThroughScratch(const GaussianCoefficients & k, const LaneRun & run, const double * next)
{
  const std::size_t ln = run.ln;
  const LaneRows    rows{ run };
  const Registers   r(k);
  StartBothRecursions(r, rows);
  // The sample just computed stays in a register for the next one: reading it back from
  // memory would add the store's forwarding delay to the recursion's critical path.
  V last[J];
  for (unsigned int j = 0; j < J; ++j)
  {
    last[j] = Lanes::Load(rows.Causal(3), j);
  }
  for (std::size_t i = 4; i < ln; ++i)
  {
    PrefetchAhead(rows, next, i);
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
      V c = Lanes::Load(d, j) * r.N[0] + Lanes::Load(d1, j) * r.N[1] + Lanes::Load(d2, j) * r.N[2] +
            Lanes::Load(d3, j) * r.N[3];
      c = c - (last[j] * r.D[0] + Lanes::Load(o2, j) * r.D[1] + Lanes::Load(o3, j) * r.D[2] +
               Lanes::Load(o4, j) * r.D[3]);
      Lanes::Store(o, j, c);
      last[j] = c;
    }
  }

  for (unsigned int j = 0; j < J; ++j)
  {
    last[j] = Lanes::Load(rows.Anti(ln - 4), j);
  }
  for (std::size_t i = ln - 4; i > 0; --i)
  {
    double * const       a  = rows.Anti(i - 1);
    const double * const a2 = rows.Anti(i + 1);
    const double * const a3 = rows.Anti(i + 2);
    const double * const a4 = rows.Anti(i + 3);
    const double * const d  = rows.Data(i);
    const double * const d1 = rows.Data(i + 1);
    const double * const d2 = rows.Data(i + 2);
    const double * const d3 = rows.Data(i + 3);
    const double * const c3 = rows.Causal(i + 3);
    double * const       r3 = rows.Dest(i + 3);
    for (unsigned int j = 0; j < J; ++j)
    {
      const V older = Lanes::Load(a4, j);
      V       b     = Lanes::Load(d, j) * r.A[0] + Lanes::Load(d1, j) * r.A[1] + Lanes::Load(d2, j) * r.A[2] +
            Lanes::Load(d3, j) * r.A[3];
      b = b - (last[j] * r.D[0] + Lanes::Load(a2, j) * r.D[1] + Lanes::Load(a3, j) * r.D[2] + older * r.D[3]);
      Lanes::Store(a, j, b);
      last[j] = b;
      Lanes::Store(r3, j, Lanes::Load(c3, j) + older);
    }
  }
  for (std::size_t i = std::min<std::size_t>(3, ln - 1) + 1; i > 0; --i)
  {
    const double * const c  = rows.Causal(i - 1);
    const double * const a  = rows.Anti(i - 1);
    double * const       rr = rows.Dest(i - 1);
    for (unsigned int j = 0; j < J; ++j)
    {
      Lanes::Store(rr, j, Lanes::Load(c, j) + Lanes::Load(a, j));
    }
  }
}

/** One sample of a recursion with forward coefficients f and feedback ones fb, from input
 * x, the last three inputs x1 to x3 and the last four outputs o (newest first), which it
 * moves on; returns the new output. The operations of FilterThroughScratch. */
HWY_INLINE V
Step(V x, V x1, V x2, V x3, V (&o)[4], const V (&f)[4], const V (&fb)[4])
{
  V y  = x * f[0] + x1 * f[1] + x2 * f[2] + x3 * f[3];
  y    = y - (o[0] * fb[0] + o[1] * fb[1] + o[2] * fb[2] + o[3] * fb[3]);
  o[3] = o[2];
  o[2] = o[1];
  o[1] = o[0];
  o[0] = y;
  return y;
}

/** Four registers of lanes at a time through the whole run (with AVX-512, the whole
 * bundle), each recursion's last four outputs and last input held in registers and its
 * two older inputs read again from the rows: the feedback's chain of dependent operations
 * is long, and fewer independent chains leave the floating-point units idle; reading the
 * history of outputs back, or all of the inputs (where rows do not start on cache lines,
 * every load spans two), would instead keep the load ports as busy as the arithmetic
 * keeps the floating-point ones. Four chains' history and the coefficients fill the 32
 * registers. The same operations in the same order as FilterThroughScratch. */
template<bool VPrefetch>
void
FilterInRegisters(const GaussianCoefficients & k, const LaneRun & run, const double * next)
{
  constexpr unsigned int H = J < 4 ? J : 4; // registers a pass
  static_assert(J % H == 0, "a bundle is a whole number of passes");
  const std::size_t ln = run.ln;
  const LaneRows    rows{ run };
  const Registers   r(k);
  StartBothRecursions(r, rows);
  for (unsigned int first = 0; first < J; first += H)
  {
    // o[j][s]: the output s + 1 samples back; x1[j]: the last input.
    V o[H][4];
    V x1[H];
    for (unsigned int j = 0; j < H; ++j)
    {
      for (unsigned int s = 0; s < 4; ++s)
      {
        o[j][s] = Lanes::Load(rows.Causal(3 - s), first + j);
      }
      x1[j] = Lanes::Load(rows.Data(3), first + j);
    }
    for (std::size_t i = 4; i < ln; ++i)
    {
      if (VPrefetch && first == 0)
      {
        // The first pass brings the whole rows in.
        PrefetchAhead(rows, next, i);
      }
      double * const       out = rows.Causal(i);
      const double * const in  = rows.Data(i);
      const double * const in2 = rows.Data(i - 2);
      const double * const in3 = rows.Data(i - 3);
      for (unsigned int j = 0; j < H; ++j)
      {
        const unsigned int g = first + j;
        const V            x = Lanes::Load(in, g);
        Lanes::Store(out, g, Step(x, x1[j], Lanes::Load(in2, g), Lanes::Load(in3, g), o[j], r.N, r.D));
        x1[j] = x;
      }
    }
    // From here o[j][s] is the anti-causal output s samples after the one to come.
    const std::size_t e = ln - 1;
    for (unsigned int j = 0; j < H; ++j)
    {
      for (unsigned int s = 0; s < 4; ++s)
      {
        o[j][s] = Lanes::Load(rows.Anti(e - 3 + s), first + j);
      }
      x1[j] = Lanes::Load(rows.Data(e - 2), first + j);
    }
    for (std::size_t i = ln - 4; i > 0; --i)
    {
      const double * const in  = rows.Data(i);
      const double * const in2 = rows.Data(i + 2);
      const double * const in3 = rows.Data(i + 3);
      const double * const c3  = rows.Causal(i + 3);
      double * const       r3  = rows.Dest(i + 3);
      for (unsigned int j = 0; j < H; ++j)
      {
        const unsigned int g  = first + j;
        const V            x  = Lanes::Load(in, g);
        const V            x2 = Lanes::Load(in2, g);
        const V            x3 = Lanes::Load(in3, g);
        // Sample i + 3's input was read for the last time just now.
        Lanes::Store(r3, g, Lanes::Load(c3, g) + o[j][3]);
        Step(x, x1[j], x2, x3, o[j], r.A, r.D);
        x1[j] = x;
      }
    }
    for (unsigned int s = 0; s < 4; ++s)
    {
      for (unsigned int j = 0; j < H; ++j)
      {
        Lanes::Store(rows.Dest(s), first + j, Lanes::Load(rows.Causal(s), first + j) + o[j][s]);
      }
    }
  }
}

/** Sample i of lane l of bundle c, and its place in the plane. */
HWY_INLINE double &
BundleSample(const RowGroup & g, unsigned int c, std::size_t i, unsigned int l)
{
  return g.bundles[(c * g.n0 + i) * L + l];
}

HWY_INLINE double &
PlaneSample(const RowGroup & g, unsigned int c, std::size_t i, unsigned int l)
{
  return g.plane[l * g.rowLen + i * g.nc + c];
}

/** Copies between plane and bundles, one sample at a time, every sample from firstSample
 * on and, before it, the lanes from firstLane on. */
void
CopyRowGroupTail(const RowGroup & g, std::size_t firstSample, unsigned int firstLane, bool toBundles)
{
  for (unsigned int c = 0; c < g.nc; ++c)
  {
    for (std::size_t i = 0; i < g.n0; ++i)
    {
      for (unsigned int l = i < firstSample ? firstLane : 0; l < L; ++l)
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

// The single-lane target has no shuffles, and registers of a size known only at run time no
// fixed blocks of four: both copy one sample at a time.
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR
#define ZEM_ROW_BLOCKS 1
using D4 = hn::CappedTag<double, 4>;
using V4 = hn::Vec<D4>;
/** Targets whose registers hold four doubles copy square blocks through transposes. */
constexpr bool BlockTransposes = hn::MaxLanes(D4()) == 4;

/** The 4x4 transpose of a, b, c, e: a square block of samples of four rows becomes the
 * four lanes of four samples, and back. */
HWY_INLINE void
Transpose4x4(V4 & a, V4 & b, V4 & c, V4 & e)
{
  const D4   d;
  const auto ab0 = hn::InterleaveLower(d, a, b);
  const auto ab1 = hn::InterleaveUpper(d, a, b);
  const auto ce0 = hn::InterleaveLower(d, c, e);
  const auto ce1 = hn::InterleaveUpper(d, c, e);
  a              = hn::ConcatLowerLower(d, ce0, ab0);
  b              = hn::ConcatLowerLower(d, ce1, ab1);
  c              = hn::ConcatUpperUpper(d, ce0, ab0);
  e              = hn::ConcatUpperUpper(d, ce1, ab1);
}

/** The copy of a group of rows of VComponents doubles a pixel, four pixels of four rows
 * at a time through registers; the pixels past the last multiple of four, and the rows
 * past the last multiple of four, one sample at a time. Four pixels of a row are
 * VComponents registers; transposing register b of four rows gives their doubles 4b to
 * 4b + 3 in turn, each one sample of one component of the four rows. */
template<unsigned int VComponents>
void
CopyRowGroupBlocks(const RowGroup & g, bool toBundles)
{
  const D4 d;
  // The group's layout in locals: the copies' stores could otherwise be taken to change g,
  // which would then be read again for every address.
  double * const    plane     = g.plane;
  double * const    bundles   = g.bundles;
  const std::size_t rowLen    = g.rowLen;
  const std::size_t component = g.n0 * L; // from one component's bundle to the next
  const std::size_t whole     = g.n0 / 4 * 4;
  const unsigned int rows     = g.rows / 4 * 4;
  const auto         block    = [=](std::size_t i, unsigned int l)
  {
    // v[b][r]: register b of row l + r, or once transposed, double 4b + r of the rows.
    V4             v[VComponents][4];
    double * const row    = plane + l * rowLen + i * VComponents;
    double * const lanes  = bundles + i * L + l;
    const auto     sample = [lanes, component](unsigned int s)
    { return lanes + (s % VComponents) * component + (s / VComponents) * L; };
    if (toBundles)
    {
      for (unsigned int r = 0; r < 4; ++r)
      {
        const double * const p = row + r * rowLen;
        // The same samples of the next group of rows (or of the next plane's first rows),
        // to be in the cache by the time that group is copied.
        for (unsigned int byte = 0; byte < 32 * VComponents; byte += 64)
        {
          hwy::Prefetch(reinterpret_cast<const char *>(p + L * rowLen) + byte);
        }
        for (unsigned int b = 0; b < VComponents; ++b)
        {
          v[b][r] = hn::LoadU(d, p + 4 * b);
        }
      }
      for (unsigned int b = 0; b < VComponents; ++b)
      {
        Transpose4x4(v[b][0], v[b][1], v[b][2], v[b][3]);
        for (unsigned int s = 0; s < 4; ++s)
        {
          hn::StoreU(v[b][s], d, sample(4 * b + s));
        }
      }
    }
    else
    {
      for (unsigned int b = 0; b < VComponents; ++b)
      {
        for (unsigned int s = 0; s < 4; ++s)
        {
          v[b][s] = hn::LoadU(d, sample(4 * b + s));
        }
        Transpose4x4(v[b][0], v[b][1], v[b][2], v[b][3]);
      }
      for (unsigned int r = 0; r < 4; ++r)
      {
        double * const p = row + r * rowLen;
        for (unsigned int b = 0; b < VComponents; ++b)
        {
          hn::StoreU(v[b][r], d, p + 4 * b);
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
    for (std::size_t i = 0; i < whole; i += 4)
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
      for (std::size_t i = 0; i < whole; i += 4)
      {
        block(i, l);
      }
    }
  }
  CopyRowGroupTail(g, whole, rows, toBundles);
}
#endif
} // namespace

void
FilterLanesBeforeNext(const GaussianCoefficients & k, const LaneRun & run, const double * next)
{
  if (HistoryInRegisters && run.ln >= 4)
  {
    FilterInRegisters<true>(k, run, next);
    return;
  }
  FilterThroughScratch(k, run, next);
}

void
FilterLanes(const GaussianCoefficients & k, const LaneRun & run)
{
  HWY_NAMESPACE::FilterLanesBeforeNext(k, run, nullptr);
}

void
FilterLanesInCache(const GaussianCoefficients & k, const LaneRun & run)
{
  if (HistoryInRegisters && run.ln >= 4)
  {
    FilterInRegisters<false>(k, run, nullptr);
    return;
  }
  FilterThroughScratch(k, run, nullptr);
}

void
CopyRowGroup(const RowGroup & g, bool toBundles)
{
#ifdef ZEM_ROW_BLOCKS
  if (BlockTransposes)
  {
    if (g.nc == 1)
    {
      CopyRowGroupBlocks<1>(g, toBundles);
      return;
    }
    if (g.nc == 3)
    {
      CopyRowGroupBlocks<3>(g, toBundles);
      return;
    }
  }
#endif
  CopyRowGroupTail(g, 0, 0, toBundles);
}
#undef ZEM_ROW_BLOCKS
} // namespace HWY_NAMESPACE
} // namespace simd
} // namespace itk
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace itk
{
namespace simd
{
HWY_EXPORT(FilterLanes);
HWY_EXPORT(FilterLanesBeforeNext);
HWY_EXPORT(FilterLanesInCache);
HWY_EXPORT(CopyRowGroup);

void
FilterLanes(const GaussianCoefficients & k, const LaneRun & run)
{
  HWY_DYNAMIC_DISPATCH(FilterLanes)(k, run);
}

void
FilterLanesBeforeNext(const GaussianCoefficients & k, const LaneRun & run, const double * next)
{
  HWY_DYNAMIC_DISPATCH(FilterLanesBeforeNext)(k, run, next);
}

void
FilterLanesInCache(const GaussianCoefficients & k, const LaneRun & run)
{
  HWY_DYNAMIC_DISPATCH(FilterLanesInCache)(k, run);
}

void
CopyRowGroup(const RowGroup & g, bool toBundles)
{
  HWY_DYNAMIC_DISPATCH(CopyRowGroup)(g, toBundles);
}
} // namespace simd
} // namespace itk
#endif
