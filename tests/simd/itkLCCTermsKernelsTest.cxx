/*
 * Runs the kernels that form gradient terms, centred moments, squares, a normaliser, a force and
 * an update on each SIMD target the helpers offer, and holds the results against the scalar
 * target, against other ways of cutting the same lines or against values worked by hand. Inputs
 * come from fixed seeds, and most outputs go to buffers with guard values behind the used part.
 * The gradient kernels walk small grids line by line through neighbour offsets; the others take
 * plain runs of voxels. Several kernels overwrite their inputs, so the lambdas that run once per
 * target must start from fresh copies each time.
 */
#include "simd/itkLCCTermsKernels.h"
#include "zemAwkwardValues.h"
#include "zemSimdTargets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
using itk::simd::MomentLevels;

// The largest distance allowed between a target and the scalar target. Results of one target for
// differently cut lines are held to 0 ulp instead, so loosening this value does not loosen those
// checks.
constexpr std::uint64_t fewUlps = 4;
/** Values past the end of every output, which no kernel may write. */
constexpr std::size_t guard     = 9;
// Finite and exactly representable, so that a plain == recognises it. It has to stay a value that
// the kernels do not produce themselves, or a stray write of the same number would pass unnoticed.
constexpr double      untouched = 12345.25;

// The used part is filled with the same marker as the guard, so an output that a kernel skips
// shows up as 12345.25 in the comparison. With used = 0 the buffer still holds the nine guard
// values, which is how the run without voxels is checked.
std::vector<double>
Guarded(std::size_t used)
{
  return std::vector<double>(used + guard, untouched);
}

::testing::AssertionResult
GuardIntact(const std::vector<double> & v)
{
  // The subtraction is unsigned, so the buffer must still have its guard: on a vector shorter than
  // nine values it would wrap round. Callers therefore check the guard before they resize the
  // buffer to its used length.
  for (std::size_t k = v.size() - guard; k < v.size(); ++k)
  {
    if (!(v[k] == untouched))
    {
      return ::testing::AssertionFailure() << "value " << k << " past the " << v.size() - guard << " used was written";
    }
  }
  return ::testing::AssertionSuccess();
}

/** compute() on every target agrees with the scalar target's within a few ulp. */
template<typename TCompute>
void
ExpectEveryTargetNearTheScalarOne(TCompute && compute)
{
  // The scalar target's result is taken to be the last entry, the one back() returns below.
  // compute runs once for each target and must give the same answer for the same target, which
  // rules out lambdas that change their captured inputs.
  const auto results = zemtest::ResultsOnEverySimdTarget(compute);
  // Leaves the function before back() could be called on an empty vector, and keeps a run without
  // targets from passing.
  ASSERT_FALSE(results.empty());
  for (const auto & result : results)
  {
    EXPECT_LE(zemtest::FarthestUlps(results.back().second, result.second), fewUlps) << "target " << result.first;
  }
}

// The generator is taken by reference, so successive calls continue one stream: F and M drawn from
// the same seed differ from each other, yet are the same in every run. Changing the order of the
// calls changes the data of a case.
std::vector<double>
Values(std::mt19937 & random, std::size_t n, double typical, bool awkward)
{
  std::vector<double> v(n);
  for (double & x : v)
  {
    x = awkward ? zemtest::AwkwardValue(random, typical)
                : std::uniform_real_distribution<double>(-typical, typical)(random);
  }
  return v;
}

// The gradient terms.

struct GridCase
{
  const char * name;
  // Voxels along x, y and z, with x running fastest in memory.
  std::size_t  size[3];
  // Bound of the plain random values, which lie between -typical and typical; awkward values get
  // it as their scale.
  double       typical;
  bool         awkward;
};

// The line lengths fall below, at one past and at one past twice a vector of eight, so that blocks
// and leftovers are both reached. The case beyond single precision must stay last, because the
// gradient test picks it by its position. Its 1e39 is above the largest float, about 3.4e38.
const GridCase gridCases[] = {
  { "one voxel", { 1, 1, 1 }, 10.0, false },
  { "lines of two", { 2, 3, 2 }, 10.0, false },
  { "lines shorter than a vector", { 3, 4, 3 }, 10.0, false },
  { "lines one past a vector", { 9, 3, 2 }, 10.0, false },
  { "lines of seventeen", { 17, 4, 3 }, 100.0, false },
  { "zeros, infinities and NaNs", { 13, 3, 3 }, 10.0, true },
  { "gradients beyond single precision", { 11, 3, 2 }, 1e39, false },
};

