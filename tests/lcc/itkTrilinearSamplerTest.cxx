/*
 * Checks that trilinear sampling and the optimizer code agree with ITK's interpolator, warp filter
 * and library filters. The first test compares results bit for bit on random images and indices.
 * The other two run a probe derived from the optimizer's test class on synthetic images and
 * fields, and compare what it leaves in its members with a reference under a tolerance. Each
 * comparison is repeated with one and with several threads, against the same kind of reference, so
 * a result that depended on how work is split would show. The probe must be configured before it
 * evaluates anything.
 */
#include "field/itkTrilinearSampler.h"
#include "lcc/itkLocalCriteriaOptimizer.h"
#include "zemCloseValues.h"
#include "zemLibraryLCCTerms.h"
#include "zemTestImages.h"

#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkWarpImageFilter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace
{
// rho = C / D divides by local variances that are small near the border: the roundings
// of the moments grow there by the ratio of the largest to the smallest D kept.
constexpr double mapRoundings = 100 * zemtest::roundings;
using InterpolatorType = itk::LinearInterpolateImageFunction<ScalarImage, double>;
using SamplerType      = itk::TrilinearSampler<InterpolatorType>;
using OptimizerType    = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

// Stricter than ==: 0.0 and -0.0 compare equal as numbers but differ here in the sign bit, while a
// NaN matches a NaN with the same bits.
bool
SameBits(double a, double b)
{
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

/** Random values with whole numbers, repeated neighbours and signed zeros among them, so that
 * differences of neighbours come out as zero of either sign. */
ScalarImage::Pointer
MakeValues(const std::array<unsigned int, 3> & size, const std::array<long, 3> & start, unsigned int seed)
{
  auto                    image = ScalarImage::New();
  ScalarImage::RegionType region;
  for (unsigned int d = 0; d < 3; ++d)
  {
    region.SetIndex(d, start[d]);
    region.SetSize(d, size[d]);
  }
  image->SetRegions(region);
  image->Allocate();
  // A fixed seed makes the generator repeat its sequence, so a failing case can be run again with
  // the same values.
  std::mt19937                           generator(seed);
  std::uniform_real_distribution<double> value(-50.0, 150.0);
  std::uniform_int_distribution<int>     kind(0, 9);
  double * const                         p = image->GetBufferPointer();
  for (std::size_t v = 0; v < region.GetNumberOfPixels(); ++v)
  {
    // Kinds 0 to 3 each come up about once in ten voxels, and the default takes the other six
    // tenths with arbitrary fractions.
    switch (kind(generator))
    {
      case 0:
        p[v] = -0.0;
        break;
      case 1:
        p[v] = 0.0;
        break;
      case 2:
        // Repeats the previous voxel in memory order, which is the x neighbour except at the start
        // of a row, where it is the last voxel of the row before. The first voxel has no
        // predecessor and takes 3.0.
        p[v] = v > 0 ? p[v - 1] : 3.0;
        break;
      case 3:
        p[v] = std::round(value(generator));
        break;
      default:
        p[v] = value(generator);
    }
  }
  return image;
}

/** Continuous indices over the interpolator's whole range, its half-voxel margins included:
 * random ones, whole and half-integer ones, and the extremes. */
std::vector<InterpolatorType::ContinuousIndexType>
MakeIndices(const InterpolatorType * interpolator, unsigned int seed)
{
  // The interpolator knows its range only once its input image is set, so that call must come
  // before this function. The range runs from half a voxel before the first centre to half a voxel
  // past the last: start 3 and size 33 give 2.5 to 35.5.
  const auto &                                       low  = interpolator->GetStartContinuousIndex();
  const auto &                                       high = interpolator->GetEndContinuousIndex();
  std::mt19937                                       generator(seed);
  std::uniform_real_distribution<double>             unit(0.0, 1.0);
  std::uniform_int_distribution<int>                 kind(0, 5);
  std::vector<InterpolatorType::ContinuousIndexType> indices;
  for (unsigned int k = 0; k < 20000; ++k)
  {
    InterpolatorType::ContinuousIndexType c;
    for (unsigned int d = 0; d < 3; ++d)
    {
      const double span = high[d] - low[d];
      // The kind is drawn anew for each axis, so one index can mix, say, a whole x, an extreme y
      // and an arbitrary z. This reaches faces, edges and corners as well as the interior.
      switch (kind(generator))
      {
        case 0: // a voxel centre
          // With low 2.5 and span 33 this is floor(3.0 + u * 32), so u = 0.5 gives centre 19. The
          // half voxel added to low and the span shortened by one keep the result on a voxel of
          // the image.
          c[d] = std::floor(low[d] + 0.5 + unit(generator) * (span - 1.0));
          break;
        case 1: // half-way between two centres
          c[d] = std::floor(low[d] + unit(generator) * span) + 0.5;
          break;
        case 2: // the extremes of the range
          // The upper end does not belong to the interpolator's range, so the largest usable index
          // is the double just below it.
          c[d] = unit(generator) < 0.5 ? low[d] : std::nextafter(high[d], low[d]);
          break;
        default:
          c[d] = low[d] + unit(generator) * span;
      }
      // Brings back values that landed on the excluded upper end. With a range of 2.5 to 35.5, the
      // half-way kind can give floor(35.2) + 0.5 = 35.5, which becomes the double just below.
      c[d] = std::min(std::max(c[d], low[d]), std::nextafter(high[d], low[d]));
    }
    indices.push_back(c);
  }
  return indices;
}

// One image layout for the bit comparison: voxels per axis and the index of the first voxel, which
// need not be zero.
struct Case
{
  std::array<unsigned int, 3> size;
  std::array<long, 3>         start;
};
// Even and odd sizes, with zero, positive and negative start indices. The last case is very thin:
// two voxels along x give the range -0.5 to 1.5, half of which lies in the margins outside the two
// centres.
const Case cases[] = {
  { { { 16, 16, 16 } }, { { 0, 0, 0 } } },  { { { 17, 23, 19 } }, { { 0, 0, 0 } } },
  { { { 33, 16, 21 } }, { { 3, -2, 5 } } }, { { { 47, 19, 29 } }, { { -4, 0, 1 } } },
  { { { 2, 17, 3 } }, { { 0, 1, 0 } } },
};
} // namespace

TEST(TrilinearSampler, GivesTheInterpolatorsBitsEverywhereInItsRange)
{
  unsigned int seed = 1;
  for (const Case & c : cases)
  {
    // The seed advances for the image and again for the indices, so the first case uses 1 and 2,
    // the second 3 and 4, and no two draws share a sequence.
    const ScalarImage::Pointer image        = MakeValues(c.size, c.start, seed++);
    auto                       interpolator = InterpolatorType::New();
    interpolator->SetInputImage(image);
    const SamplerType sampler(interpolator.GetPointer());
    const auto        indices = MakeIndices(interpolator, seed++);
    for (unsigned int threads : { 1u, 4u })
    {
      // A named object, so that it lives to the end of the loop body; the threader is created and
      // run within its lifetime.
      const zemtest::WorkUnitScope scope(threads);
      std::vector<double>          fast(indices.size());
      auto                         threader = itk::MultiThreaderBase::New();
      // The one sampler is shared by all threads. Each call writes only element k, so the vector
      // needs no lock. The reference values are computed afterwards on the calling thread.
      threader->ParallelizeArray(
        0, indices.size(), [&](itk::SizeValueType k) { fast[k] = sampler.Evaluate(indices[k]); }, nullptr);
      std::size_t mismatches = 0;
      for (std::size_t k = 0; k < indices.size(); ++k)
      {
        mismatches += !SameBits(fast[k], interpolator->EvaluateAtContinuousIndex(indices[k]));
      }
      EXPECT_EQ(mismatches, 0u) << "size " << c.size[0] << "x" << c.size[1] << "x" << c.size[2] << ", " << threads
                                << " threads";
    }
  }
}

namespace
{
// Deep copy of the buffered region. CopyInformation brings the geometry, then SetRegions makes all
// regions equal to the buffered one, so that Allocate reserves exactly the number of pixels memcpy
// moves. The copy is bytewise and so needs pixels without pointers of their own, such as scalars
// or fixed-size vectors.
template<typename TImage>
typename TImage::Pointer
Copy(const TImage * image)
{
  auto copy = TImage::New();
  copy->CopyInformation(image);
  copy->SetRegions(image->GetBufferedRegion());
  copy->Allocate();
  std::memcpy(copy->GetBufferPointer(),
              image->GetBufferPointer(),
              image->GetBufferedRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType));
  return copy;
}

template<typename TImage>
std::size_t
CountDifferentBits(const TImage * a, const TImage * b)
{
  using ValueType        = typename itk::NumericTraits<typename TImage::PixelType>::ValueType;
  const std::size_t count = a->GetBufferedRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType) /
                            sizeof(ValueType);
  const auto * const pa = reinterpret_cast<const ValueType *>(a->GetBufferPointer());
  const auto * const pb = reinterpret_cast<const ValueType *>(b->GetBufferPointer());
  std::size_t        different = 0;
  for (std::size_t k = 0; k < count; ++k)
  {
    different += !SameBits(pa[k], pb[k]);
  }
  return different;
}

