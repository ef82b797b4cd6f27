#include "lcc/itkLocalCriteriaOptimizer.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

// The local moments centred on the local means: the force against finite differences of
// the centred moments and of rho under a translation, and the criterion's independence
// of the images' mean intensity.

namespace
{
using OptimizerType = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

/** The maps of the iteration, and the buffers that still hold the centred variances A'
 * and B' and the smoothed centred terms T2' and T3' when the iteration is prepared. */
class CentredProbe : public OptimizerType
{
public:
  using Self    = CentredProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  std::vector<double>
  Rho() const
  {
    return Values(m_LocalCorrelationImage);
  }
  std::vector<double>
  Force() const
  {
    return Values(m_ForceField);
  }
  std::vector<double>
  FixedVariance() const
  {
    return Values(m_FixedMoment);
  }
  std::vector<double>
  MovingVariance() const
  {
    return Values(m_MovingMoment);
  }
  std::vector<double>
  MovingTerm() const
  {
    return Values(m_SecondTerm);
  }
  std::vector<double>
  CrossTerm() const
  {
    return Values(m_ThirdTerm);
  }

private:
  static std::vector<double>
  Values(const ScalarImage * image)
  {
    const double * p = image->GetBufferPointer();
    return std::vector<double>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
  }
  static std::vector<double>
  Values(const VectorField * field)
  {
    const double * p = field->GetBufferPointer()->GetDataPointer();
    return std::vector<double>(p, p + 3 * field->GetBufferedRegion().GetNumberOfPixels());
  }
};

zemtest::Grid
CubeGrid()
{
  zemtest::Grid g;
  g.size = { { 30, 30, 30 } };
  return g;
}

// Two different textures, each on a large mean intensity, so that centring matters.
double
FixedTexture(const ScalarImage::PointType & p)
{
  return 200.0 + 40.0 * std::sin(0.5 * p[0]) * std::cos(0.4 * p[1]) * std::sin(0.3 * p[2] + 1.0) +
         10.0 * std::cos(0.7 * p[0] + 0.2 * p[2]);
}

double
MovingTexture(const ScalarImage::PointType & p)
{
  return 150.0 + 30.0 * std::sin(0.45 * p[0] - 0.3) * std::cos(0.35 * p[1] + 0.2) * std::sin(0.3 * p[2] + 0.8) +
         12.0 * std::sin(0.5 * p[1] + 0.3 * p[2]);
}

/** The optimizer prepared for the constant translation t of the moving image (the
 * forward field t, the inverse -t), window sigma 1 voxel, with or without the boundary
 * treatment. */
CentredProbe::Pointer
Prepared(const ScalarImage *            fixed,
         const ScalarImage *            moving,
         const VectorField::PixelType & t,
         bool                           centred,
         bool                           boundaryCheck = false)
{
  const zemtest::Grid g       = CubeGrid();
  auto                forward = zemtest::MakeField(g, [t](const VectorField::PointType &) { return t; });
  auto                inverse = zemtest::MakeField(g, [t](const VectorField::PointType &) { return -t; });
  auto                f       = CentredProbe::New();
  f->SetFixedImage(fixed);
  f->SetMovingImage(moving);
  f->SetDisplacementField(forward);
  f->m_InverseDeformationField = inverse;
  for (double & sd : f->m_SimilarityCriteriaStandardDeviations)
  {
    sd = 1.0;
  }
  f->m_SigmaI         = 0.15f;
  f->m_BoundaryCheck  = boundaryCheck;
  f->m_CentredMoments = centred;
  f->InitializeIteration();
  return f;
}

/** The voxels at least 8 voxels (over five window widths) from every face: there the
 * warps read no padding and the smoothing does not see the border. */
std::vector<std::size_t>
Interior()
{
  const unsigned int       n = CubeGrid().size[0];
  std::vector<std::size_t> voxels;
  for (unsigned int z = 11; z + 11 < n; ++z)
  {
    for (unsigned int y = 11; y + 11 < n; ++y)
    {
      for (unsigned int x = 11; x + 11 < n; ++x)
      {
        voxels.push_back((static_cast<std::size_t>(z) * n + y) * n + x);
      }
    }
  }
  return voxels;
}

double
Rms(const std::vector<double> & v)
{
  double sum = 0.0;
  for (const double x : v)
  {
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(v.size()));
}

/** The largest difference of the two, relative to the RMS of the expected values. */
double
RelativeError(const std::vector<double> & measured, const std::vector<double> & expected)
{
  double largest = 0.0;
  for (std::size_t k = 0; k < measured.size(); ++k)
  {
    largest = std::max(largest, std::abs(measured[k] - expected[k]));
  }
  return largest / Rms(expected);
}

TEST(LocalCriteriaOptimizerCentredMoments, ForceTermsAreTheDerivativesOfTheCentredMomentsAndOfRho)
{
  const zemtest::Grid g      = CubeGrid();
  const auto          fixed  = zemtest::MakeScalar(g, FixedTexture);
  const auto          moving = zemtest::MakeScalar(g, MovingTexture);
  const double        h      = 1e-3;
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    SCOPED_TRACE(axis);
    VectorField::PixelType zero;
    zero.Fill(0.0);
    VectorField::PixelType step = zero;
    step[axis]                  = h;
    const auto at               = Prepared(fixed, moving, zero, true);
    const auto ahead            = Prepared(fixed, moving, step, true);
    const auto behind           = Prepared(fixed, moving, -step, true);

    const std::vector<double> rho = at->Rho();
    const std::vector<double> A   = at->FixedVariance();
    const std::vector<double> B   = at->MovingVariance();
    const std::vector<double> L   = at->Force();
    const std::vector<double> T2  = at->MovingTerm();
    const std::vector<double> T3  = at->CrossTerm();
    // Each quantity's central difference against its derivative from the terms: the
    // moving image moves by +t and the fixed one by -t, so that dA'/dt = -2 T1',
    // dB'/dt = 2 T2', and d rho/dt = T3'/D' + rho (T1'/A' - T2'/B'), with T1' the self
    // term that the force Lambda = T3'/D' + T1'/A' - T2'/B' leaves.
    std::vector<double> measured[3];
    std::vector<double> expected[3];
    for (const std::size_t v : Interior())
    {
      const double D  = std::sqrt(A[v]) * std::sqrt(B[v]);
      const double t2 = T2[3 * v + axis];
      const double t3 = T3[3 * v + axis];
      const double t1 = A[v] * (L[3 * v + axis] - t3 / D + t2 / B[v]);
      const auto   fd = [h](const std::vector<double> & a, const std::vector<double> & b, std::size_t k)
      { return (a[k] - b[k]) / (2.0 * h); };
      measured[0].push_back(fd(ahead->FixedVariance(), behind->FixedVariance(), v));
      expected[0].push_back(-2.0 * t1);
      measured[1].push_back(fd(ahead->MovingVariance(), behind->MovingVariance(), v));
      expected[1].push_back(2.0 * t2);
      measured[2].push_back(fd(ahead->Rho(), behind->Rho(), v));
      expected[2].push_back(t3 / D + rho[v] * (t1 / A[v] - t2 / B[v]));
    }
    const char * names[3] = { "A'", "B'", "rho" };
    for (unsigned int q = 0; q < 3; ++q)
    {
      SCOPED_TRACE(names[q]);
      ASSERT_GT(Rms(expected[q]), 0.0);
      EXPECT_LT(RelativeError(measured[q], expected[q]), 2e-3);
    }
  }
}

