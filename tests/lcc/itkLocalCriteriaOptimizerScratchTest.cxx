/*
 * Forms the maps of rho and force in three ways and compares them. One probe runs the fused passes
 * in its own buffers and then the evaluation with filters; a second probe runs the fused passes
 * twice with a shared scratch field. The two fused ways must agree bit for bit, the filters only
 * up to mapRoundings. Five grids, with one and three threads, meet scratch fields that are null,
 * unallocated, of another size or full of stray values, so a map that depended on the scratch
 * field's former state would differ.
 */
#include "lcc/itkLocalCriteriaOptimizer.h"
#include "zemCloseValues.h"
#include "zemLibraryLCCTerms.h"
#include "zemDifferentBits.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
// rho = C / D divides by local variances that are small near the border: the roundings
// of the moments grow there by the ratio of the largest to the smallest D kept.
constexpr double mapRoundings = 100 * zemtest::roundings;
using OptimizerType = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

/** Runs either way of forming the maps and keeps copies of them. */
class ScratchProbe : public zemtest::LibraryLCCTerms<OptimizerType>
{
public:
  using Self    = ScratchProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  struct Maps
  {
    std::vector<double> force;
    std::vector<double> rho;
  };

  Maps
  Fused()
  {
    this->InitializeIteration();
    return this->Copy();
  }
  // Evaluates on the images and fields already set on the probe, without calling
  // InitializeIteration itself; the test calls it after Fused() on the same probe.
  Maps
  WithFilters()
  {
    this->EvaluateHighOrderTermsWithFilters();
    return this->Copy();
  }

private:
  Maps
  Copy() const
  {
    const std::size_t n = m_LocalCorrelationImage->GetBufferedRegion().GetNumberOfPixels();
    // The force is read as one flat run of 3 * n doubles, which needs vector pixels of exactly
    // three doubles: component c of voxel v lands at 3 * v + c.
    const auto *      f = reinterpret_cast<const double *>(m_ForceField->GetBufferPointer());
    const auto *      r = m_LocalCorrelationImage->GetBufferPointer();
    return Maps{ std::vector<double>(f, f + 3 * n), std::vector<double>(r, r + n) };
  }
};

using zemtest::DifferentBits;

// The state in which the optimizer receives the scratch field: a null pointer, a field without
// regions or pixels, one allocated on a different grid, or one on the right grid that already
// holds values.
enum class Scratch
{
  None,
  Empty,
  OtherGrid,
  SameGrid
};