// A geometry in which the axes cannot be exchanged unnoticed: each has its own spacing, and a turn
// of 0.4 radians about z mixes the x and y components while leaving z alone.
itk::simd::GradientTermsGeometry
Geometry()
{
  const double                     spacing[3]     = { 1.2, 1.0, 1.5 };
  const double                     c              = std::cos(0.4);
  const double                     s              = std::sin(0.4);
  const double                     rotation[3][3] = { { c, -s, 0.0 }, { s, c, 0.0 }, { 0.0, 0.0, 1.0 } };
  itk::simd::GradientTermsGeometry g;
  for (unsigned int i = 0; i < 3; ++i)
  {
    // The taps of a central difference, in single precision as the gradient filter holds them.
    g.coefficients[i][0] = static_cast<double>(static_cast<float>(-0.5 / spacing[i]));
    g.coefficients[i][1] = 0.0;
    // For x this is 0.5 / 1.2 = 0.41666..., rounded to float and widened again, so the double
    // keeps the float's rounding error. A coefficient kept in full double precision would give
    // slightly different terms.
    g.coefficients[i][2] = static_cast<double>(static_cast<float>(0.5 / spacing[i]));
    for (unsigned int j = 0; j < 3; ++j)
    {
      g.direction[i][j] = rotation[i][j];
    }
  }
  return g;
}

/** piece(line, first voxel, count) over the whole grid one line at a time, each line in
 * the pieces [0, cut) and [cut, nx) (one piece when cut is 0 or nx). */
template<typename TPiece>
void
ForEachLinePiece(const std::size_t * size, std::size_t cut, TPiece && piece)
{
  const std::size_t nx = size[0];
  for (std::size_t z = 0; z < size[2]; ++z)
  {
    for (std::size_t y = 0; y < size[1]; ++y)
    {
      const auto                   plane = static_cast<std::ptrdiff_t>(nx * size[1]);
      itk::simd::GradientTermsLine line;
      // Along x the neighbours are always one voxel away; whether they exist is told by the two
      // border flags set per piece, not by a zero offset as for y and z.
      line.below[0]             = -1;
      line.above[0]             = 1;
      // An offset of 0 at the grid's border makes the voxel its own neighbour, so the kernel needs
      // no special case for y and z and does not read outside the image. On a 9 x 3 x 2 grid the
      // line y = 0 gets below 0 and above 9, the line y = 2 gets below -9 and above 0.
      line.below[1]             = y > 0 ? -static_cast<std::ptrdiff_t>(nx) : 0;
      line.above[1]             = y + 1 < size[1] ? static_cast<std::ptrdiff_t>(nx) : 0;
      line.below[2]             = z > 0 ? -plane : 0;
      line.above[2]             = z + 1 < size[2] ? plane : 0;
      // Index of the line's first voxel: with nx = 9 and three lines per slice, line y = 2 of
      // slice z = 1 starts at (1 * 3 + 2) * 9 = 45.
      const std::size_t first   = (z * size[1] + y) * nx;
      // cut must not exceed nx, since the length of the second piece is the unsigned difference nx
      // - cut.
      const std::size_t ends[3] = { 0, cut, nx };
      for (unsigned int p = 0; p < 2; ++p)
      {
        // With cut = 0 the first piece is empty, with cut = nx the second; the piece that remains
        // covers the line and has both border flags set.
        if (ends[p + 1] == ends[p])
        {
          continue;
        }
        // The flags speak of the grid's border, not of the piece's ends. With nx = 9 and cut = 4,
        // [0, 4) only starts at the border and [4, 9) only ends at it, so at the cut the neighbour
        // is the real voxel in the other piece. That is why the kernels get pointers into the
        // whole image rather than copies of the pieces.
        line.startsAtBorder = ends[p] == 0;
        line.endsAtBorder   = ends[p + 1] == nx;
        piece(line, first + ends[p], ends[p + 1] - ends[p]);
      }
    }
  }
}

/** The used values of the guarded buffers, one after the other, their guards checked. */
std::vector<double>
Concatenated(const std::vector<std::vector<double>> & buffers)
{
  std::vector<double> all;
  for (const std::vector<double> & b : buffers)
  {
    // Checked before the guards are dropped from the joined vector. An ASSERT could not stand
    // here, as it returns without a value.
    EXPECT_TRUE(GuardIntact(b));
    all.insert(all.end(), b.begin(), b.end() - guard);
  }
  return all;
}