TEST(LocalCriteriaOptimizerCentredMoments, AConstantAddedToEitherImageChangesNeitherRhoNorTheForce)
{
  const zemtest::Grid g      = CubeGrid();
  const auto          fixed  = zemtest::MakeScalar(g, FixedTexture);
  const auto          moving = zemtest::MakeScalar(g, MovingTexture);
  const auto          fixedRaised =
    zemtest::MakeScalar(g, [](const ScalarImage::PointType & p) { return FixedTexture(p) + 1000.0; });
  const auto movingLowered =
    zemtest::MakeScalar(g, [](const ScalarImage::PointType & p) { return MovingTexture(p) - 120.0; });
  VectorField::PixelType shift;
  shift[0] = 0.4;
  shift[1] = -0.3;
  shift[2] = 0.2;
  // Interior voxels: the warps pad with 0 outside the grid, which no offset moves.
  const auto pick = [](const std::vector<double> & all, unsigned int components)
  {
    std::vector<double> some;
    for (const std::size_t v : Interior())
    {
      for (unsigned int c = 0; c < components; ++c)
      {
        some.push_back(all[components * v + c]);
      }
    }
    return some;
  };
  const struct
  {
    bool centred;
    // Relative change allowed, or required when negative. Centred, the gradients of the
    // means stand for the smoothed gradients, which they equal but for the smoothing's
    // transients from the grid's faces.
    double largest;
  } cases[] = { { true, 1e-4 }, { false, -1e-2 } };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.centred ? "centred" : "uncentred");
    const auto   plain   = Prepared(fixed, moving, shift, c.centred);
    const auto   changed = Prepared(fixedRaised, movingLowered, shift, c.centred);
    const double rho     = RelativeError(pick(changed->Rho(), 1), pick(plain->Rho(), 1));
    const double force   = RelativeError(pick(changed->Force(), 3), pick(plain->Force(), 3));
    if (c.largest > 0.0)
    {
      EXPECT_LT(rho, c.largest);
      EXPECT_LT(force, c.largest);
    }
    else
    {
      // The uncentred moments do see the offsets: the check above is not blind.
      EXPECT_GT(rho, -c.largest);
      EXPECT_GT(force, -c.largest);
    }
  }
}
TEST(LocalCriteriaOptimizerCentredMoments, WithTheBoundaryTreatmentAFlatBackgroundGetsFiniteVanishingUpdates)
{
  // Textured cubes in a background of exact zeros: there both centred variances vanish, and
  // the treatment's floor keeps rho and the force finite and the update negligible.
  const zemtest::Grid g      = CubeGrid();
  const auto          inside = [](const ScalarImage::PointType & p)
  { return p[0] >= 9.0 && p[0] <= 20.0 && p[1] >= 9.0 && p[1] <= 20.0 && p[2] >= 9.0 && p[2] <= 20.0; };
  const auto fixed =
    zemtest::MakeScalar(g, [&](const ScalarImage::PointType & p) { return inside(p) ? FixedTexture(p) : 0.0; });
  const auto moving =
    zemtest::MakeScalar(g, [&](const ScalarImage::PointType & p) { return inside(p) ? MovingTexture(p) : 0.0; });
  VectorField::PixelType shift;
  shift.Fill(0.3);
  const auto             f = Prepared(fixed, moving, shift, true, true);
  VectorField::PixelType zero;
  zero.Fill(0.0);
  auto updates = zemtest::MakeField(g, [zero](const VectorField::PointType &) { return zero; });
  ASSERT_TRUE(f->CanComputeUpdateField(updates));
  f->ComputeUpdateField(updates);
  const std::vector<double>            rho   = f->Rho();
  const std::vector<double>            force = f->Force();
  const VectorField::PixelType * const u     = updates->GetBufferPointer();
  // Voxels from the cubes' faces along the farthest axis.
  const unsigned int n             = g.size[0];
  const auto         away          = [](std::size_t i) -> std::size_t { return i < 9 ? 9 - i : (i > 20 ? i - 20 : 0); };
  std::size_t        far           = 0;
  double             largestInside = 0.0;
  for (std::size_t v = 0; v < rho.size(); ++v)
  {
    ASSERT_TRUE(std::isfinite(rho[v])) << "voxel " << v;
    for (unsigned int c = 0; c < 3; ++c)
    {
      ASSERT_TRUE(std::isfinite(force[3 * v + c])) << "voxel " << v;
    }
    const std::size_t distance =
      std::max({ away(v % n), away((v / n) % n), away(v / (static_cast<std::size_t>(n) * n)) });
    if (distance >= 8)
    {
      ++far;
      EXPECT_LT(u[v].GetNorm(), 1e-6) << "voxel " << v;
    }
    else if (distance == 0)
    {
      largestInside = std::max(largestInside, u[v].GetNorm());
    }
  }
  EXPECT_GT(far, 0u);
  // Inside the cubes the shift is seen.
  EXPECT_GT(largestInside, 1e-2);
}
} // namespace
