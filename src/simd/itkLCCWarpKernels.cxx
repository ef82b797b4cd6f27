// The warps and moment products of the local correlation, a line at a time, compiled once
// for every target of the SIMD library and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/itkLCCWarpKernels.cxx"
#include "hwy/foreach_target.h"

#include "hwy/highway.h"
#include "simd/itkLCCWarpKernels.h"

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace itk
{
namespace simd
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

/** The library's floor (Math::Floor): round-half-to-even of 2c - 0.5, halved downwards. */
template<class D>
HWY_INLINE hn::Vec<D>
           LibraryFloor(D d, hn::Vec<D> c)
{
  const auto half = hn::Set(d, 0.5);
  return hn::Floor(hn::Mul(hn::Round(hn::Sub(hn::Mul(hn::Set(d, 2.0), c), half)), half));
}

/** a + (b - a) t, the interpolator's step between two neighbours. */
template<class V>
HWY_INLINE V
Lerp(V a, V b, V t)
{
  return hn::Add(a, hn::Mul(hn::Sub(b, a), t));
}

#if HWY_TARGET != HWY_SCALAR && !HWY_HAVE_SCALABLE
/** The 128-bit blocks at base + offset[0], base + offset[2], ..., one per block of d. */
template<class D>
HWY_INLINE hn::Vec<D>
           Blocks(D d, const double * base, const std::int32_t * offset)
{
  constexpr std::size_t lanes = hn::MaxLanes(D());
  if constexpr (lanes == 2)
  {
    return hn::LoadU(d, base + offset[0]);
  }
  else
  {
    const hn::Half<D> half;
    return hn::Combine(d, Blocks(half, base, offset + lanes / 2), Blocks(half, base, offset));
  }
}
#endif

/** The two neighbours along x at base + offset[l] of every lane l: the lower into first,
 * the upper into second. Each pair is one 128-bit load (gathers are slow on some
 * processors): the even lanes' pairs in one vector, the odd lanes' in another, unpacked. */
template<class D>
HWY_INLINE void
NeighbourPairs(D d, const double * base, const std::int32_t * offset, hn::Vec<D> & first, hn::Vec<D> & second)
{
#if HWY_TARGET == HWY_SCALAR
  first  = hn::Set(d, base[offset[0]]);
  second = hn::Set(d, base[offset[0] + 1]);
#elif HWY_HAVE_SCALABLE
  HWY_ALIGN double pairs[2 * hn::MaxLanes(D())];
  for (std::size_t k = 0; k < hn::Lanes(d); ++k)
  {
    pairs[2 * k]     = base[offset[k]];
    pairs[2 * k + 1] = base[offset[k] + 1];
  }
  hn::LoadInterleaved2(d, pairs, first, second);
#else
  const auto even = Blocks(d, base, offset);
  const auto odd  = Blocks(d, base, offset + 1);
  first           = hn::InterleaveLower(d, even, odd);
  second          = hn::InterleaveUpper(d, even, odd);
#endif
}

/** The values at the continuous indices c of the lanes inside the interpolator's bounds
 * (elsewhere +0), by every branch of the interpolator: an axis whose fraction is not
 * positive or whose upper neighbour lies past the buffer is skipped (its neighbours read at
 * the lower voxel and the step along it not taken), an index below the buffer is clamped to
 * its first voxel. For vectors with a lane off the trilinear branch, which are few: kept
 * out of line so that the common path stays small. */
template<class D>
HWY_NOINLINE hn::Vec<D>
             SampleBorders(D d, const WarpGeometry & g, const hn::Vec<D> * c, hn::Mask<D> inside)
{
  using V                                = hn::Vec<D>;
  constexpr std::size_t             most = hn::MaxLanes(D());
  const hn::Rebind<std::int32_t, D> di;
  const V                           zero = hn::Zero(d);
  V                                 distance[3];
  hn::Mask<D>                       skipped[3];
  V                                 offset = zero;
  for (unsigned int k = 0; k < 3; ++k)
  {
    const V floor = LibraryFloor(d, c[k]);
    const V first = hn::Set(d, g.first[k]);
    const V base  = hn::IfThenElse(hn::Lt(floor, first), first, floor);
    distance[k]   = hn::Sub(c[k], base);
    skipped[k]    = hn::Or(hn::Le(distance[k], zero), hn::Ge(base, hn::Set(d, g.last[k])));
    offset        = hn::Add(offset, hn::Mul(hn::Sub(base, first), hn::Set(d, g.stride[k])));
  }
  HWY_ALIGN std::int32_t lane[most];
  HWY_ALIGN std::int32_t step[3][most];
  hn::Store(hn::DemoteTo(di, hn::IfThenElseZero(inside, offset)), di, lane);
  for (unsigned int k = 0; k < 3; ++k)
  {
    const V taken = hn::IfThenElseZero(hn::AndNot(skipped[k], inside), hn::Set(d, g.stride[k]));
    hn::Store(hn::DemoteTo(di, taken), di, step[k]);
  }
  HWY_ALIGN double corner[8][most];
  for (std::size_t k = 0; k < hn::Lanes(d); ++k)
  {
    const double * const p  = g.buffer + lane[k];
    const std::int32_t   sx = step[0][k];
    const std::int32_t   sy = step[1][k];
    const std::int32_t   sz = step[2][k];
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
  const auto step1  = [](hn::Mask<D> skip, V a, V b, V t) { return hn::IfThenElse(skip, a, Lerp(a, b, t)); };
  const V    valx00 = step1(skipped[0], hn::Load(d, corner[0]), hn::Load(d, corner[1]), distance[0]);
  const V    valx10 = step1(skipped[0], hn::Load(d, corner[2]), hn::Load(d, corner[3]), distance[0]);
  const V    valxx0 = step1(skipped[1], valx00, valx10, distance[1]);
  const V    valx01 = step1(skipped[0], hn::Load(d, corner[4]), hn::Load(d, corner[5]), distance[0]);
  const V    valx11 = step1(skipped[0], hn::Load(d, corner[6]), hn::Load(d, corner[7]), distance[0]);
  const V    valxx1 = step1(skipped[1], valx01, valx11, distance[1]);
  return hn::IfThenElseZero(inside, step1(skipped[2], valxx0, valxx1, distance[2]));
}

/** One image's warp at the points p: the continuous indices as the voxel code forms them,
 * tested against the interpolator's bounds (outside: +0), then the trilinear branch, or the
 * voxel's own value at a whole-voxel index (the interpolator's first case, wherever the
 * voxel lies). When a lane inside the bounds takes neither, all go through SampleBorders. */
template<class D>
HWY_INLINE hn::Vec<D>
           Sample(D d, const WarpGeometry & g, const hn::Vec<D> * p)
{
  using V                                = hn::Vec<D>;
  constexpr std::size_t             most = hn::MaxLanes(D());
  const hn::Rebind<std::int32_t, D> di;
  const V                           zero = hn::Zero(d);
  V                                 cv[3];
  for (unsigned int k = 0; k < 3; ++k)
  {
    cv[k] = hn::Sub(p[k], hn::Set(d, g.origin[k]));
  }
  V           c[3];
  hn::Mask<D> inside = hn::Eq(zero, zero);
  for (unsigned int r = 0; r < 3; ++r)
  {
    // The voxel code's sum 0 + m0 cv0 + m1 cv1 + m2 cv2 without its zero terms and its
    // leading zero, which change at most the sign of a zero index (which no branch nor value
    // sees); an infinite or NaN cv_k still makes some index NaN or infinite through a
    // nonzero entry of column k, and so the lane outside.
    V    sum     = zero;
    bool started = false;
    for (unsigned int k = 0; k < 3; ++k)
    {
      if (g.matrix[r][k] != 0.0)
      {
        const V term = hn::Mul(hn::Set(d, g.matrix[r][k]), cv[k]);
        sum          = started ? hn::Add(sum, term) : term;
        started      = true;
      }
    }
    c[r]   = sum;
    inside = hn::And(inside, hn::And(hn::Ge(sum, hn::Set(d, g.low[r])), hn::Lt(sum, hn::Set(d, g.high[r]))));
  }
  V           base[3];
  V           distance[3];
  hn::Mask<D> fast   = inside;
  V           offset = zero;
  for (unsigned int k = 0; k < 3; ++k)
  {
    const V first = hn::Set(d, g.first[k]);
    base[k]       = LibraryFloor(d, c[k]);
    distance[k]   = hn::Sub(c[k], base[k]);
    fast          = hn::And(fast, hn::And(hn::Ge(base[k], first), hn::Lt(base[k], hn::Set(d, g.last[k]))));
    fast          = hn::And(fast, hn::Gt(distance[k], zero));
    offset        = hn::Add(offset, hn::Mul(hn::Sub(base[k], first), hn::Set(d, g.stride[k])));
  }
  // Whole-voxel lanes are looked for only when some lane inside is off the trilinear branch.
  hn::Mask<D> whole = hn::AndNot(inside, inside);
  if (!hn::AllFalse(d, hn::AndNot(fast, inside)))
  {
    whole = inside;
    for (unsigned int k = 0; k < 3; ++k)
    {
      whole = hn::And(whole, hn::And(hn::Ge(base[k], hn::Set(d, g.first[k])), hn::Le(base[k], hn::Set(d, g.last[k]))));
      whole = hn::And(whole, hn::Eq(distance[k], zero));
    }
    if (!hn::AllFalse(d, hn::AndNot(hn::Or(fast, whole), inside)))
    {
      return SampleBorders(d, g, c, inside);
    }
  }
  V value = zero;
  if (!hn::AllFalse(d, fast))
  {
    // Lanes off the trilinear branch read the first voxel's neighbours, which exist.
    HWY_ALIGN std::int32_t lane[most];
    hn::Store(hn::DemoteTo(di, hn::IfThenElseZero(fast, offset)), di, lane);
    const auto           sy      = static_cast<std::ptrdiff_t>(g.stride[1]);
    const auto           sz      = static_cast<std::ptrdiff_t>(g.stride[2]);
    const std::ptrdiff_t rows[4] = { 0, sy, sz, sz + sy };
    V                    low[4];
    V                    high[4];
    for (unsigned int r = 0; r < 4; ++r)
    {
      NeighbourPairs(d, g.buffer + rows[r], lane, low[r], high[r]);
    }
    const V valx00 = Lerp(low[0], high[0], distance[0]);
    const V valx10 = Lerp(low[1], high[1], distance[0]);
    const V valxx0 = Lerp(valx00, valx10, distance[1]);
    const V valx01 = Lerp(low[2], high[2], distance[0]);
    const V valx11 = Lerp(low[3], high[3], distance[0]);
    const V valxx1 = Lerp(valx01, valx11, distance[1]);
    value          = hn::IfThenElseZero(fast, Lerp(valxx0, valxx1, distance[2]));
  }
  if (!hn::AllFalse(d, whole))
  {
    HWY_ALIGN std::int32_t voxel[most];
    HWY_ALIGN double       own[most];
    hn::Store(hn::DemoteTo(di, hn::IfThenElseZero(whole, offset)), di, voxel);
    for (std::size_t k = 0; k < hn::Lanes(d); ++k)
    {
      own[k] = g.buffer[voxel[k]];
    }
    // fast and whole never meet.
    value = hn::IfThenElse(whole, hn::Load(d, own), value);
  }
  return value;
}

/** WarpLine a vector of d at a time; returns the number of voxels done. */
template<class D>
HWY_INLINE std::size_t
           WarpLineOf(D                           d,
                      const WarpGeometry &        grid,
                      const WarpGeometry &        moving,
                      const WarpGeometry &        fixed,
                      const double *              index,
                      const double * HWY_RESTRICT u,
                      const double * HWY_RESTRICT w,
                      double * HWY_RESTRICT       M,
                      double * HWY_RESTRICT       F,
                      double * HWY_RESTRICT       A,
                      double * HWY_RESTRICT       Bm,
                      double * HWY_RESTRICT       C,
                      std::size_t                 count)
{
  using V                 = hn::Vec<D>;
  const std::size_t lanes = hn::Lanes(d);
  // The line's own terms of the grid's index-to-point transform, as the voxel code adds them.
  double across[3][2];
  for (unsigned int i = 0; i < 3; ++i)
  {
    across[i][0] = grid.matrix[i][1] * index[1];
    across[i][1] = grid.matrix[i][2] * index[2];
  }
  std::size_t x = 0;
  for (; x + lanes <= count; x += lanes)
  {
    const V xi = hn::Add(hn::Set(d, index[0] + static_cast<double>(x)), hn::Iota(d, 0.0));
    V       ux[3];
    V       wx[3];
    hn::LoadInterleaved3(d, u + 3 * x, ux[0], ux[1], ux[2]);
    hn::LoadInterleaved3(d, w + 3 * x, wx[0], wx[1], wx[2]);
    V pm[3];
    V pf[3];
    for (unsigned int i = 0; i < 3; ++i)
    {
      V point = hn::Add(hn::Set(d, grid.origin[i]), hn::Mul(hn::Set(d, grid.matrix[i][0]), xi));
      point   = hn::Add(point, hn::Set(d, across[i][0]));
      point   = hn::Add(point, hn::Set(d, across[i][1]));
      pm[i]   = hn::Add(point, ux[i]);
      pf[i]   = hn::Add(point, wx[i]);
    }
    const V mv = Sample(d, moving, pm);
    const V fv = Sample(d, fixed, pf);
    hn::StoreU(mv, d, M + x);
    hn::StoreU(fv, d, F + x);
    hn::StoreU(hn::Mul(fv, fv), d, A + x);
    hn::StoreU(hn::Mul(mv, mv), d, Bm + x);
    hn::StoreU(hn::Mul(fv, mv), d, C + x);
  }
  return x;
}

std::size_t
WarpLine(const WarpGeometry & grid,
         const WarpGeometry & moving,
         const WarpGeometry & fixed,
         const double *       index,
         const double *       u,
         const double *       w,
         double *             M,
         double *             F,
         double *             A,
         double *             Bm,
         double *             C,
         std::size_t          count)
{
  const hn::ScalableTag<double> d;
  std::size_t                   x = WarpLineOf(d, grid, moving, fixed, index, u, w, M, F, A, Bm, C, count);
#if !HWY_HAVE_SCALABLE
  // The wide vectors leave up to seven voxels: four more at a time.
  if constexpr (hn::MaxLanes(decltype(d)()) > 4)
  {
    const hn::CappedTag<double, 4> d4;
    const double                   rest[3] = { index[0] + static_cast<double>(x), index[1], index[2] };
    x += WarpLineOf(d4, grid, moving, fixed, rest, u + 3 * x, w + 3 * x, M + x, F + x, A + x, Bm + x, C + x, count - x);
  }
#endif
  return x;
}
} // namespace HWY_NAMESPACE
} // namespace simd
} // namespace itk
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace itk
{
namespace simd
{
HWY_EXPORT(WarpLine);

std::size_t
WarpLine(const WarpGeometry & grid,
         const WarpGeometry & moving,
         const WarpGeometry & fixed,
         const double *       index,
         const double *       u,
         const double *       w,
         double *             M,
         double *             F,
         double *             A,
         double *             Bm,
         double *             C,
         std::size_t          count)
{
  return HWY_DYNAMIC_DISPATCH(WarpLine)(grid, moving, fixed, index, u, w, M, F, A, Bm, C, count);
}
} // namespace simd
} // namespace itk
#endif