/** T1, T2 and T3 of the whole grid, lines cut as ForEachLinePiece cuts them. */
std::vector<double>
GradientTerms(const itk::simd::GradientTermsGeometry & g,
              const std::size_t *                      size,
              const std::vector<double> &              F,
              const std::vector<double> &              M,
              std::size_t                              cut)
{
  const std::size_t                n = size[0] * size[1] * size[2];
  // Three components per voxel, interleaved, hence the factor 3 in each output offset below. After
  // joining, component i of voxel v of the term with index t (0 to 2) is at 3 * n * t + 3 * v + i,
  // the layout on which the tests further down rely.
  std::vector<std::vector<double>> T{ Guarded(3 * n), Guarded(3 * n), Guarded(3 * n) };
  ForEachLinePiece(size,
                   cut,
                   [&](const itk::simd::GradientTermsLine & line, std::size_t v, std::size_t count)
                   {
                     itk::simd::GradientTermsOfLine(g,
                                                    line,
                                                    F.data() + v,
                                                    M.data() + v,
                                                    T[0].data() + 3 * v,
                                                    T[1].data() + 3 * v,
                                                    T[2].data() + 3 * v,
                                                    count);
                   });
  return Concatenated(T);
}

/** The centred moments and terms of the whole grid from the means and the uncentred
 * values, lines cut as ForEachLinePiece cuts them. */
std::vector<double>
CentredTerms(const itk::simd::GradientTermsGeometry &  g,
             const std::size_t *                       size,
             const std::vector<double> &               meanF,
             const std::vector<double> &               meanM,
             const std::vector<std::vector<double>> &  uncentred,
             std::size_t                               cut)
{
  // The kernel centres in place, so it works on a copy and the caller's uncentred values serve
  // again for the next cut and target. The copy brings along the guard, which the caller must
  // already have appended. Buffers 0 to 2 hold one value per voxel, buffers 3 to 5 three.
  std::vector<std::vector<double>> out = uncentred;
  ForEachLinePiece(size,
                   cut,
                   [&](const itk::simd::GradientTermsLine & line, std::size_t v, std::size_t count)
                   {
                     itk::simd::CentredTermsOfLine(g,
                                                   line,
                                                   meanF.data() + v,
                                                   meanM.data() + v,
                                                   out[0].data() + v,
                                                   out[1].data() + v,
                                                   out[2].data() + v,
                                                   out[3].data() + 3 * v,
                                                   out[4].data() + 3 * v,
                                                   out[5].data() + 3 * v,
                                                   count);
                   });
  return Concatenated(out);
}

// The comparison between targets uses the whole-line result; the cuts are compared within each
// target. Together they tie every piecewise result to the scalar one without running the scalar
// target's cuts against other targets.
TEST(LCCTermsKernels, GradientTermsOfEveryTargetAreTheScalarTargetsAndLinesSplitAnywhereGiveTheSame)
{
  const itk::simd::GradientTermsGeometry g = Geometry();
  for (const GridCase & c : gridCases)
  {
    SCOPED_TRACE(c.name);
    // Each case is seeded from its line length, so adding or reordering cases leaves the data of
    // the others as they were.
    std::mt19937              random(7u + static_cast<unsigned int>(c.size[0]));
    const std::size_t         n = c.size[0] * c.size[1] * c.size[2];
    const std::vector<double> F = Values(random, n, c.typical, c.awkward);
    const std::vector<double> M = Values(random, n, c.typical, c.awkward);
    ExpectEveryTargetNearTheScalarOne(
      [&]
      {
        const std::vector<double> whole = GradientTerms(g, c.size, F, M, c.size[0]);
        // Every inner cut is tried, which moves the start of the vector blocks to each position of
        // the line; a line of one voxel has none. The match must be exact, so a voxel's result may
        // not depend on whether a block or the leftover loop computed it.
        for (std::size_t cut = 1; cut < c.size[0]; ++cut)
        {
          EXPECT_EQ(zemtest::FarthestUlps(whole, GradientTerms(g, c.size, F, M, cut)), 0u) << "cut at " << cut;
        }
        return whole;
      });
  }
  // The overflow of the rounding to single precision is an infinity on every target.
  const GridCase &          beyond = gridCases[sizeof(gridCases) / sizeof(gridCases[0]) - 1];
  // The same seed and the same order of draws as in the loop above, so these are the images
  // already compared there.
  std::mt19937              random(7u + static_cast<unsigned int>(beyond.size[0]));
  const std::size_t         n = beyond.size[0] * beyond.size[1] * beyond.size[2];
  const std::vector<double> F = Values(random, n, beyond.typical, false);
  const std::vector<double> M = Values(random, n, beyond.typical, false);
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      const std::vector<double> terms    = GradientTerms(g, beyond.size, F, M, beyond.size[0]);
      std::size_t               infinite = 0;
      for (const double t : terms)
      {
        infinite += std::isinf(t) ? 1 : 0;
      }
      // Agreement with the scalar target alone would not show that the overflow happens at all.
      // The grid has 66 voxels with nine terms each, 594 in all, of which more than 148 must be
      // infinite; NaN terms are not counted by isinf.
      EXPECT_GT(infinite, terms.size() / 4);
    });
}

