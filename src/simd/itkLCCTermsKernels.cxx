// The gradient terms, normaliser, force and update of the LCC rule, compiled once for every
// target of the SIMD library and chosen at run time. Each computation is written once, for
// a group of voxels of any width: whole vectors along a line, then one voxel at a time.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path must
// follow the file if it is moved or renamed. The #undef above lets each pass set the macro anew.
#define HWY_TARGET_INCLUDE "simd/itkLCCTermsKernels.cxx"
#include "hwy/foreach_target.h"

#include "hwy/highway.h"
#include "simd/itkLCCTermsKernels.h"

// From here to HWY_AFTER_NAMESPACE the code is compiled with the current target's instructions
// enabled. Each pass repeats these definitions, and only the changing HWY_NAMESPACE keeps them
// from colliding.
HWY_BEFORE_NAMESPACE();
namespace itk
{
namespace simd
{
namespace HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

/** Rounded to single precision and widened back, as a cast to float and back gives it. The
 * library's own narrowing saturates on its emulated targets, where a cast overflows to an
 * infinity: from halfway between the largest float and 2^128 on, a cast rounds to infinity. */
template<class DF>
HWY_INLINE hn::Vec<DF>
           Narrowed(DF d, hn::Vec<DF> v)
{
  const hn::Rebind<float, DF> df;
  // The limit is the midpoint between the largest float, 0x1.fffffep+127, and 2^128. Ge and not
  // Gt, because the tie itself rounds to even and so to infinity. A NaN compares false and passes
  // through the conversion as a NaN; CopySign keeps the sign of a negative overflow.
  const auto                  overflows = hn::Ge(hn::Abs(v), hn::Set(d, 0x1.ffffffp+127));
  return hn::IfThenElse(overflows, hn::CopySign(hn::Inf(d), v), hn::PromoteTo(d, hn::DemoteTo(df, v)));
}

/** The gradient of X at the voxels of one group as the single-precision gradient filter
 * forms it, the neighbours at the offsets below[i] and above[i] along each axis. */
template<class DF>
HWY_INLINE void
GradientOfGroup(DF                            d,
                const GradientTermsGeometry & g,
                const std::ptrdiff_t *        below,
                const std::ptrdiff_t *        above,
                const double *                X,
                hn::Vec<DF> *                 gradient)
{
  using V   = hn::Vec<DF>;
  const V x = hn::LoadU(d, X);
  V       local[3];
  // With coefficients -0.5, 0, 0.5 and samples 1, 2, 5 the sum is -0.5 + 0 + 2.5 = 2. On the lower
  // border the offset is 0, the voxel's own 2 replaces the 1, and the sum is -1 + 0 + 2.5 = 1.5.
  for (unsigned int i = 0; i < 3; ++i)
  {
    // From a zero start, as a sum over the taps gives it (a zero's sign included).
    V sum    = hn::Add(hn::Zero(d), hn::Mul(hn::Set(d, g.coefficients[i][0]), hn::LoadU(d, X + below[i])));
    // Mul and Add stay separate here and in the other kernels: MulAdd rounds once on targets with
    // a fused instruction and twice on the others, so results would differ between machines.
    sum      = hn::Add(sum, hn::Mul(hn::Set(d, g.coefficients[i][1]), x));
    sum      = hn::Add(sum, hn::Mul(hn::Set(d, g.coefficients[i][2]), hn::LoadU(d, X + above[i])));
    local[i] = Narrowed(d, sum);
  }
  // A separate loop, since each physical component needs all three index-axis derivatives already
  // rounded. With direction rows (0, -1, 0), (1, 0, 0), (0, 0, 1) the derivatives (2, 3, 4) become
  // (-3, 2, 4).
  for (unsigned int i = 0; i < 3; ++i)
  {
    V sum = hn::Zero(d);
    for (unsigned int j = 0; j < 3; ++j)
    {
      sum = hn::Add(sum, hn::Mul(hn::Set(d, g.direction[i][j]), local[j]));
    }
    gradient[i] = Narrowed(d, sum);
  }
}

/** The gradient terms of the voxels of one group, the neighbours at the offsets below[i] and
 * above[i] along each axis. */
template<class DF>
HWY_INLINE void
GradientTermsOfGroup(DF                            d,
                     const GradientTermsGeometry & g,
                     const std::ptrdiff_t *        below,
                     const std::ptrdiff_t *        above,
                     const double *                F,
                     const double *                M,
                     double *                      T1,
                     double *                      T2,
                     double *                      T3)
{
  using V   = hn::Vec<DF>;
  const V f = hn::LoadU(d, F);
  const V m = hn::LoadU(d, M);
  V       gradF[3];
  V       gradM[3];
  GradientOfGroup(d, g, below, above, F, gradF);
  GradientOfGroup(d, g, below, above, M, gradM);
  V t[3][3];
  // For f = 2, m = 3 and gradient components 1 for F and 4 for M, the terms are 1 * 2 = 2, 4 * 3 =
  // 12 and 4 * 2 - 1 * 3 = 5. The third vanishes where both images and their gradients agree.
  for (unsigned int i = 0; i < 3; ++i)
  {
    t[0][i] = hn::Mul(gradF[i], f);
    t[1][i] = hn::Mul(gradM[i], m);
    t[2][i] = hn::Sub(hn::Mul(gradM[i], f), hn::Mul(gradF[i], m));
  }
  // The vectors are stored voxel by voxel, x, y, z and then the next voxel, so a group writes
  // three doubles per lane. That is why callers advance T1, T2 and T3 by 3 * x.
  hn::StoreInterleaved3(t[0][0], t[0][1], t[0][2], d, T1);
  hn::StoreInterleaved3(t[1][0], t[1][1], t[1][2], d, T2);
  hn::StoreInterleaved3(t[2][0], t[2][1], t[2][2], d, T3);
}

/** The moments and gradient terms of the voxels of one group centred on the local means. */
template<class DF>
HWY_INLINE void
CentredTermsOfGroup(DF                            d,
                    const GradientTermsGeometry & g,
                    const std::ptrdiff_t *        below,
                    const std::ptrdiff_t *        above,
                    const double *                meanF,
                    const double *                meanM,
                    double *                      A,
                    double *                      B,
                    double *                      C,
                    double *                      T1,
                    double *                      T2,
                    double *                      T3)
{
  using V    = hn::Vec<DF>;
  const V mf = hn::LoadU(d, meanF);
  const V mm = hn::LoadU(d, meanM);
  V       gradF[3];
  V       gradM[3];
  GradientOfGroup(d, g, below, above, meanF, gradF);
  GradientOfGroup(d, g, below, above, meanM, gradM);
  // The moments are replaced in place, so a second pass over the same voxels would subtract the
  // means twice. With A = 5 and a mean of 2 the result is 1. Rounding can leave a value slightly
  // below zero, which NormaliserOfGroup turns into a zero root when no boundary treatment replaces
  // it.
  hn::StoreU(hn::Sub(hn::LoadU(d, A), hn::Mul(mf, mf)), d, A);
  hn::StoreU(hn::Sub(hn::LoadU(d, B), hn::Mul(mm, mm)), d, B);
  hn::StoreU(hn::Sub(hn::LoadU(d, C), hn::Mul(mf, mm)), d, C);
  V t[3][3];
  hn::LoadInterleaved3(d, T1, t[0][0], t[0][1], t[0][2]);
  hn::LoadInterleaved3(d, T2, t[1][0], t[1][1], t[1][2]);
  hn::LoadInterleaved3(d, T3, t[2][0], t[2][1], t[2][2]);
  for (unsigned int i = 0; i < 3; ++i)
  {
    t[0][i] = hn::Sub(t[0][i], hn::Mul(mf, gradF[i]));
    t[1][i] = hn::Sub(t[1][i], hn::Mul(mm, gradM[i]));
    // The inner difference has the form of the third term in GradientTermsOfGroup, with means in
    // place of images. For means 2 and 3 and gradient components 1 and 4 it is 2 * 4 - 3 * 1 = 5,
    // so a smoothed term of 7 becomes 2. Changing one of the two expressions alone would break the
    // centring.
    t[2][i] = hn::Sub(t[2][i], hn::Sub(hn::Mul(mf, gradM[i]), hn::Mul(mm, gradF[i])));
  }
  hn::StoreInterleaved3(t[0][0], t[0][1], t[0][2], d, T1);
  hn::StoreInterleaved3(t[1][0], t[1][1], t[1][2], d, T2);
  hn::StoreInterleaved3(t[2][0], t[2][1], t[2][2], d, T3);
}

/** group(tag, below, above, x) over the voxels of one line: whole vectors where both
 * neighbours along x lie inside the grid, one voxel at a time elsewhere, a voxel on the
 * grid's border along x standing in for its missing neighbour. */
template<class TGroup>
HWY_INLINE void
GroupsOfLine(const GradientTermsLine & line, std::size_t count, const TGroup & group)
{
  const hn::ScalableTag<double>  d;
  const hn::CappedTag<double, 1> d1;
  const std::size_t              lanes    = hn::Lanes(d);
  // The x entries of line.below and line.above are not read: the offsets along x are fixed at -1
  // and 1, and the two border flags alone handle the ends.
  const std::ptrdiff_t           below[3] = { -1, line.below[1], line.below[2] };
  const std::ptrdiff_t           above[3] = { 1, line.above[1], line.above[2] };
  // HWY_ATTR is needed on each lambda that works on vectors, because a lambda does not take over
  // the target attributes of the function around it.
  const auto                     one      = [&](std::size_t x) HWY_ATTR
  {
    // Without the matching flag the first voxel reads the sample before the line and the last one
    // the sample after it, so the caller must have both in memory. A line of one voxel with both
    // flags set gets 0 on both sides.
    const std::ptrdiff_t low[3]  = { x == 0 && line.startsAtBorder ? 0 : -1, below[1], below[2] };
    const std::ptrdiff_t high[3] = { x + 1 == count && line.endsAtBorder ? 0 : 1, above[1], above[2] };
    group(d1, low, high, x);
  };
  std::size_t x = 0;
  if (line.startsAtBorder && count > 0)
  {
    one(0);
    x = 1;
  }
  // The test on count keeps count - 1 from wrapping round on an empty line. With ten voxels, both
  // borders and four lanes, voxel 0 goes alone, inside is 9, groups start at 1 and 5, and voxel 9
  // goes alone.
  const std::size_t inside = line.endsAtBorder && count > 0 ? count - 1 : count;
  // The last lane's upper neighbour is at x + lanes, which this bound keeps at or below inside:
  // the border voxel itself when the line ends at the border, otherwise the sample just after the
  // line.
  for (; x + lanes <= inside; x += lanes)
  {
    group(d, below, above, x);
  }
  for (; x < count; ++x)
  {
    one(x);
  }
}

// F and M are read at neighbouring lines as well, so they must still hold image values there.
// Where SquaresOfVoxels works on the same arrays, it may overwrite a line only after the lines
// next to it have their gradient terms.
void
GradientTermsOfLine(const GradientTermsGeometry & geometry,
                    const GradientTermsLine &     line,
                    const double *                F,
                    const double *                M,
                    double *                      T1,
                    double *                      T2,
                    double *                      T3,
                    std::size_t                   count)
{
  // The tag parameter is generic, so the one lambda is compiled for whole vectors and for a single
  // voxel, and both run the same operations.
  GroupsOfLine(line,
               count,
               [&](auto tag, const std::ptrdiff_t * low, const std::ptrdiff_t * high, std::size_t x) HWY_ATTR
               { GradientTermsOfGroup(tag, geometry, low, high, F + x, M + x, T1 + 3 * x, T2 + 3 * x, T3 + 3 * x); });
}

// Only the means are read at neighbouring voxels; the moments and terms are read and written at
// the line's own voxels. Lines can therefore be done in any order, provided the means share no
// memory with the outputs.
void
CentredTermsOfLine(const GradientTermsGeometry & geometry,
                   const GradientTermsLine &     line,
                   const double *                meanF,
                   const double *                meanM,
                   double *                      A,
                   double *                      B,
                   double *                      C,
                   double *                      T1,
                   double *                      T2,
                   double *                      T3,
                   std::size_t                   count)
{
  GroupsOfLine(
    line,
    count,
    [&](auto tag, const std::ptrdiff_t * low, const std::ptrdiff_t * high, std::size_t x) HWY_ATTR
    {
      CentredTermsOfGroup(
        tag, geometry, low, high, meanF + x, meanM + x, A + x, B + x, C + x, T1 + 3 * x, T2 + 3 * x, T3 + 3 * x);
    });
}

/** The values v through the boundary treatment of levels, or as they are when it is null. */
template<class DF>
HWY_INLINE hn::Vec<DF>
           Treated(DF d, hn::Vec<DF> v, const MomentLevels * levels)
{
  if (!levels)
  {
    return v;
  }
  // With scale 0.5 and shift 0.02, a value of 0.2 gives 0.12 and stays, while 0.08 gives 0.06 and
  // becomes smallest. The test against zero matters when shift alone exceeds 0.07. A NaN fails the
  // first comparison and also becomes smallest.
  const auto level = hn::Add(hn::Mul(v, hn::Set(d, levels->scale)), hn::Set(d, levels->shift));
  const auto keep  = hn::And(hn::Gt(level, hn::Set(d, 0.07)), hn::Ne(v, hn::Zero(d)));
  return hn::IfThenElse(keep, v, hn::Set(d, levels->smallest));
}

// Both arrays lose their image values here, so whatever needs F or M themselves has to run first.
void
SquaresOfVoxels(double * F, double * M, std::size_t count)
{
  const hn::ScalableTag<double>  d;
  const hn::CappedTag<double, 1> d1;
  std::size_t                    v = 0;
  for (; v + hn::Lanes(d) <= count; v += hn::Lanes(d))
  {
    const auto f = hn::LoadU(d, F + v);
    const auto m = hn::LoadU(d, M + v);
    hn::StoreU(hn::Mul(f, f), d, F + v);
    hn::StoreU(hn::Mul(m, m), d, M + v);
  }
  for (; v < count; ++v)
  {
    const auto f = hn::LoadU(d1, F + v);
    const auto m = hn::LoadU(d1, M + v);
    hn::StoreU(hn::Mul(f, f), d1, F + v);
    hn::StoreU(hn::Mul(m, m), d1, M + v);
  }
}

// The treated moments are used for the roots only and are not written back, so A and B keep their
// centred values for ForceOfGroup. The null test on levels avoids forming an offset from a null
// pointer.
template<class DF>
HWY_INLINE void
NormaliserOfGroup(DF d, const double * A, const double * B, double * D, const MomentLevels * levels)
{
  const auto a  = Treated(d, hn::LoadU(d, A), levels);
  const auto b  = Treated(d, hn::LoadU(d, B), levels ? levels + 1 : nullptr);
  // The roots are taken separately because two negative moments would have a positive product: -1
  // and -1 must give 0, not 1. The comparison is false for negative values and NaN, which drops
  // the NaN that Sqrt returns for them. Moments 4 and 9 give 2 * 3 = 6.
  const auto ra = hn::IfThenElseZero(hn::Gt(a, hn::Zero(d)), hn::Sqrt(a));
  const auto rb = hn::IfThenElseZero(hn::Gt(b, hn::Zero(d)), hn::Sqrt(b));
  hn::StoreU(hn::Mul(ra, rb), d, D);
}

void
NormaliserOfVoxels(const double * A, const double * B, double * D, std::size_t count, const MomentLevels * levels)
{
  const hn::ScalableTag<double>  d;
  const hn::CappedTag<double, 1> d1;
  std::size_t                    v = 0;
  for (; v + hn::Lanes(d) <= count; v += hn::Lanes(d))
  {
    NormaliserOfGroup(d, A + v, B + v, D + v, levels);
  }
  for (; v < count; ++v)
  {
    NormaliserOfGroup(d1, A + v, B + v, D + v, levels);
  }
}

// Needs D from NormaliserOfVoxels for the same voxels. A and B are treated again here from their
// untreated values, so both calls must get the same levels, or the denominators would not match
// the roots inside D.
template<class DF>
HWY_INLINE void
ForceOfGroup(DF                   d,
             const double *       A,
             const double *       B,
             double *             C,
             const double *       D,
             double *             T1,
             const double *       T2,
             const double *       T3,
             const MomentLevels * levels)
{
  using V      = hn::Vec<DF>;
  const V a    = Treated(d, hn::LoadU(d, A), levels);
  const V b    = Treated(d, hn::LoadU(d, B), levels ? levels + 1 : nullptr);
  const V c    = Treated(d, hn::LoadU(d, C), levels ? levels + 2 : nullptr);
  const V norm = Treated(d, hn::LoadU(d, D), levels ? levels + 3 : nullptr);
  // The moment in C is lost here, as T1 is below, so the pass can run only once on a voxel. The
  // inputs of the group are loaded before the stores that replace them.
  hn::StoreU(hn::Div(c, norm), d, C);
  V self[3];
  V other[3];
  V cross[3];
  hn::LoadInterleaved3(d, T1, self[0], self[1], self[2]);
  hn::LoadInterleaved3(d, T2, other[0], other[1], other[2]);
  hn::LoadInterleaved3(d, T3, cross[0], cross[1], cross[2]);
  V force[3];
  for (unsigned int i = 0; i < 3; ++i)
  {
    // With cross 6, norm 2, self 8, a 4, other 3 and b 1 the component is 3 + (2 - 3) = 2. The
    // grouping fixes the rounding, so regrouping the sum could change the last bits.
    force[i] = hn::Add(hn::Div(cross[i], norm), hn::Sub(hn::Div(self[i], a), hn::Div(other[i], b)));
  }
  hn::StoreInterleaved3(force[0], force[1], force[2], d, T1);
}

void
ForceOfVoxels(const double *       A,
              const double *       B,
              double *             C,
              const double *       D,
              double *             T1,
              const double *       T2,
              const double *       T3,
              std::size_t          count,
              const MomentLevels * levels)
{
  const hn::ScalableTag<double>  d;
  const hn::CappedTag<double, 1> d1;
  std::size_t                    v = 0;
  for (; v + hn::Lanes(d) <= count; v += hn::Lanes(d))
  {
    ForceOfGroup(d, A + v, B + v, C + v, D + v, T1 + 3 * v, T2 + 3 * v, T3 + 3 * v, levels);
  }
  for (; v < count; ++v)
  {
    ForceOfGroup(d1, A + v, B + v, C + v, D + v, T1 + 3 * v, T2 + 3 * v, T3 + 3 * v, levels);
  }
}

// Computes the group's updates in vectors, then walks its lanes one by one for the mask and the
// sums. The results are added to sums, which is not reset here, so the caller decides where a
// total starts.
template<class DF>
HWY_INLINE void
UpdateOfGroup(DF                    d,
              const double *        force,
              const double *        rho,
              const unsigned char * mask,
              double                sigmaI,
              double *              out,
              UpdateSums &          sums)
{
  using V = hn::Vec<DF>;
  V fx, fy, fz;
  hn::LoadInterleaved3(d, force, fx, fy, fz);
  const V r      = hn::LoadU(d, rho);
  const V rho2   = hn::Mul(r, r);
  const V norm   = hn::Add(hn::Add(hn::Mul(fx, fx), hn::Mul(fy, fy)), hn::Mul(fz, fz));
  // For force (1, 2, 2), rho 0.5 and sigmaI 0.25: rho2 is 0.25, the ratio 1 and norm 9, so s is
  // 0.1, the update (0.1, 0.2, 0.2) and change 0.09. With a positive sigmaI, a zero rho makes the
  // ratio infinite and s zero: with a finite force the update is zero, yet the voxel still counts
  // as kept.
  const V s      = hn::Div(hn::Set(d, 1.0), hn::Add(hn::Div(hn::Set(d, sigmaI), rho2), norm));
  const V ux     = hn::Mul(fx, s);
  const V uy     = hn::Mul(fy, s);
  const V uz     = hn::Mul(fz, s);
  const V change = hn::Add(hn::Add(hn::Mul(ux, ux), hn::Mul(uy, uy)), hn::Mul(uz, uz));
  // Zero moments (boundary treatment off) make rho or the force infinite or NaN, and a
  // non-finite force makes the update NaN: such a voxel gets the zero update.
  const auto keep = hn::And(hn::IsFinite(rho2), hn::IsFinite(change));
  hn::StoreInterleaved3(
    hn::IfThenElseZero(keep, ux), hn::IfThenElseZero(keep, uy), hn::IfThenElseZero(keep, uz), d, out);
  // The sums in scan order, so that every width adds the same values in the same order.
  constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
  // The lane count may be known only at run time, so the arrays take the target's upper bound.
  // HWY_ALIGN is required because Store, unlike StoreU, needs an aligned address.
  HWY_ALIGN double      criterion[kMaxLanes];
  HWY_ALIGN double      squared[kMaxLanes];
  HWY_ALIGN double      kept[kMaxLanes];
  hn::Store(rho2, d, criterion);
  hn::Store(change, d, squared);
  hn::Store(hn::IfThenElseZero(keep, hn::Set(d, 1.0)), d, kept);
  for (std::size_t l = 0; l < hn::Lanes(d); ++l)
  {
    // The mask comes first, so a masked voxel is left out even when its update is finite, and the
    // vector store above has to be undone for it. With mask 1, 0, 1, 1 and kept 1, 1, 0, 1, only
    // lanes 0 and 3 enter the sums and the count grows by 2.
    if (mask && mask[l] == 0)
    {
      out[3 * l]     = 0.0;
      out[3 * l + 1] = 0.0;
      out[3 * l + 2] = 0.0;
    }
    else if (kept[l] != 0.0)
    {
      sums.criterion += criterion[l];
      sums.change += squared[l];
      ++sums.kept;
    }
  }
}

void
UpdateOfVoxels(const double *        force,
               const double *        rho,
               const unsigned char * mask,
               double                sigmaI,
               double *              out,
               std::size_t           count,
               UpdateSums &          sums)
{
  const hn::ScalableTag<double>  d;
  const hn::CappedTag<double, 1> d1;
  std::size_t                    v = 0;
  for (; v + hn::Lanes(d) <= count; v += hn::Lanes(d))
  {
    // A null mask is passed on as null, not as null plus an offset, since UpdateOfGroup tests the
    // pointer to tell whether there is a mask.
    UpdateOfGroup(d, force + 3 * v, rho + v, mask ? mask + v : nullptr, sigmaI, out + 3 * v, sums);
  }
  for (; v < count; ++v)
  {
    UpdateOfGroup(d1, force + 3 * v, rho + v, mask ? mask + v : nullptr, sigmaI, out + 3 * v, sums);
  }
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
// Each export builds the table of one kernel's versions for the compiled targets, from which the
// function of the same name below picks at run time. A new kernel needs its definition in
// HWY_NAMESPACE, an export here and such a function.
HWY_EXPORT(GradientTermsOfLine);
HWY_EXPORT(SquaresOfVoxels);
HWY_EXPORT(CentredTermsOfLine);
HWY_EXPORT(NormaliserOfVoxels);
HWY_EXPORT(ForceOfVoxels);
HWY_EXPORT(UpdateOfVoxels);

void
GradientTermsOfLine(const GradientTermsGeometry & geometry,
                    const GradientTermsLine &     line,
                    const double *                F,
                    const double *                M,
                    double *                      T1,
                    double *                      T2,
                    double *                      T3,
                    std::size_t                   count)
{
  // The choice of target is made once per call and not per voxel, so long lines spread its cost
  // better than short ones.
  HWY_DYNAMIC_DISPATCH(GradientTermsOfLine)(geometry, line, F, M, T1, T2, T3, count);
}

void
SquaresOfVoxels(double * F, double * M, std::size_t count)
{
  HWY_DYNAMIC_DISPATCH(SquaresOfVoxels)(F, M, count);
}

void
CentredTermsOfLine(const GradientTermsGeometry & geometry,
                   const GradientTermsLine &     line,
                   const double *                meanF,
                   const double *                meanM,
                   double *                      A,
                   double *                      B,
                   double *                      C,
                   double *                      T1,
                   double *                      T2,
                   double *                      T3,
                   std::size_t                   count)
{
  HWY_DYNAMIC_DISPATCH(CentredTermsOfLine)(geometry, line, meanF, meanM, A, B, C, T1, T2, T3, count);
}

void
NormaliserOfVoxels(const double * A, const double * B, double * D, std::size_t count, const MomentLevels * levels)
{
  HWY_DYNAMIC_DISPATCH(NormaliserOfVoxels)(A, B, D, count, levels);
}

void
ForceOfVoxels(const double *       A,
              const double *       B,
              double *             C,
              const double *       D,
              double *             T1,
              const double *       T2,
              const double *       T3,
              std::size_t          count,
              const MomentLevels * levels)
{
  HWY_DYNAMIC_DISPATCH(ForceOfVoxels)(A, B, C, D, T1, T2, T3, count, levels);
}

// ForceOfVoxels leaves its results in the layout expected here: T1 serves as force and C as rho.
void
UpdateOfVoxels(const double *        force,
               const double *        rho,
               const unsigned char * mask,
               double                sigmaI,
               double *              out,
               std::size_t           count,
               UpdateSums &          sums)
{
  HWY_DYNAMIC_DISPATCH(UpdateOfVoxels)(force, rho, mask, sigmaI, out, count, sums);
}
} // namespace simd
} // namespace itk
#endif