/** Gives the tests the moving image as the optimizer warped it. */
class WarpProbe : public zemtest::LibraryLCCTerms<OptimizerType>
{
public:
  using Self    = WarpProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  // The probe keeps ownership: the pointer is good only while the probe lives and holds that
  // image.
  const ScalarImage *
  WarpedMoving() const
  {
    return m_WarpedMovingImage;
  }
  /** The maps of the fused passes, then those of the library filters, on the same inputs. */
  std::pair<VectorField::Pointer, ScalarImage::Pointer>
  Fused()
  {
    // Both this method and WithFilters take their results from the same two members, so they
    // return deep copies. A later run on the same probe then cannot alter maps already handed out.
    this->EvaluateHighOrderTermsFused();
    return { Copy(m_ForceField.GetPointer()), Copy(m_LocalCorrelationImage.GetPointer()) };
  }
  std::pair<VectorField::Pointer, ScalarImage::Pointer>
  WithFilters()
  {
    this->EvaluateHighOrderTermsWithFilters();
    return { Copy(m_ForceField.GetPointer()), Copy(m_LocalCorrelationImage.GetPointer()) };
  }
  // Sets all inputs before any evaluation. The inverse field is assigned straight to its member,
  // whereas the other three go through setters.
  void
  Configure(ScalarImage * fixed, ScalarImage * moving, VectorField * forward, VectorField * inverse)
  {
    this->SetFixedImage(fixed);
    this->SetMovingImage(moving);
    this->SetDisplacementField(forward);
    m_InverseDeformationField = inverse;
  }
};
} // namespace