// Follows the pattern of the gradient test, but the kernel here also reads what it overwrites: the
// uncentred moments and terms are drawn at random, independently of the means, since only
// agreement is at stake.
TEST(LCCTermsKernels, CentredTermsOfEveryTargetAreTheScalarTargetsAndLinesSplitAnywhereGiveTheSame)
{
  const itk::simd::GradientTermsGeometry g = Geometry();
  for (const GridCase & c : gridCases)
  {
    SCOPED_TRACE(c.name);
    std::mt19937                           random(11u + static_cast<unsigned int>(c.size[0]));
    const std::size_t                      n     = c.size[0] * c.size[1] * c.size[2];
    const std::vector<double>              meanF = Values(random, n, c.typical, c.awkward);
    const std::vector<double>              meanM = Values(random, n, c.typical, c.awkward);
    std::vector<std::vector<double>>       uncentred;
    // Must match the kernel's argument order: three moments with one value per voxel, then three
    // terms with three.
    for (const std::size_t components : { 1, 1, 1, 3, 3, 3 })
    {
      // Scaled like a product of two means: a typical mean of 10 gives values up to 100, so that
      // neither side of the subtraction swamps the other.
      std::vector<double> values = Values(random, components * n, c.typical * c.typical, c.awkward);
      // The guard is added after the random values, because CentredTerms checks the last nine
      // values of each buffer.
      values.resize(components * n + guard, untouched);
      uncentred.push_back(values);
    }
    ExpectEveryTargetNearTheScalarOne(
      [&]
      {
        const std::vector<double> whole = CentredTerms(g, c.size, meanF, meanM, uncentred, c.size[0]);
        for (std::size_t cut = 1; cut < c.size[0]; ++cut)
        {
          EXPECT_EQ(zemtest::FarthestUlps(whole, CentredTerms(g, c.size, meanF, meanM, uncentred, cut)), 0u)
            << "cut at " << cut;
        }
        return whole;
      });
  }
}

TEST(LCCTermsKernels, CentredTermsSubtractTheMeansProductsAndTheirGradientTerms)
{
  // The means of a ramp and their products: the gradient terms of the means are exactly
  // those GradientTermsOfLine gives for images equal to the means, so that centring
  // uncentred values equal to the means' own products leaves zero everywhere.
  const itk::simd::GradientTermsGeometry g       = Geometry();
  const std::size_t                      size[3] = { 9, 4, 3 };
  const std::size_t                      n       = size[0] * size[1] * size[2];
  std::vector<double>                    meanF(n);
  std::vector<double>                    meanM(n);
  for (std::size_t v = 0; v < n; ++v)
  {
    // v / size[0] numbers the lines through all slices, so F varies along all three axes, while M
    // varies along x and z. Voxel 10, the second of the second line, gets 3 + 0.5 + 0.25 = 3.75
    // and 7 - 0.75 = 6.25. The values are small multiples of 1/8, so their products are exact in
    // double and the subtraction can give an exact zero, even where it is fused with the product.
    meanF[v] = 3.0 + 0.5 * static_cast<double>(v % size[0]) + 0.25 * static_cast<double>(v / size[0]);
    meanM[v] = 7.0 - 0.75 * static_cast<double>(v % size[0]) + 0.125 * static_cast<double>(v / (size[0] * size[1]));
  }
  const std::vector<double>        terms = GradientTerms(g, size, meanF, meanM, size[0]);
  std::vector<std::vector<double>> uncentred{ Guarded(n), Guarded(n), Guarded(n), Guarded(3 * n), Guarded(3 * n),
                                              Guarded(3 * n) };
  for (std::size_t v = 0; v < n; ++v)
  {
    uncentred[0][v] = meanF[v] * meanF[v];
    uncentred[1][v] = meanM[v] * meanM[v];
    uncentred[2][v] = meanF[v] * meanM[v];
  }
  for (unsigned int t = 0; t < 3; ++t)
  {
    // Each term is a block of 3 * n values in the joined vector; the copy fills the used part of
    // its buffer and leaves the guard as it is.
    std::copy(terms.begin() + t * 3 * n, terms.begin() + (t + 1) * 3 * n, uncentred[3 + t].begin());
  }
  const std::vector<double> centred = CentredTerms(g, size, meanF, meanM, uncentred, size[0]);
  double                    largestTerm = 0.0;
  for (const double t : terms)
  {
    largestTerm = std::max(largestTerm, std::abs(t));
  }
  // Without terms of some size the zeros expected below would prove nothing, since zero minus zero
  // passes too.
  ASSERT_GT(largestTerm, 1.0);
  for (const double c : centred)
  {
    EXPECT_EQ(c, 0.0);
  }
}