TEST(LocalCriteriaOptimizerScratch, ASharedScratchFieldGivesTheSameMapsAsTheOptimizersOwnBuffers)
{
  struct Case
  {
    zemtest::Grid grid;
    bool          check;
    Scratch       scratch;
  };
  // Apart from the first cube the sizes differ along all three axes, so exchanged strides would
  // change the maps.
  std::vector<Case> cases(5);
  cases[0].grid.size    = { { 16, 16, 16 } };
  cases[0].check        = true;
  cases[0].scratch      = Scratch::None;
  cases[1].grid.size    = { { 19, 23, 17 } };
  cases[1].grid.spacing = { { 1.25, 1.0, 1.5 } };
  cases[1].grid.origin  = { { -5.0, 2.0, 3.0 } };
  cases[1].check        = true;
  cases[1].scratch      = Scratch::Empty;
  cases[2].grid.size    = { { 21, 17, 25 } };
  cases[2].grid.rotated = true;
  cases[2].check        = false;
  cases[2].scratch      = Scratch::OtherGrid;
  cases[3].grid.size    = { { 33, 18, 19 } };
  cases[3].grid.spacing = { { 0.8, 1.3, 1.0 } };
  cases[3].check        = true;
  cases[3].scratch      = Scratch::SameGrid;
  cases[4].grid.size    = { { 17, 31, 16 } };
  cases[4].grid.spacing = { { 1.1, 0.9, 1.7 } };
  cases[4].grid.rotated = true;
  cases[4].check        = false;
  cases[4].scratch      = Scratch::OtherGrid;

  for (const Case & c : cases)
  {
    // Despite its name a slab: textured for x in [2, 14] and exactly zero elsewhere, whatever y
    // and z, so the local variances become small beside it.
    auto cube = [](const ScalarImage::PointType & p)
    {
      return std::abs(p[0] - 8.0) > 6.0 ? 0.0
                                        : 100.0 + 40.0 * std::sin(0.3 * p[0] + 0.2 * p[1]) * std::cos(0.25 * p[2]);
    };
    auto fixed   = zemtest::MakeScalar(c.grid, cube);
    auto moving  = zemtest::MakeScalar(c.grid,
                                      [&](const ScalarImage::PointType & p)
                                      { return 0.9 * cube(p - zemtest::Vec(0.7, -0.4, 0.3)); });
    auto forward = zemtest::MakeField(
      c.grid,
      [](const VectorField::PointType & p)
      { return zemtest::Vec(2.5 * std::sin(0.2 * p[1]), 2.0 * std::cos(0.15 * p[2]), -1.5); });
    auto inverse = zemtest::MakeField(
      c.grid,
      [](const VectorField::PointType & p)
      { return zemtest::Vec(-1.0, 1.5 * std::sin(0.25 * p[0]), 0.5 * std::cos(0.2 * p[1])); });

    // The reference is formed anew for each thread count, so bits are compared within one count
    // and not between the two.
    for (unsigned int threads : { 1u, 3u })
    {
      const zemtest::WorkUnitScope scope(threads);
      const auto                   configure = [&](OptimizerType * f)
      {
        f->SetFixedImage(fixed);
        f->SetMovingImage(moving);
        f->SetDisplacementField(forward);
        f->m_InverseDeformationField = inverse;
        f->m_BoundaryCheck           = c.check;
        for (double & sd : f->m_SimilarityCriteriaStandardDeviations)
        {
          sd = 2.0;
        }
      };

      auto own = ScratchProbe::New();
      configure(own);
      const ScratchProbe::Maps reference = own->Fused();
      const ScratchProbe::Maps filters   = own->WithFilters();

      VectorField::Pointer scratch;
      if (c.scratch != Scratch::None)
      {
        scratch = VectorField::New();
      }
      if (c.scratch == Scratch::OtherGrid)
      {
        // This field has 9 * 7 * 5 = 315 voxels, far fewer than the 8925 of the third case, so its
        // buffer cannot serve as it is.
        zemtest::Grid other;
        other.size    = { { 9, 7, 5 } };
        other.spacing = { { 3.0, 0.5, 2.0 } };
        scratch       = zemtest::MakeField(other, [](const VectorField::PointType &) { return zemtest::Vec(7, 7, 7); });
      }
      if (c.scratch == Scratch::SameGrid)
      {
        // The values are finite but absurd: a leftover 1e300 that entered a smoothing sum would
        // swamp the image values.
        scratch = zemtest::MakeField(c.grid, [](const VectorField::PointType &) { return zemtest::Vec(-3, 1e300, 2); });
      }
      auto shared = ScratchProbe::New();
      configure(shared);
      // For Scratch::None this assigns null, and the case compares two probes that both work in
      // their own buffers.
      shared->m_SharedScratchField = scratch;
      // Twice: the second call finds the scratch field holding the first call's values.
      for (unsigned int call = 0; call < 2; ++call)
      {
        const ScratchProbe::Maps maps = shared->Fused();
        EXPECT_EQ(DifferentBits(maps.force, reference.force), 0u) << threads << " threads, call " << call;
        EXPECT_EQ(DifferentBits(maps.rho, reference.rho), 0u) << threads << " threads, call " << call;
        EXPECT_TRUE(zemtest::CloseValues(filters.force, maps.force, mapRoundings)) << threads << " threads, call " << call;
        EXPECT_TRUE(zemtest::CloseValues(filters.rho, maps.rho, mapRoundings)) << threads << " threads, call " << call;
      }
      if (scratch)
      {
        // Left allocated on the grid, for whoever uses it next.
        EXPECT_EQ(scratch->GetBufferedRegion(), fixed->GetBufferedRegion());
        EXPECT_NE(scratch->GetBufferPointer(), nullptr);
      }
    }
  }
}
} // namespace