TEST(TrilinearSampler, TheOptimizersWarpIsTheWarpFiltersOnEveryGridAndThreadCount)
{
  // A moving image on its own grid, and a field that carries points past its edges.
  struct WarpCase
  {
    zemtest::Grid grid;
    zemtest::Grid movingGrid;
    // Amplitude of the sine part of the field, in the same physical units as the grid spacing.
    double        reach;
  };
  std::vector<WarpCase> warpCases(3);
  warpCases[0].grid.size          = { { 16, 16, 16 } };
  warpCases[0].movingGrid.size    = { { 16, 16, 16 } };
  warpCases[0].reach              = 3.0;
  warpCases[1].grid.size          = { { 17, 21, 19 } };
  warpCases[1].grid.spacing       = { { 1.25, 1.0, 1.5 } };
  warpCases[1].grid.origin        = { { -5.0, 2.0, 3.0 } };
  warpCases[1].movingGrid.size    = { { 23, 18, 25 } };
  warpCases[1].movingGrid.spacing = { { 1.0, 1.1, 0.9 } };
  warpCases[1].movingGrid.origin  = { { -3.5, 1.0, 2.0 } };
  warpCases[1].reach              = 6.0;
  warpCases[2].grid.size          = { { 31, 17, 23 } };
  warpCases[2].grid.rotated       = true;
  warpCases[2].movingGrid.size    = { { 29, 33, 21 } };
  warpCases[2].movingGrid.rotated = true;
  warpCases[2].movingGrid.origin  = { { 1.0, -2.0, 0.5 } };
  warpCases[2].reach              = 4.0;

  for (const WarpCase & w : warpCases)
  {
    auto fixed  = zemtest::MakeScalar(w.grid,
                                     [](const ScalarImage::PointType & p) {
                                       return 100.0 + 40.0 * std::sin(0.3 * p[0] + 0.2 * p[1]) * std::cos(0.25 * p[2]);
                                     });
    auto moving = zemtest::MakeScalar(w.movingGrid,
                                      [](const ScalarImage::PointType & p) {
                                        return 90.0 + 30.0 * std::cos(0.35 * p[0]) * std::sin(0.3 * p[1] + 0.15 * p[2]);
                                      });
    // Whole-voxel shifts on some planes, so that the border and zero-fraction branches are met too.
    const double reach   = w.reach;
    auto         forward = zemtest::MakeField(w.grid,
                                      [reach](const VectorField::PointType & p)
                                      {
                                        // The choice goes by physical z. In the second case z =
                                        // 3.0 gives remainder 0 and takes the constant shift,
                                        // while z = 4.5 gives 1.5 and takes the sine field. The
                                        // shift moves z = 3.0 to 1.0, before the moving image's
                                        // edge at 2.0 - 0.45 = 1.55, so that plane falls outside.
                                        if (std::fmod(std::abs(p[2]), 3.0) < 1.0)
                                        {
                                          return zemtest::Vec(1.0, 0.0, -2.0);
                                        }
                                        return zemtest::Vec(reach * std::sin(0.2 * p[1]),
                                                            reach * std::cos(0.15 * p[2]),
                                                            reach * std::sin(0.1 * p[0] + 0.3));
                                      });
    auto inverse = zemtest::MakeField(w.grid, [](const VectorField::PointType &) { return zemtest::Vec(0, 0, 0); });

    // The reference is computed once per case, ahead of the thread loop, so both thread counts are
    // held against the same image. The warper must outlive that loop because expected is a plain
    // pointer to its output.
    auto warper = itk::WarpImageFilter<ScalarImage, ScalarImage, VectorField>::New();
    warper->SetInput(moving);
    warper->SetDisplacementField(forward);
    warper->SetOutputParametersFromImage(fixed);
    warper->SetEdgePaddingValue(0.0);
    warper->SetInterpolator(InterpolatorType::New());
    warper->Update();
    const ScalarImage * expected = warper->GetOutput();

    for (unsigned int threads : { 1u, 3u })
    {
      const zemtest::WorkUnitScope scope(threads);
      auto                         probe = WarpProbe::New();
      probe->Configure(fixed, moving, forward, inverse);
      // The warped image is read only after this call, which in turn needs the inputs set by
      // Configure.
      probe->InitializeIteration();
      const ScalarImage * warped = probe->WarpedMoving();
      ASSERT_NE(warped, nullptr);
      // The regions must match before voxels are compared in buffer order; a failed ASSERT leaves
      // the test at once.
      ASSERT_EQ(warped->GetBufferedRegion(), expected->GetBufferedRegion());
      std::size_t outside = 0;
      for (std::size_t v = 0; v < expected->GetBufferedRegion().GetNumberOfPixels(); ++v)
      {
        // Zero marks a padded voxel reliably: the moving image stays between 60 and 120, and
        // interpolating between such values cannot reach 0.
        outside += expected->GetBufferPointer()[v] == 0.0;
      }
      EXPECT_TRUE(zemtest::CloseValues(expected, warped)) << threads << " threads";
      // The field does carry points outside the moving image.
      EXPECT_GT(outside, 0u);
    }
  }
}