TEST(LCCTermsKernels, GradientTermsOfARampAreTheCentralDifferenceInsideAndHalfOfItAtTheBorders)
{
  // F = 2 + 3x and M = 1 + y on a unit grid without rotation: dF/dx is 3 inside and 1.5 on
  // the border voxels along x (the voxel stands in for its missing neighbour); dM/dy is 1
  // inside and 0.5 at its borders.
  itk::simd::GradientTermsGeometry g;
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      g.direction[i][j] = i == j ? 1.0 : 0.0;
    }
    g.coefficients[i][0] = -0.5;
    g.coefficients[i][1] = 0.0;
    g.coefficients[i][2] = 0.5;
  }
  const std::size_t   size[3] = { 11, 4, 2 };
  const std::size_t   n       = size[0] * size[1] * size[2];
  std::vector<double> F(n);
  std::vector<double> M(n);
  for (std::size_t v = 0; v < n; ++v)
  {
    F[v] = 2.0 + 3.0 * static_cast<double>(v % size[0]);
    M[v] = 1.0 + static_cast<double>((v / size[0]) % size[1]);
  }
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      // The cut at 5 splits each line of eleven into pieces of 5 and 6, so the full slope of 3 is
      // also expected on both sides of the cut, where a piece wrongly treated as ending at the
      // border would give 1.5.
      const std::vector<double> terms = GradientTerms(g, size, F, M, 5);
      for (std::size_t v = 0; v < n; ++v)
      {
        const std::size_t x     = v % size[0];
        const std::size_t y     = (v / size[0]) % size[1];
        // At x = 0 the difference is 0.5 * (5 - 2) = 1.5, at x = 1 it is 0.5 * (8 - 2) = 3.
        const double      gradF = x == 0 || x + 1 == size[0] ? 1.5 : 3.0;
        const double      gradM = y == 0 || y + 1 == size[1] ? 0.5 : 1.0;
        EXPECT_EQ(terms[3 * v], gradF * F[v]) << "voxel " << v;
        EXPECT_EQ(terms[3 * v + 1], 0.0) << "voxel " << v;
        EXPECT_EQ(terms[3 * n + 3 * v + 1], gradM * M[v]) << "voxel " << v;
        // The third term is F times the gradient of M minus M times the gradient of F, and each
        // image varies along one axis only, so each component keeps one product. At voxel 12, x =
        // 1 and y = 1, F is 5 and M is 2: x gives -3 * 2 = -6 and y gives 1 * 5 = 5.
        EXPECT_EQ(terms[6 * n + 3 * v], -gradF * M[v]) << "voxel " << v;
        EXPECT_EQ(terms[6 * n + 3 * v + 1], gradM * F[v]) << "voxel " << v;
      }
    });
}

// The normaliser, the force and the update, over runs of voxels.

struct RunCase
{
  const char * name;
  std::size_t  count;
  // Passes the levels to the kernels that take them, and null otherwise; the update test uses the
  // same flag to decide whether a mask is passed.
  bool         treated;
  bool         awkward;
};

// The counts lie around multiples of eight, from none to a run of 203, which is 25 blocks of eight
// and three more.
const RunCase runCases[] = {
  { "no voxel", 0, false, false },
  { "one voxel", 1, true, false },
  { "shorter than a vector", 3, false, false },
  { "one vector of eight", 8, true, false },
  { "one past a vector", 9, false, true },
  { "seventeen voxels", 17, true, true },
  { "thirty-one voxels", 31, false, true },
  { "a long run with the boundary treatment", 203, true, true },
};

/** The boundary treatment of the four moments A, B, C and D: A keeps values above 0.16, B
 * every value but zero above -0.03. */
const MomentLevels levels[4] = { { 0.5, -0.01, 0.75 }, { 1.0, 0.1, 0.25 }, { 2.0, 0.0, 0.5 }, { 0.25, 0.05, 1.5 } };

