#include "lcc/itkLocalCriteriaOptimizer.h"
#include "zemCloseValues.h"
#include "zemSimdTargets.h"
#include "zemTestImages.h"

#include "itkWarpImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
using OptimizerType = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

/** The warps and moment products of the warp stage, and the maps of one whole iteration. */
struct Result
{
  std::vector<double> M;
  std::vector<double> F;
  std::vector<double> A;
  std::vector<double> Bm;
  std::vector<double> C;
  std::vector<double> rho;
  std::vector<double> force;
};

std::vector<double>
Copy(const double * p, std::size_t n)
{
  return std::vector<double>(p, p + n);
}

class WarpProbe : public OptimizerType
{
public:
  using Self    = WarpProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  Result
  Run()
  {
    Result r;
    this->InitializeIteration();
    const std::size_t n = m_LocalCorrelationImage->GetBufferedRegion().GetNumberOfPixels();
    r.rho               = Copy(m_LocalCorrelationImage->GetBufferPointer(), n);
    r.force             = Copy(m_ForceField->GetBufferPointer()->GetDataPointer(), 3 * n);
    // The warp stage once more on the kept buffers, read before anything smooths them.
    this->WarpAndMoments(m_LocalCorrelationImage->GetLargestPossibleRegion());
    r.M  = Copy(m_WarpedMovingImage->GetBufferPointer(), n);
    r.F  = Copy(m_WarpedFixedImage->GetBufferPointer(), n);
    r.A  = Copy(m_FixedMoment->GetBufferPointer(), n);
    r.Bm = Copy(m_MovingMoment->GetBufferPointer(), n);
    r.C  = Copy(m_CrossMoment->GetBufferPointer(), n);
    return r;
  }
};

/** image warped by the library's warp filter onto the fixed grid. */
std::vector<double>
LibraryWarp(const ScalarImage * fixed, const ScalarImage * image, const VectorField * field)
{
  auto warper = itk::WarpImageFilter<ScalarImage, ScalarImage, VectorField>::New();
  warper->SetInput(image);
  warper->SetDisplacementField(field);
  warper->SetOutputParametersFromImage(fixed);
  warper->SetEdgePaddingValue(0.0);
  warper->SetInterpolator(OptimizerType::InterpolatorType::New());
  warper->Update();
  const ScalarImage * out = warper->GetOutput();
  return Copy(out->GetBufferPointer(), out->GetBufferedRegion().GetNumberOfPixels());
}

/** The kernels' promise: within a few units in the last place of their reference. */
constexpr std::uint64_t fewUlps = 4;

::testing::AssertionResult
WithinUlps(const std::vector<double> & expected, const std::vector<double> & actual)
{
  if (expected.size() != actual.size())
  {
    return ::testing::AssertionFailure() << expected.size() << " values expected, " << actual.size() << " given";
  }
  std::size_t   far   = 0;
  std::size_t   worst = 0;
  std::uint64_t most  = 0;
  for (std::size_t k = 0; k < expected.size(); ++k)
  {
    const std::uint64_t ulps = zemtest::UlpDistance(expected[k], actual[k]);
    far += ulps > fewUlps;
    if (ulps > most)
    {
      most  = ulps;
      worst = k;
    }
  }
  if (far == 0)
  {
    return ::testing::AssertionSuccess();
  }
  std::ostringstream message;
  message.precision(17);
  message << far << " of " << expected.size() << " values off by more than " << fewUlps << " ulp; the worst, " << most
          << " ulp, at " << worst << ": " << actual[worst] << " for " << expected[worst];
  return ::testing::AssertionFailure() << message.str();
}

std::vector<double>
Products(const std::vector<double> & a, const std::vector<double> & b)
{
  std::vector<double> p(a.size());
  for (std::size_t k = 0; k < a.size(); ++k)
  {
    p[k] = a[k] * b[k];
  }
  return p;
}

/** A field whose displacements, by region of the grid, are zero, whole voxels, half voxels,
 * a hair above whole voxels, smooth and far-reaching, or not finite: every branch of the
 * interpolation and of the bounds test. */
VectorField::Pointer
MixedField(const zemtest::Grid & g, double reach, double phase)
{
  const double sx = g.spacing[0];
  const double sy = g.spacing[1];
  const double sz = g.spacing[2];
  return zemtest::MakeField(
    g,
    [=](const VectorField::PointType & p)
    {
      const int kind = static_cast<int>(std::floor(std::abs(p[2] + 0.37 * p[1] + 0.11 * p[0] + phase))) % 7;
      switch (kind)
      {
        case 0:
          return zemtest::Vec(0, 0, 0);
        case 1:
          return zemtest::Vec(2 * sx, -sy, 3 * sz);
        case 2:
          return zemtest::Vec(0.5 * sx, 1.5 * sy, -0.5 * sz);
        case 3:
          return zemtest::Vec(sx * (1 + 1e-15), sy * 1e-300, -sz);
        case 4:
          return zemtest::Vec(p[1] > 4.0 ? std::numeric_limits<double>::quiet_NaN() : 1e300, 0.0, -1e-9);
        default:
          return zemtest::Vec(
            reach * std::sin(0.2 * p[1] + phase), reach * std::cos(0.15 * p[2]), reach * std::sin(0.1 * p[0] + 0.3));
      }
    });
}