TEST(TrilinearSampler, TheFusedPassesGiveTheFiltersMapsOnEveryGridAndThreadCount)
{
  // Axis-aligned and rotated grids, odd sizes, fields both ways that reach past the edges,
  // with and without the boundary treatment.
  struct FusedCase
  {
    zemtest::Grid grid;
    bool          check;
  };
  // The vector value-initialises its elements, so the first case, which does not set check, runs
  // with false.
  std::vector<FusedCase> fusedCases(4);
  fusedCases[0].grid.size    = { { 16, 16, 16 } };
  fusedCases[1].grid.size    = { { 19, 23, 17 } };
  fusedCases[1].grid.spacing = { { 1.25, 1.0, 1.5 } };
  fusedCases[1].grid.origin  = { { -5.0, 2.0, 3.0 } };
  fusedCases[1].check        = true;
  fusedCases[2].grid.size    = { { 21, 17, 25 } };
  fusedCases[2].grid.rotated = true;
  fusedCases[2].check        = false;
  fusedCases[3].grid.size    = { { 33, 18, 19 } };
  fusedCases[3].grid.spacing = { { 0.8, 1.3, 1.0 } };
  fusedCases[3].check        = false;

  for (const FusedCase & c : fusedCases)
  {
    auto cube = [](const ScalarImage::PointType & p)
    {
      // Despite the name this is a slab across x: values from 60 to 140 where x lies in 2 to 14,
      // both ends included, and zero elsewhere. The images thus have sharp edges and flat
      // background as well as smooth texture.
      return std::abs(p[0] - 8.0) > 6.0 ? 0.0 : 100.0 + 40.0 * std::sin(0.3 * p[0] + 0.2 * p[1]) * std::cos(0.25 * p[2]);
    };
    auto fixed   = zemtest::MakeScalar(c.grid, cube);
    // The same pattern scaled by 0.9 and moved by (0.7, -0.4, 0.3), so its slab spans x from 2.7
    // to 14.7. The two images are related but not equal.
    auto moving  = zemtest::MakeScalar(c.grid, [&](const ScalarImage::PointType & p)
                                      { return 0.9 * cube(p - zemtest::Vec(0.7, -0.4, 0.3)); });
    auto forward = zemtest::MakeField(c.grid, [](const VectorField::PointType & p)
                                      { return zemtest::Vec(2.5 * std::sin(0.2 * p[1]), 2.0 * std::cos(0.15 * p[2]), -1.5); });
    auto inverse = zemtest::MakeField(c.grid, [](const VectorField::PointType & p)
                                      { return zemtest::Vec(-1.0, 1.5 * std::sin(0.25 * p[0]), 0.5 * std::cos(0.2 * p[1])); });
    for (unsigned int threads : { 1u, 3u })
    {
      const zemtest::WorkUnitScope scope(threads);
      auto                         probe = WarpProbe::New();
      probe->Configure(fixed, moving, forward, inverse);
      // The boundary setting and the deviations are set before either run, so both evaluations
      // work under the same settings.
      probe->m_BoundaryCheck = c.check;
      for (double & sd : probe->m_SimilarityCriteriaStandardDeviations)
      {
        sd = 2.0;
      }
      // One probe runs both versions in turn. The copies returned by Fused stay intact while
      // WithFilters runs.
      const auto fused   = probe->Fused();
      const auto filters = probe->WithFilters();
      // The first of each pair is the force field, the second the local correlation image. Both
      // use the wider mapRoundings tolerance in place of the default one used for the warp.
      EXPECT_TRUE(zemtest::CloseValues(filters.first.GetPointer(), fused.first.GetPointer(), mapRoundings)) << threads << " threads";
      EXPECT_TRUE(zemtest::CloseValues(filters.second.GetPointer(), fused.second.GetPointer(), mapRoundings)) << threads << " threads";
    }
  }
}