// Unlike the other comparisons this one does not refer to the scalar target: each target, the
// scalar one included, is held to the product formed here.
TEST(LCCTermsKernels, SquaresOfEveryTargetAreTheWarpsProductsInPlaceAndStayInTheirRun)
{
  // The moments formed again from the stored warped images must be the warp's own
  // products, bit for bit, on every target.
  for (const RunCase & c : runCases)
  {
    SCOPED_TRACE(c.name);
    std::mt19937              random(5u + static_cast<unsigned int>(c.count));
    const std::vector<double> F       = Values(random, c.count, 3.0, c.awkward);
    const std::vector<double> M       = Values(random, c.count, 3.0, c.awkward);
    const auto                results = zemtest::ResultsOnEverySimdTarget(
      [&]
      {
        std::vector<double> A = Guarded(c.count);
        std::vector<double> B = Guarded(c.count);
        std::copy(F.begin(), F.end(), A.begin());
        std::copy(M.begin(), M.end(), B.begin());
        itk::simd::SquaresOfVoxels(A.data(), B.data(), c.count);
        EXPECT_TRUE(GuardIntact(A));
        EXPECT_TRUE(GuardIntact(B));
        // Cuts off the guard, so that the squares of M follow directly and are found at count + v.
        A.resize(c.count);
        A.insert(A.end(), B.begin(), B.begin() + static_cast<std::ptrdiff_t>(c.count));
        return A;
      });
    ASSERT_FALSE(results.empty());
    for (const auto & result : results)
    {
      for (std::size_t v = 0; v < c.count; ++v)
      {
        const double ff = F[v] * F[v];
        const double mm = M[v] * M[v];
        // Comparing bytes lets a NaN match an identical NaN, which == would refuse, and tells 0.0
        // from -0.0.
        ASSERT_EQ(0, std::memcmp(&result.second[v], &ff, sizeof ff)) << "target " << result.first << ", F " << v;
        ASSERT_EQ(0, std::memcmp(&result.second[c.count + v], &mm, sizeof mm))
          << "target " << result.first << ", M " << v;
      }
    }
  }
}

TEST(LCCTermsKernels, NormaliserOfEveryTargetIsTheScalarTargets)
{
  for (const RunCase & c : runCases)
  {
    SCOPED_TRACE(c.name);
    std::mt19937              random(11u + static_cast<unsigned int>(c.count));
    const std::vector<double> A = Values(random, c.count, 2.0, c.awkward);
    const std::vector<double> B = Values(random, c.count, 2.0, c.awkward);
    ExpectEveryTargetNearTheScalarOne(
      [&]
      {
        std::vector<double> D = Guarded(c.count);
        // Null levels switch the boundary treatment off, so the roots then see the moments as
        // drawn, negative ones included.
        itk::simd::NormaliserOfVoxels(A.data(), B.data(), D.data(), c.count, c.treated ? levels : nullptr);
        EXPECT_TRUE(GuardIntact(D));
        D.resize(c.count);
        return D;
      });
  }
}

TEST(LCCTermsKernels, NormaliserTakesTheRootOfAValueNotPositiveAsZero)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row
  {
    const char * name;
    double       a;
    double       b;
    bool         treated;
    double       expected;
  };
  // With the treatment a low moment is replaced before the root is taken, so b = -0.5 gives the
  // root of 0.25 rather than zero: its level is -0.5 + 0.1 = -0.4, below 0.07. The last three rows
  // expect the same 0.5, reached by replacing a zero, replacing a negative and keeping 0.25. Exact
  // equality is sound because an IEEE square root is correctly rounded and the doubling is exact.
  const Row rows[] = {
    { "roots of 4 and 9", 4.0, 9.0, false, 6.0 },
    { "a negative", -1.0, 9.0, false, 0.0 },
    { "a zero", 0.0, 9.0, false, 0.0 },
    { "a NaN", nan, 9.0, false, 0.0 },
    { "b negative", 4.0, -0.5, false, 0.0 },
    // 0.05 * 0.5 - 0.01 is below 0.07: A's smallest kept value 0.75 stands in.
    { "a below its level", 0.05, 4.0, true, std::sqrt(0.75) * 2.0 },
    // B's level of 0 is 0.1, above 0.07, but a zero is replaced all the same.
    { "b zero above its level", 1.0, 0.0, true, 0.5 },
    { "b below its level made positive", 1.0, -0.5, true, 0.5 },
    { "both kept", 1.0, 0.25, true, 0.5 },
  };
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      // The rows inside a run of eight equal voxels, so that they reach the vector lanes.
      for (const Row & row : rows)
      {
        const std::vector<double> A(8, row.a);
        const std::vector<double> B(8, row.b);
        std::vector<double>       D(8, untouched);
        itk::simd::NormaliserOfVoxels(A.data(), B.data(), D.data(), 8, row.treated ? levels : nullptr);
        for (const double d : D)
        {
          EXPECT_EQ(d, row.expected) << row.name;
        }
      }
    });
}