/** A field taking each voxel, axis by axis, to a continuous index below the first voxel
 * (within half a voxel), on the last voxel or past it, on a whole voxel, outside or inside:
 * every border branch of the interpolator, mixed within every vector of lanes. */
VectorField::Pointer
BorderField(const zemtest::Grid & g, unsigned int seed)
{
  std::mt19937 random(seed);
  const auto   target = [&](unsigned int d)
  {
    const double last = g.size[d] - 1.0;
    switch (std::uniform_int_distribution<int>(0, 5)(random))
    {
      case 0:
        return -0.5 + 0.49 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
      case 1:
        return last;
      case 2:
        return last + 0.49 * std::uniform_real_distribution<double>(0.0, 1.0)(random);
      case 3:
        return std::floor(std::uniform_real_distribution<double>(0.0, last + 1.0)(random));
      case 4:
        return last + 0.5 + std::uniform_real_distribution<double>(0.0, 1.0)(random);
      default:
        return std::uniform_real_distribution<double>(-0.5, last + 0.5)(random);
    }
  };
  return zemtest::MakeField(g,
                            [&](const VectorField::PointType & p)
                            {
                              VectorField::PixelType v;
                              for (unsigned int d = 0; d < 3; ++d)
                              {
                                const double index = (p[d] - g.origin[d]) / g.spacing[d];
                                v[d]               = (target(d) - index) * g.spacing[d];
                              }
                              return v;
                            });
}

struct Case
{
  std::string   name;
  zemtest::Grid grid;
  bool          borders{ false };       // BorderField rather than MixedField
  bool          ownMovingGrid{ false }; // the moving image on movingGrid
  zemtest::Grid movingGrid;
  bool          oblique{ false };    // every image turned by a rotation with no zero entry
  bool          notANumber{ false }; // in one voxel of the fixed image
  double        reach{ 3.0 };
  bool          check{ true };
};

std::vector<Case>
Cases()
{
  std::vector<Case> cases(11);
  cases[0].name               = "lines of a whole number of vectors";
  cases[1].name               = "lines of 19, anisotropic spacing, shifted origin, no boundary check";
  cases[1].grid.size          = { { 19, 23, 17 } };
  cases[1].grid.spacing       = { { 1.25, 1.0, 1.5 } };
  cases[1].grid.origin        = { { -5.0, 2.0, 3.0 } };
  cases[1].reach              = 6.0;
  cases[1].check              = false;
  cases[2].name               = "rotated direction matrix";
  cases[2].grid.size          = { { 21, 17, 25 } };
  cases[2].grid.rotated       = true;
  cases[2].reach              = 4.0;
  cases[3].name               = "lines of 13 and 5, shorter than two and one vector";
  cases[3].grid.size          = { { 13, 4, 4 } };
  cases[4].name               = "lines of 5";
  cases[4].grid.size          = { { 5, 6, 7 } };
  cases[5].name               = "moving image of one slice: the voxel code alone";
  cases[5].grid.size          = { { 9, 7, 5 } };
  cases[5].ownMovingGrid      = true;
  cases[5].movingGrid.size    = { { 11, 8, 1 } };
  cases[6].name               = "moving image on a grid of its own";
  cases[6].grid.size          = { { 23, 20, 18 } };
  cases[6].ownMovingGrid      = true;
  cases[6].movingGrid.size    = { { 27, 22, 16 } };
  cases[6].movingGrid.spacing = { { 0.9, 1.1, 1.2 } };
  cases[6].movingGrid.origin  = { { -2.0, 1.0, -1.5 } };
  cases[7].name               = "a NaN in the fixed image";
  cases[7].grid.size          = { { 23, 20, 18 } };
  cases[7].notANumber         = true;
  cases[8].name               = "points at the borders";
  cases[8].grid.size          = { { 17, 16, 18 } };
  cases[8].borders            = true;
  cases[9].name               = "points at the borders, anisotropic, lines of 23";
  cases[9].grid.size          = { { 23, 19, 16 } };
  cases[9].grid.spacing       = { { 1.25, 0.75, 1.5 } };
  cases[9].grid.origin        = { { 3.0, -2.0, 1.0 } };
  cases[9].borders            = true;
  cases[10].name              = "oblique direction matrix, lines of 19";
  cases[10].grid.size         = { { 19, 17, 21 } };
  cases[10].grid.spacing      = { { 1.1, 0.9, 1.3 } };
  cases[10].oblique           = true;
  return cases;
}