TEST(LCCTermsKernels, ForceOfEveryTargetIsTheScalarTargetsZeroDenominatorsIncluded)
{
  for (const RunCase & c : runCases)
  {
    SCOPED_TRACE(c.name);
    std::mt19937        random(13u + static_cast<unsigned int>(c.count));
    std::vector<double> A = Values(random, c.count, 2.0, c.awkward);
    std::vector<double> B = Values(random, c.count, 2.0, c.awkward);
    std::vector<double> C = Values(random, c.count, 2.0, c.awkward);
    std::vector<double> D = Values(random, c.count, 2.0, c.awkward);
    // Zero and tiny denominators, which the boundary treatment replaces and otherwise give
    // infinities and NaNs.
    for (std::size_t v = 0; v < c.count; v += 5)
    {
      // Voxels 0, 10, 20 and so on get a zero, voxels 5, 15, 25 and so on 1e-300. The zero in A
      // sits two voxels further on, taken modulo the count to stay inside short runs: with one
      // voxel both fall on voxel 0. With no voxel the loop does not run, so there is no remainder
      // by zero.
      D[v]                 = v % 10 == 0 ? 0.0 : 1e-300;
      A[(v + 2) % c.count] = 0.0;
    }
    const std::vector<double> T1 = Values(random, 3 * c.count, 5.0, c.awkward);
    const std::vector<double> T2 = Values(random, 3 * c.count, 5.0, c.awkward);
    const std::vector<double> T3 = Values(random, 3 * c.count, 5.0, c.awkward);
    ExpectEveryTargetNearTheScalarOne(
      [&]
      {
        std::vector<double> rho   = Guarded(c.count);
        std::vector<double> force = Guarded(3 * c.count);
        // rho goes in as C and force as T1, and the kernel replaces both, so they are filled again
        // for each target.
        std::copy(C.begin(), C.end(), rho.begin());
        std::copy(T1.begin(), T1.end(), force.begin());
        itk::simd::ForceOfVoxels(A.data(),
                                 B.data(),
                                 rho.data(),
                                 D.data(),
                                 force.data(),
                                 T2.data(),
                                 T3.data(),
                                 c.count,
                                 c.treated ? levels : nullptr);
        EXPECT_TRUE(GuardIntact(rho));
        EXPECT_TRUE(GuardIntact(force));
        rho.resize(c.count);
        rho.insert(rho.end(), force.begin(), force.end() - guard);
        return rho;
      });
  }
}

TEST(LCCTermsKernels, ForceIsTheCrossTermOverTheNormaliserPlusTheSelfTermsOverTheirMoments)
{
  // a = 2, b = 4, c = 3, d = 6: rho = 0.5, and T3 / d + T1 / a - T2 / b = (1, -2, 3) + (0.5, 1, 2)
  // - (0.25, 0.5, 4) = (1.25, -1.5, 1).
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      // Eight voxels and three more, so that both a full block and a remainder are checked.
      const std::size_t   n = 11;
      std::vector<double> A(n, 2.0);
      std::vector<double> B(n, 4.0);
      std::vector<double> C(n, 3.0);
      std::vector<double> D(n, 6.0);
      std::vector<double> T1;
      std::vector<double> T2;
      std::vector<double> T3;
      for (std::size_t v = 0; v < n; ++v)
      {
        T1.insert(T1.end(), { 1.0, 2.0, 4.0 });
        T2.insert(T2.end(), { 1.0, 2.0, 16.0 });
        T3.insert(T3.end(), { 6.0, -12.0, 18.0 });
      }
      // Afterwards C holds rho and T1 holds the force, which is why the checks below read those
      // two.
      itk::simd::ForceOfVoxels(A.data(), B.data(), C.data(), D.data(), T1.data(), T2.data(), T3.data(), n, nullptr);
      for (std::size_t v = 0; v < n; ++v)
      {
        EXPECT_EQ(C[v], 0.5) << "voxel " << v;
        EXPECT_EQ(T1[3 * v], 1.25) << "voxel " << v;
        EXPECT_EQ(T1[3 * v + 1], -1.5) << "voxel " << v;
        EXPECT_EQ(T1[3 * v + 2], 1.0) << "voxel " << v;
      }
    });
}

/** The updates, then the line's sums (the count as a double). */
std::vector<double>
Updates(const std::vector<double> &        force,
        const std::vector<double> &        rho,
        const std::vector<unsigned char> * mask,
        double                             sigmaI)
{
  // The run's length comes from rho, so force must hold three values for each of its entries. The
  // sums follow the updates at 3 * count, 3 * count + 1 and 3 * count + 2.
  const std::size_t     count = rho.size();
  std::vector<double>   out   = Guarded(3 * count);
  itk::simd::UpdateSums sums;
  itk::simd::UpdateOfVoxels(force.data(), rho.data(), mask ? mask->data() : nullptr, sigmaI, out.data(), count, sums);
  EXPECT_TRUE(GuardIntact(out));
  out.resize(3 * count);
  out.insert(out.end(), { sums.criterion, sums.change, static_cast<double>(sums.kept) });
  return out;
}

// The sums are part of the compared vector and thus held to the same few ulp, so a target that
// added the voxels in another order could fail here even with equal updates.
TEST(LCCTermsKernels, UpdateOfEveryTargetIsTheScalarTargetsWithItsSums)
{
  for (const RunCase & c : runCases)
  {
    for (const double sigmaI : { 0.15, 0.0, 2.5 })
    {
      SCOPED_TRACE(std::string(c.name) + ", sigma_i " + std::to_string(sigmaI));
      std::mt19937               random(17u + static_cast<unsigned int>(c.count));
      const std::vector<double>  force = Values(random, 3 * c.count, 5.0, c.awkward);
      const std::vector<double>  rho   = Values(random, c.count, 1.0, c.awkward);
      std::vector<unsigned char> mask(c.count);
      for (unsigned char & m : mask)
      {
        // Gives 0, 85, 170 or 255, so a kernel that took only 1 or 255 as unmasked would differ;
        // about a quarter of the voxels are masked.
        m = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 3)(random) * 85);
      }
      // The boundary treatment's cases stand for the masked runs.
      ExpectEveryTargetNearTheScalarOne([&] { return Updates(force, rho, c.treated ? &mask : nullptr, sigmaI); });
    }
  }
}

TEST(LCCTermsKernels, UpdateLeavesOutMaskedAndNonFiniteVoxels)
{
  const double inf = std::numeric_limits<double>::infinity();
  struct Row
  {
    const char *  name;
    double        force[3];
    double        rho;
    unsigned char mask;
    double        update[3];
  };
  // sigma_i 0.25: force (1, 0, 0) and rho 0.5 give 1 / (0.25 / 0.25 + 1) = 0.5; a zero rho
  // gives the zero update, counted with rho^2 = 0.
  const Row rows[] = {
    { "ordinary", { 1.0, 0.0, 0.0 }, 0.5, 1, { 0.5, 0.0, 0.0 } },
    { "masked", { 1.0, 0.0, 0.0 }, 0.5, 0, { 0.0, 0.0, 0.0 } },
    { "zero rho", { 0.0, -2.0, 0.0 }, 0.0, 255, { 0.0, -0.0, 0.0 } },
    { "infinite force", { inf, 0.0, 0.0 }, 0.5, 1, { 0.0, 0.0, 0.0 } },
    { "infinite rho", { 0.0, 1.0, 0.0 }, inf, 1, { 0.0, 0.0, 0.0 } },
  };
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      // Each row repeated over nine voxels, so that it reaches the vector lanes and the rest.
      for (const Row & row : rows)
      {
        std::vector<double>        force;
        std::vector<double>        rho(9, row.rho);
        std::vector<unsigned char> mask(9, row.mask);
        for (unsigned int v = 0; v < 9; ++v)
        {
          force.insert(force.end(), row.force, row.force + 3);
        }
        const std::vector<double> out     = Updates(force, rho, &mask, 0.25);
        // The expected sums hang on these two row names, so renaming a row means changing this
        // line. Comparing with a std::string compares the text, not the pointers.
        const bool                counted = row.name == std::string("ordinary") || row.name == std::string("zero rho");
        for (unsigned int v = 0; v < 9; ++v)
        {
          for (unsigned int i = 0; i < 3; ++i)
          {
            EXPECT_EQ(out[3 * v + i], row.update[i]) << row.name << ", voxel " << v;
          }
        }
        EXPECT_EQ(out[27], counted ? 9 * row.rho * row.rho : 0.0) << row.name;
        // Only the x component enters, as the counted rows have no other. The ordinary row gives 9
        // * 0.5 * 0.5 = 2.25.
        EXPECT_EQ(out[28], counted ? 9 * (row.update[0] * row.update[0]) : 0.0) << row.name;
        // The count is what tells a zero rho from a voxel left out: both have a zero update and
        // add nothing to the other sums, but the first still counts.
        EXPECT_EQ(out[29], counted ? 9.0 : 0.0) << row.name;
      }
    });
}
} // namespace