/** On every target the SIMD library runs here, both warps of the warp stage give the
 * library's warp filter and the moments are their products, within a few units in the
 * last place; the warps, the moments and the maps of a whole iteration agree with the
 * scalar target's. */
TEST(LocalCriteriaOptimizerWarpLanes, EveryTargetGivesTheWarpFilterAndTheScalarTarget)
{
  for (const Case & c : Cases())
  {
    SCOPED_TRACE(c.name);
    auto fixed  = zemtest::MakeScalar(c.grid,
                                     [](const ScalarImage::PointType & p) {
                                       return 100.0 + 40.0 * std::sin(0.3 * p[0] + 0.2 * p[1]) * std::cos(0.25 * p[2]);
                                     });
    auto moving = zemtest::MakeScalar(c.ownMovingGrid ? c.movingGrid : c.grid,
                                      [](const ScalarImage::PointType & p) {
                                        return 90.0 + 30.0 * std::cos(0.35 * p[0]) * std::sin(0.3 * p[1] + 0.15 * p[2]);
                                      });
    if (c.notANumber)
    {
      fixed->GetBufferPointer()[fixed->GetBufferedRegion().GetNumberOfPixels() / 2] =
        std::numeric_limits<double>::quiet_NaN();
    }
    // Signed zeros in the moving image, which a step of weight zero would turn into +0.
    double * const    m      = moving->GetBufferPointer();
    const std::size_t voxels = moving->GetBufferedRegion().GetNumberOfPixels();
    for (std::size_t k = 0; k < voxels; k += 5)
    {
      m[k] = -0.0;
    }
    auto forward = c.borders ? BorderField(c.grid, 17u + c.grid.size[0]) : MixedField(c.grid, c.reach, 0.0);
    auto inverse = c.borders ? BorderField(c.grid, 29u + c.grid.size[1]) : MixedField(c.grid, -c.reach, 2.5);

    if (c.oblique)
    {
      // A rotation by 0.5 rad about the axis (1, 2, 2) / 3.
      const double               axis[3] = { 1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0 };
      const double               cs      = std::cos(0.5);
      const double               sn      = std::sin(0.5);
      ScalarImage::DirectionType direction;
      for (unsigned int i = 0; i < 3; ++i)
      {
        for (unsigned int j = 0; j < 3; ++j)
        {
          const double cross = i == j ? 0.0 : ((j == (i + 1) % 3 ? -1.0 : 1.0) * axis[3 - i - j]);
          direction[i][j]    = (i == j ? cs : 0.0) + (1 - cs) * axis[i] * axis[j] + sn * cross;
        }
      }
      for (itk::ImageBase<3> * image : std::initializer_list<itk::ImageBase<3> *>{ fixed, moving, forward, inverse })
      {
        image->SetDirection(direction);
      }
    }
    const std::vector<double> libraryM = LibraryWarp(fixed, moving, forward);
    const std::vector<double> libraryF = LibraryWarp(fixed, fixed, inverse);

    std::vector<std::pair<std::string, Result>> results;
    const int                                   targets = zemtest::ForEachSimdTarget(
      [&](const std::string & name)
      {
        auto probe = WarpProbe::New();
        probe->SetFixedImage(fixed);
        probe->SetMovingImage(moving);
        probe->SetDisplacementField(forward);
        probe->m_InverseDeformationField = inverse;
        probe->m_BoundaryCheck           = c.check;
        for (double & s : probe->m_SimilarityCriteriaStandardDeviations)
        {
          s = 1.5;
        }
        Result r = probe->Run();
        EXPECT_TRUE(WithinUlps(libraryM, r.M)) << "warped moving image";
        EXPECT_TRUE(WithinUlps(libraryF, r.F)) << "warped fixed image";
        EXPECT_TRUE(WithinUlps(Products(libraryF, libraryF), r.A)) << "F F";
        EXPECT_TRUE(WithinUlps(Products(libraryM, libraryM), r.Bm)) << "M M";
        EXPECT_TRUE(WithinUlps(Products(libraryF, libraryM), r.C)) << "F M";
        results.emplace_back(name, std::move(r));
      });
    ASSERT_GE(targets, 1);
    // The library lists its targets best first: the last is its scalar one.
    const Result & scalar = results.back().second;
    for (const auto & [name, r] : results)
    {
      SCOPED_TRACE("target " + name + " against " + results.back().first);
      EXPECT_TRUE(WithinUlps(scalar.M, r.M));
      EXPECT_TRUE(WithinUlps(scalar.F, r.F));
      EXPECT_TRUE(WithinUlps(scalar.A, r.A));
      EXPECT_TRUE(WithinUlps(scalar.Bm, r.Bm));
      EXPECT_TRUE(WithinUlps(scalar.C, r.C));
      EXPECT_TRUE(zemtest::CloseValues(scalar.rho, r.rho)) << "rho";
      EXPECT_TRUE(zemtest::CloseValues(scalar.force, r.force)) << "force";
    }
  }
}
} // namespace
