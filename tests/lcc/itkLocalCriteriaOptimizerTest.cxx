/*
 * Takes the optimizer through single iterations and checks what comes out. Configure hands over
 * images, fields and window, InitializeIteration forms the maps of rho and force, and RunPass asks
 * for the update voxel by voxel, after which the metric and the RMS change are read. The probe
 * exposes or replaces the maps, so updates and statistics can be recomputed from them with
 * FormulaUpdate. Other tests rebuild the maps from library filters and field helpers, or compare
 * thread counts, masks and the whole-field pass. The order of calls matters: an update asked for
 * before the maps exist throws, and statistics appear only once a record is released.
 */
#include "lcc/itkLocalCriteriaOptimizer.h"
#include "lcc/itkLCCFieldHelpers.h"
#include "zemCloseValues.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkAddImageFilter.h"
#include "itkCastImageFilter.h"
#include "itkDivideImageFilter.h"
#include "itkGradientImageFilter.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiplyImageFilter.h"
#include "itkRecursiveGaussianImageFilter.h"
#include "itkSqrtImageFilter.h"
#include "itkSubtractImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <limits>

namespace
{
using OptimizerType = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

/** Gives the tests the maps of the iteration, which the optimizer keeps to itself. */
class OptimizerProbe : public OptimizerType
{
public:
  using Self    = OptimizerProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  const ScalarImage *
  Correlation() const
  {
    return m_LocalCorrelationImage;
  }
  const VectorField *
  Force() const
  {
    return m_ForceField;
  }
  // Puts hand-made maps in place of those of an iteration, so ComputeUpdate can be tried on chosen
  // values without images, fields or InitializeIteration. Both maps must lie on one grid, because
  // rho and force are looked up at the same voxel.
  void
  SetTerms(ScalarImage * rho, VectorField * force)
  {
    m_LocalCorrelationImage = rho;
    m_ForceField            = force;
  }
};

// What GetMetric and GetRMSChange report for as long as no processed voxel has been added to the
// statistics.
constexpr double kLargest = std::numeric_limits<double>::max();

// The product of sines and cosines lies in [-1, 1], so the values stay within [50, 150]: the
// smoothed squares keep well away from zero wherever this texture fills the window. The three
// frequencies differ, so the axes cannot be exchanged unnoticed.
double
Texture(const ScalarImage::PointType & p)
{
  return 100.0 + 50.0 * std::sin(0.4 * p[0]) * std::cos(0.3 * p[1]) * std::sin(0.25 * p[2] + 1.0);
}

// The shift is subtracted from the physical point, which moves the texture by +shift: with (0.5,
// 0, 0) the value at x = 1 is the one Texture has at x = 0.5. The scale multiplies the mean as
// well as the variation.
ScalarImage::Pointer
MakeTexture(const zemtest::Grid & g, double scale, const VectorField::PixelType & shift)
{
  return zemtest::MakeScalar(g,
                             [scale, shift](const ScalarImage::PointType & p) { return scale * Texture(p - shift); });
}

VectorField::Pointer
MakeConstantField(const zemtest::Grid & g, const VectorField::PixelType & v)
{
  return zemtest::MakeField(g, [v](const VectorField::PointType &) { return v; });
}

// Sizes and spacings differ along the axes, the origin is not zero and the directions are rotated,
// so a mix-up of axes, or of index steps with physical distances, shows in the results. It has 24
// * 20 * 18 = 8640 voxels.
zemtest::Grid
TiltedGrid()
{
  zemtest::Grid g;
  g.size    = { { 24, 20, 18 } };
  g.spacing = { { 1.25, 1.0, 1.5 } };
  g.origin  = { { -5.0, 2.0, 3.0 } };
  g.rotated = true;
  return g;
}

// Sets the inputs and parameters that the tests share. The mask, the centring flag and the scratch
// field are left as they were, so a test that changes them on a reused optimizer carries them into
// the next run. Null images and fields are passed on unchecked, which the tests of refusals rely
// on. The maps follow the new inputs only after the next InitializeIteration.
void
Configure(OptimizerType * f,
          ScalarImage *   fixed,
          ScalarImage *   moving,
          VectorField *   forward,
          VectorField *   inverse,
          double          window,
          bool            boundaryCheck)
{
  f->SetFixedImage(fixed);
  f->SetMovingImage(moving);
  f->SetDisplacementField(forward);
  f->m_InverseDeformationField = inverse;
  for (double & sd : f->m_SimilarityCriteriaStandardDeviations)
  {
    sd = window;
  }
  f->m_SigmaI        = 0.15f;
  f->m_BoundaryCheck = boundaryCheck;
}

// The result of one pass over a grid. Both statistics are read after the last record has been
// released, so they cover all the slabs and not just the last.
struct Pass
{
  VectorField::Pointer updates;
  double               metric;
  double               rms;
};

/** Asks for the update at every voxel of the field's grid as the finite-difference loop does:
 * one record per slab of the slowest axis, each released after its slab. */
Pass
RunPass(OptimizerType * f, const VectorField * grid, unsigned int slabs)
{
  auto updates = VectorField::New();
  updates->CopyInformation(grid);
  updates->SetRegions(grid->GetBufferedRegion());
  updates->Allocate();
  const auto         whole = grid->GetBufferedRegion();
  const unsigned int depth = whole.GetSize(2);
  for (unsigned int s = 0; s < slabs; ++s)
  {
    auto slab = whole;
    // Neighbouring slabs share the rounded bound s * depth / slabs, so they tile the grid without
    // gap or overlap even when the division leaves a remainder: 18 slices in 5 slabs start at 0,
    // 3, 7, 10 and 14 and hold 3, 4, 3, 4 and 4. No slab is empty as long as there are at least as
    // many slices as slabs.
    slab.SetIndex(2, whole.GetIndex(2) + s * depth / slabs);
    slab.SetSize(2, (s + 1) * depth / slabs - s * depth / slabs);
    // The record gathers the sums of this slab alone. They reach the optimizer's statistics when
    // it is released, so each record has to be released before the metric is read.
    void *                                         record = f->GetGlobalDataPointer();
    OptimizerType::NeighborhoodType                it(f->GetRadius(), grid, slab);
    itk::ImageRegionIteratorWithIndex<VectorField> out(updates, slab);
    for (; !it.IsAtEnd(); ++it, ++out)
    {
      // Both iterators walk the same slab in the same order, x fastest, so advancing them together
      // stores each update at the voxel it was computed for.
      out.Set(f->ComputeUpdate(it, record));
    }
    EXPECT_EQ(f->ComputeGlobalTimeStep(record), 1.0);
    f->ReleaseGlobalDataPointer(record);
  }
  return Pass{ updates, f->GetMetric(), f->GetRMSChange() };
}

// The update expected of ComputeUpdate: the force divided by sigmaI / rho^2 + |force|^2. With
// sigmaI 0.15, rho 0.5 and force (1, 0, 0) the divisor is 0.6 + 1 and the update 0.625 along x.
// For rho 0 the first term is infinite, so the factor s and the update become zero without a
// branch. The result is also compared exactly, so reordering the arithmetic here could break tests
// by a rounding.
VectorField::PixelType
FormulaUpdate(double rho, const VectorField::PixelType & force, double sigmaI)
{
  const double s = 1.0 / (sigmaI / (rho * rho) + force.GetSquaredNorm());
  return force * s;
}

TEST(LocalCriteriaOptimizer, NormalisesTheForceWithSigmaIInSinglePrecision)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char *           name;
    double                 rho;
    VectorField::PixelType force;
    bool                   counted;
  };
  // The last member tells whether the voxel enters the statistics. A rho or a force of zero gives
  // a zero update that still counts, whereas a map value that is not finite gives a zero update
  // that is left out of both sums and of the count.
  const Case cases[] = {
    { "force along x, rho 0.5", 0.5, zemtest::Vec(1, 0, 0), true },
    { "force along y, rho 1", 1.0, zemtest::Vec(0, 2, 0), true },
    { "oblique force, negative rho", -0.8, zemtest::Vec(0.3, -0.4, 1.2), true },
    { "rho 0: zero update", 0.0, zemtest::Vec(1, -1, 2), true },
    { "zero force: zero update", 0.7, zemtest::Vec(0, 0, 0), true },
    { "rho not a number: zero update, not counted", nan, zemtest::Vec(1, 0, 0), false },
    { "infinite force: zero update, not counted", 0.5, zemtest::Vec(inf, 0, 0), false },
    { "infinite rho: zero update, not counted", -inf, zemtest::Vec(1, 0, 0), false },
  };
  zemtest::Grid grid;
  grid.size  = { { 16, 16, 16 } };
  auto rho   = zemtest::MakeScalar(grid, [](const ScalarImage::PointType &) { return 1.0; });
  auto force = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  for (unsigned int c = 0; c < std::size(cases); ++c)
  {
    // Case c sits at voxel (c, 2, 3), so there can be no more cases than the 16 voxels of the
    // first axis. The other voxels keep rho 1 and zero force and are never asked for.
    rho->SetPixel({ { c, 2, 3 } }, cases[c].rho);
    force->SetPixel({ { c, 2, 3 } }, cases[c].force);
  }
  auto f      = OptimizerProbe::New();
  f->m_SigmaI = 0.15f;
  f->SetTerms(rho, force);

  auto                            velocity = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  itk::Size<3>                    radiusOne{ { 1, 1, 1 } };
  OptimizerType::NeighborhoodType it(f->GetRadius(), velocity, velocity->GetBufferedRegion());
  OptimizerType::NeighborhoodType wide(radiusOne, velocity, velocity->GetBufferedRegion());
  void *                          record    = f->GetGlobalDataPointer();
  double                          sumRho2   = 0.0;
  double                          sumChange = 0.0;
  unsigned int                    counted   = 0;
  for (unsigned int c = 0; c < std::size(cases); ++c)
  {
    SCOPED_TRACE(cases[c].name);
    it.SetLocation({ { c, 2, 3 } });
    wide.SetLocation({ { c, 2, 3 } });
    const auto update   = f->ComputeUpdate(it, record);
    // The zero for uncounted voxels is written out because the formula would not always give it:
    // with rho at minus infinity, sigmaI / rho^2 is 0 and the update would be the full (1, 0, 0).
    const auto expected = cases[c].counted ? FormulaUpdate(cases[c].rho, cases[c].force, static_cast<double>(0.15f))
                                           : zemtest::Vec(0, 0, 0);
    EXPECT_EQ(update, expected);
    // Neither the neighbourhood's radius nor the offset matters, and nothing is added without a record.
    EXPECT_EQ(f->ComputeUpdate(wide, nullptr, OptimizerType::FloatOffsetType(0.5f)), update);
    if (cases[c].counted)
    {
      // Repeats by hand the sums that the record should hold: rho squared for the metric and the
      // squared length of the update for the RMS change, both over the counted voxels only.
      sumRho2 += cases[c].rho * cases[c].rho;
      sumChange += update.GetSquaredNorm();
      ++counted;
    }
  }
  // The worked numbers, with sigma_i held in single precision (0.15000000596046448, not
  // 0.15): force (1, 0, 0) and rho 0.5 give 1 / (sigma_i / 0.5^2 + 1^2); force (0, 2, 0) and
  // rho 1 give 2 / (sigma_i / 1^2 + 2^2).
  const double sigmaI = static_cast<double>(0.15f);
  it.SetLocation({ { 0, 2, 3 } });
  EXPECT_DOUBLE_EQ(f->ComputeUpdate(it, nullptr)[0], 1.0 / (sigmaI / 0.25 + 1.0));
  // The same voxel worked out with 0.15 in double precision has to give a different number;
  // otherwise the comparison above could not tell the two precisions apart.
  EXPECT_NE(f->ComputeUpdate(it, nullptr)[0], FormulaUpdate(0.5, zemtest::Vec(1, 0, 0), 0.15)[0]);
  it.SetLocation({ { 1, 2, 3 } });
  EXPECT_DOUBLE_EQ(f->ComputeUpdate(it, nullptr)[1], 2.0 / (sigmaI + 4.0));

  // All the voxels have been processed, but their sums are still in the record, so the optimizer
  // has nothing to report until the release on the next line.
  EXPECT_EQ(f->GetMetric(), kLargest);
  f->ReleaseGlobalDataPointer(record);
  EXPECT_DOUBLE_EQ(f->GetMetric(), sumRho2 / counted);
  EXPECT_DOUBLE_EQ(f->GetRMSChange(), std::sqrt(sumChange / counted));
}

/** Every update exactly zero; returns how many are not. */
std::size_t
NonZeroUpdates(const VectorField * updates)
{
  std::size_t                                count = 0;
  itk::ImageRegionConstIterator<VectorField> it(updates, updates->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // The comparison adds 0 or 1. It is also true for a norm that is not a number, so such an
    // update is reported as non-zero instead of slipping through.
    count += it.Get().GetSquaredNorm() != 0.0;
  }
  return count;
}

// With F = M the cross term F grad M - M grad F vanishes and the two self terms cancel, so the
// updates must be exactly zero and not merely small. With M = 2 F, G(M grad M) / Bm becomes 4 G(F
// grad F) / (4 A); factors that are powers of two add no rounding, so the cancellation stays
// exact.
TEST(LocalCriteriaOptimizer, IdenticalOrScaledImagesWithAZeroFieldGiveZeroUpdates)
{
  // A moving image twice the fixed one has the same local correlation (exactly, a power of 2).
  struct Case
  {
    const char * name;
    double       scale;
    bool         boundaryCheck;
  };
  const Case          cases[] = { { "identical", 1.0, true },
                                  { "identical, no boundary treatment", 1.0, false },
                                  { "moving twice the fixed", 2.0, true },
                                  { "moving twice the fixed, no boundary treatment", 2.0, false } };
  const zemtest::Grid grid    = TiltedGrid();
  auto                fixed   = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  auto                zero    = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto moving = MakeTexture(grid, c.scale, zemtest::Vec(0, 0, 0));
    auto f      = OptimizerProbe::New();
    Configure(f, fixed, moving, zero, zero, 2.0, c.boundaryCheck);
    f->InitializeIteration();
    const Pass pass = RunPass(f, zero, 3);
    EXPECT_EQ(NonZeroUpdates(pass.updates), 0u);
    EXPECT_EQ(pass.rms, 0.0);
    // rho is 1 but where the boundary treatment raised the normaliser above the cross moment.
    double                                     worst = 0.0;
    std::size_t                                below = 0;
    itk::ImageRegionConstIterator<ScalarImage> rho(f->Correlation(), f->Correlation()->GetBufferedRegion());
    for (; !rho.IsAtEnd(); ++rho)
    {
      // Excess above 1 and values below 1 are gathered apart because their bounds differ: above 1
      // only roundings are allowed in all the cases, while below 1 the boundary treatment may act.
      worst = std::max(worst, rho.Get() - 1.0);
      below += rho.Get() < 1.0 - 1e-12;
    }
    EXPECT_LT(worst, 1e-12);
    if (c.boundaryCheck)
    {
      // The treatment may lower rho at fewer than a tenth of the voxels, here 8640 / 10 = 864. The
      // mean of rho^2 then stays close to 1, which the next two bounds check.
      EXPECT_LT(below, grid.size[0] * grid.size[1] * grid.size[2] / 10);
      EXPECT_LE(pass.metric, 1.0);
      EXPECT_GT(pass.metric, 0.9);
    }
    else
    {
      // Without the treatment no voxel may fall below 1 by more than 1e-12, up to the very faces
      // of the grid.
      EXPECT_EQ(below, 0u);
      EXPECT_NEAR(pass.metric, 1.0, 1e-12);
    }
  }
}

TEST(LocalCriteriaOptimizer, StatisticsAreTheLargestDoubleUntilAVoxelIsProcessed)
{
  auto f = OptimizerType::New();
  EXPECT_STREQ(f->GetNameOfClass(), "LocalCriteriaOptimizer");
  EXPECT_EQ(f->GetMetric(), kLargest);
  EXPECT_EQ(f->GetRMSChange(), kLargest);
  EXPECT_EQ(f->ComputeGlobalTimeStep(nullptr), 1.0);
  std::ostringstream printed;
  f->Print(printed);
  EXPECT_NE(printed.str().find("Printself"), std::string::npos);
  // This one field only serves to build a neighbourhood, so that ComputeUpdate can be called while
  // the optimizer has neither images nor maps. The call must then end in the error below.
  auto                            grid1 = MakeConstantField(zemtest::Grid{}, zemtest::Vec(0, 0, 0));
  OptimizerType::NeighborhoodType voxel(f->GetRadius(), grid1, grid1->GetBufferedRegion());
  EXPECT_EQ(zemtest::ItkErrorOf([&] { f->ComputeUpdate(voxel, nullptr); }),
            zemtest::ItkError(f, "ComputeUpdate called before InitializeIteration"));

  const zemtest::Grid grid   = TiltedGrid();
  auto                fixed  = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  auto                moving = MakeTexture(grid, 1.0, zemtest::Vec(0.5, 0, 0));
  auto                zero   = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  Configure(f, fixed, moving, zero, zero, 2.0, true);
  f->InitializeIteration();
  // A record released without a single voxel has a count of zero. Dividing by it would give a
  // value that is not a number, so the statistics must keep their starting value.
  f->ReleaseGlobalDataPointer(f->GetGlobalDataPointer());
  EXPECT_EQ(f->GetMetric(), kLargest);
  EXPECT_EQ(f->GetRMSChange(), kLargest);

  const Pass pass = RunPass(f, zero, 2);
  EXPECT_LT(pass.metric, 1.0);
  EXPECT_GT(pass.rms, 0.0);
  // The next iteration starts afresh.
  f->InitializeIteration();
  EXPECT_EQ(f->GetMetric(), kLargest);
  EXPECT_EQ(f->GetRMSChange(), kLargest);
  // Five slabs add the same voxel terms in other groups than the two slabs before, so the
  // statistics may differ in their last bits and are compared with a tolerance.
  const Pass again = RunPass(f, zero, 5);
  EXPECT_NEAR(again.metric, pass.metric, 1e-14);
  EXPECT_NEAR(again.rms, pass.rms, 1e-14 * pass.rms);
  // Evaluating the terms again, on its own, gives the same maps.
  f->EvaluateHighOrderTerms();
  // The updates are compared exactly although the slabs number one instead of five: each depends
  // on the maps at its own voxel and not on how the grid was divided.
  const Pass third = RunPass(f, zero, 1);
  EXPECT_EQ(zemtest::CountMismatches(third.updates.GetPointer(), again.updates.GetPointer()), 0u);
}

// The fused passes read both fields on the fixed image's voxels: a field on another grid,
// or one without its inverse, is refused rather than read out of place.
TEST(LocalCriteriaOptimizer, FieldsOffTheFixedGridAreRefused)
{
  const zemtest::Grid grid   = TiltedGrid();
  auto                fixed  = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  auto                moving = MakeTexture(grid, 1.0, zemtest::Vec(0.5, 0, 0));
  auto                zero   = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  zemtest::Grid       other  = grid;
  // Only the spacing along y changes. The number of voxels and the region still match, so a check
  // of the sizes alone would let this field through.
  other.spacing[1] *= 1.5;
  auto       shifted = MakeConstantField(other, zemtest::Vec(0, 0, 0));
  const auto refusal = "The displacement fields must be buffered over their whole grid, which must be the fixed "
                       "image's grid";
  // One field at a time is off the grid while the other is right, so the test fails if either of
  // them goes unchecked.
  for (const bool forwardOff : { true, false })
  {
    auto f = OptimizerType::New();
    Configure(f, fixed, moving, forwardOff ? shifted : zero, forwardOff ? zero : shifted, 2.0, true);
    EXPECT_EQ(zemtest::ItkErrorOf([&] { f->InitializeIteration(); }), zemtest::ItkError(f, refusal));
  }
  auto f = OptimizerType::New();
  // A missing inverse field must end in the same message as a misplaced one, rather than in a null
  // pointer being read.
  Configure(f, fixed, moving, zero, nullptr, 2.0, true);
  EXPECT_EQ(zemtest::ItkErrorOf([&] { f->InitializeIteration(); }), zemtest::ItkError(f, refusal));
}

TEST(LocalCriteriaOptimizer, MissingImagesThrowAndLeaveTheStatistics)
{
  const zemtest::Grid grid   = TiltedGrid();
  auto                fixed  = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  auto                moving = MakeTexture(grid, 1.0, zemtest::Vec(0.5, 0, 0));
  auto                zero   = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  auto                f      = OptimizerType::New();
  Configure(f, fixed, moving, zero, zero, 2.0, true);
  f->InitializeIteration();
  const Pass pass = RunPass(f, zero, 1);
  for (int missing = 0; missing < 2; ++missing)
  {
    SCOPED_TRACE(missing == 0 ? "no fixed image" : "no moving image");
    Configure(f,
              missing == 0 ? nullptr : fixed.GetPointer(),
              missing == 1 ? nullptr : moving.GetPointer(),
              zero,
              zero,
              2.0,
              true);
    // The call is made twice, once for the type of the exception and once for its exact message,
    // so a refusal must also be repeatable.
    EXPECT_THROW(f->InitializeIteration(), itk::ExceptionObject);
    EXPECT_EQ(zemtest::ItkErrorOf([&] { f->InitializeIteration(); }),
              zemtest::ItkError(f, "MovingImage, FixedImage and/or Interpolator not set"));
    // The refusal has to come before the statistics are reset: the values of the last complete
    // pass must still be readable afterwards, to the bit.
    EXPECT_EQ(f->GetMetric(), pass.metric);
    EXPECT_EQ(f->GetRMSChange(), pass.rms);
  }
}

TEST(LocalCriteriaOptimizer, EachFieldWarpsItsOwnImage)
{
  // Moving image shifted by t and undone by the forward field, or fixed image shifted by t and
  // undone by the inverse field. t is two voxels and the texture vanishes within t of the
  // borders it crosses, so both warped images equal the unshifted one (up to rounding).
  const zemtest::Grid grid = TiltedGrid();
  const auto          t    = zemtest::Vec(2.0, 0.0, 0.0);
  auto windowed = [](const ScalarImage::PointType & p) { return p[0] < -3.0 || p[0] > 11.0 ? 0.0 : Texture(p); };
  auto plain    = zemtest::MakeScalar(grid, windowed);
  auto shifted  = zemtest::MakeScalar(grid, [&](const ScalarImage::PointType & p) { return windowed(p - t); });
  auto zero     = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  auto shift    = MakeConstantField(grid, t);
  // The cases hold bare pointers. The smart pointers declared above own the images and fields and
  // must outlive the loop.
  struct Case
  {
    const char *  name;
    ScalarImage * fixed;
    ScalarImage * moving;
    VectorField * forward;
    VectorField * inverse;
  };
  const Case cases[] = { { "forward field", plain, shifted, shift, zero },
                         { "inverse field", shifted, plain, zero, shift } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto f = OptimizerType::New();
    // A first run with zero fields shows that the unwarped images do differ. Without it, a tiny
    // result of the second run could come from a scene that never produced updates.
    Configure(f, c.fixed, c.moving, zero, zero, 2.0, true);
    f->InitializeIteration();
    const Pass without = RunPass(f, zero, 1);
    Configure(f, c.fixed, c.moving, c.forward, c.inverse, 2.0, true);
    f->InitializeIteration();
    const Pass with = RunPass(f, zero, 1);
    EXPECT_GT(without.rms, 1e-3);
    // Had a field warped the other image, the offset between the two would have doubled from 2 to
    // 4 along x instead of vanishing, and the updates could not drop by nine orders of magnitude.
    EXPECT_LT(with.rms, 1e-9 * without.rms);
  }
}

TEST(LocalCriteriaOptimizer, UpdatesPointAlongTheShiftOfTheMovingImage)
{
  const zemtest::Grid grid  = TiltedGrid();
  auto                fixed = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  auto                zero  = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  for (double t : { 0.4, -0.4 })
  {
    SCOPED_TRACE(t);
    // moving(x) = fixed(x - t e_x): moving(x + u) = fixed(x) for u = t e_x.
    auto moving = MakeTexture(grid, 1.0, zemtest::Vec(t, 0, 0));
    auto f      = OptimizerType::New();
    Configure(f, fixed, moving, zero, zero, 2.0, true);
    f->InitializeIteration();
    const Pass                                 pass = RunPass(f, zero, 1);
    // The direction is judged on the sum over the whole grid, since single voxels where the
    // texture is flat or curved may well point elsewhere.
    VectorField::PixelType                     sum  = zemtest::Vec(0, 0, 0);
    itk::ImageRegionConstIterator<VectorField> it(pass.updates, pass.updates->GetBufferedRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      sum += it.Get();
    }
    // The product covers both signs with one check: t = 0.4 needs a positive sum along x, t = -0.4
    // a negative one.
    EXPECT_GT(sum[0] * t, 0.0);
    // The texture varies along y and z too, so these sums need not vanish; they only have to stay
    // below a quarter of the one along x.
    EXPECT_LT(std::abs(sum[1]), 0.25 * std::abs(sum[0]));
    EXPECT_LT(std::abs(sum[2]), 0.25 * std::abs(sum[0]));
  }
}

/** Mean of rho^2 and RMS of the formula's update over the voxels selected, from the maps. */
std::pair<double, double>
ExpectedStatistics(const OptimizerProbe * f, const std::function<bool(const itk::Index<3> &)> & selected)
{
  double                                              sumRho2   = 0.0;
  double                                              sumChange = 0.0;
  std::size_t                                         count     = 0;
  itk::ImageRegionConstIteratorWithIndex<ScalarImage> rho(f->Correlation(), f->Correlation()->GetBufferedRegion());
  for (; !rho.IsAtEnd(); ++rho)
  {
    if (selected(rho.GetIndex()))
    {
      sumRho2 += rho.Get() * rho.Get();
      // m_SigmaI is passed on as the optimizer holds it, in single precision; a literal 0.15 would
      // shift the expected RMS by far more than the tolerance of 1e-12.
      sumChange += FormulaUpdate(rho.Get(), f->Force()->GetPixel(rho.GetIndex()), f->m_SigmaI).GetSquaredNorm();
      ++count;
    }
  }
  // The caller must select at least one voxel, as both means divide by the count.
  return { sumRho2 / count, std::sqrt(sumChange / count) };
}

TEST(LocalCriteriaOptimizer, ZeroMomentsGiveZeroUpdatesAndFiniteStatistics)
{
  // A textured cube in a zero background much wider than the window: without the boundary
  // treatment the smoothed moments vanish (or dip below 0) far from the cube.
  zemtest::Grid grid;
  grid.size = { { 32, 32, 32 } };
  auto cube = [](const ScalarImage::PointType & p)
  {
    // One coordinate outside [11, 20] is enough for a zero, so the texture fills a cube with sharp
    // faces.
    for (unsigned int d = 0; d < 3; ++d)
    {
      if (p[d] < 11.0 || p[d] > 20.0)
      {
        return 0.0;
      }
    }
    return Texture(p);
  };
  auto fixed = zemtest::MakeScalar(grid, cube);
  auto moving =
    zemtest::MakeScalar(grid, [&](const ScalarImage::PointType & p) { return cube(p - zemtest::Vec(0.5, 0, 0)); });
  auto zero = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  auto f    = OptimizerProbe::New();
  Configure(f, fixed, moving, zero, zero, 1.5, false);
  f->InitializeIteration();

  // The condition under which a voxel should count: rho and all three components of the force are
  // finite. The test uses it both for the expected updates and for the expected statistics, so the
  // two cannot disagree about which voxels are left out.
  auto finiteAt = [&f](const itk::Index<3> & i)
  {
    bool finite = std::isfinite(f->Correlation()->GetPixel(i));
    for (unsigned int d = 0; d < 3; ++d)
    {
      finite = finite && std::isfinite(f->Force()->GetPixel(i)[d]);
    }
    return finite;
  };
  const Pass                                          pass      = RunPass(f, zero, 4);
  std::size_t                                         notFinite = 0;
  std::size_t                                         wrong     = 0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> u(pass.updates, pass.updates->GetBufferedRegion());
  for (; !u.IsAtEnd(); ++u)
  {
    const bool finite = finiteAt(u.GetIndex());
    notFinite += !finite;
    const auto expected =
      finite ? FormulaUpdate(f->Correlation()->GetPixel(u.GetIndex()), f->Force()->GetPixel(u.GetIndex()), f->m_SigmaI)
             : zemtest::Vec(0, 0, 0);
    // Written as a negated equality so that an update that is not a number, which equals nothing,
    // is counted as wrong.
    wrong += !(u.Get() == expected);
  }
  // Guards the scene itself: if the moments stopped vanishing far from the cube, the checks below
  // would still pass without having met a voxel to leave out.
  ASSERT_GT(notFinite, 1000u) << "the case does not produce zero denominators";
  EXPECT_EQ(wrong, 0u);
  // One voxel that is not finite would spoil the whole mean, so the agreement below shows that
  // such voxels were left out of the sums and also out of the count.
  const auto expected = ExpectedStatistics(f, finiteAt);
  ASSERT_TRUE(std::isfinite(pass.metric));
  ASSERT_TRUE(std::isfinite(pass.rms));
  EXPECT_NEAR(pass.metric, expected.first, 1e-12 * expected.first);
  EXPECT_NEAR(pass.rms, expected.second, 1e-12 * expected.second);
}

/** A scene with non-zero updates on the tilted grid and a mask on a coarser, unrotated grid
 * that covers only part of it: inside where world x > 3. */
struct MaskScene
{
  ScalarImage::Pointer fixed, moving, mask;
  VectorField::Pointer zero;
};

MaskScene
MakeMaskScene()
{
  const zemtest::Grid grid = TiltedGrid();
  MaskScene           scene;
  scene.fixed  = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  scene.moving = MakeTexture(grid, 1.0, zemtest::Vec(0.4, -0.3, 0.2));
  scene.zero   = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  // Voxel centres of the two grids are never half a mask voxel apart.
  zemtest::Grid maskGrid;
  maskGrid.size    = { { 12, 12, 16 } };
  maskGrid.spacing = { { 2.0, 2.0, 2.0 } };
  maskGrid.origin  = { { -6.3, -20.3, 2.3 } };
  // The mask's voxel centres along x lie at -6.3 + 2 k, so the one at 1.7 is outside and the one
  // at 3.7 inside. Points are assigned to the nearest mask voxel, which puts the effective border
  // at x = 2.7 and not at 3; the test must therefore look the mask up and not compare x with 3.
  scene.mask = zemtest::MakeScalar(maskGrid, [](const ScalarImage::PointType & p) { return p[0] > 3.0 ? 1.0 : 0.0; });
  return scene;
}

TEST(LocalCriteriaOptimizer, TheMaskRestrictsUpdatesAndStatistics)
{
  const MaskScene scene = MakeMaskScene();
  auto            f     = OptimizerProbe::New();
  Configure(f, scene.fixed, scene.moving, scene.zero, scene.zero, 2.0, true);
  f->InitializeIteration();
  // The pass without a mask is the reference: a mask may blank the updates outside it but must
  // leave those inside unchanged to the bit.
  const Pass free = RunPass(f, scene.zero, 3);

  // Inside: the voxel's physical point falls on a mask voxel with a value above 0.
  auto inside = [&scene](const itk::Index<3> & i)
  {
    ScalarImage::PointType p;
    scene.fixed->TransformIndexToPhysicalPoint(i, p);
    itk::Index<3> m;
    // A point off the mask's grid counts as outside. The short circuit matters, because GetPixel
    // must not be given an index beyond the mask's buffer.
    return scene.mask->TransformPhysicalPointToIndex(p, m) && scene.mask->GetPixel(m) > 0.0;
  };

  f->m_UseMask   = true;
  f->m_MaskImage = scene.mask;
  f->InitializeIteration();
  const Pass                                          masked = RunPass(f, scene.zero, 3);
  std::size_t                                         in     = 0;
  std::size_t                                         wrong  = 0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> u(masked.updates, masked.updates->GetBufferedRegion());
  for (; !u.IsAtEnd(); ++u)
  {
    const bool isInside = inside(u.GetIndex());
    in += isInside;
    wrong += !(u.Get() == (isInside ? free.updates->GetPixel(u.GetIndex()) : zemtest::Vec(0, 0, 0)));
  }
  const std::size_t all = masked.updates->GetBufferedRegion().GetNumberOfPixels();
  // Each side of the mask must hold more than a fifth of the voxels, so the count inside lies
  // between 1728 and 6912 of 8640. Otherwise one half of the check would hardly be exercised.
  ASSERT_GT(in, all / 5);
  ASSERT_LT(in, all - all / 5);
  EXPECT_EQ(wrong, 0u);
  // The expected values come from the maps at the voxels inside alone: voxels masked out must not
  // lower the means by counting as zeros.
  const auto expected = ExpectedStatistics(f, inside);
  EXPECT_NEAR(masked.metric, expected.first, 1e-12 * expected.first);
  EXPECT_NEAR(masked.rms, expected.second, 1e-12 * expected.second);
  EXPECT_NE(masked.metric, free.metric);

  // A mask without pixels in memory would mask out everything.
  f->m_MaskImage = ScalarImage::New();
  EXPECT_EQ(zemtest::ItkErrorOf([&] { f->InitializeIteration(); }),
            zemtest::ItkError(f, "The mask image has no pixels in memory"));

  // A mask that is not to be used, or no mask, restricts nothing.
  struct Case
  {
    const char *  name;
    bool          useMask;
    ScalarImage * mask;
  };
  const Case unrestricted[] = { { "mask given, not used", false, scene.mask }, { "no mask", true, nullptr } };
  for (const Case & c : unrestricted)
  {
    SCOPED_TRACE(c.name);
    f->m_UseMask   = c.useMask;
    f->m_MaskImage = c.mask;
    // The optimizer is the one that has just refused the empty mask, so these runs also show that
    // the failed call leaves nothing behind that changes a later iteration.
    f->InitializeIteration();
    const Pass again = RunPass(f, scene.zero, 3);
    EXPECT_EQ(zemtest::CountMismatches(again.updates.GetPointer(), free.updates.GetPointer()), 0u);
    EXPECT_EQ(again.metric, free.metric);
    EXPECT_EQ(again.rms, free.rms);
  }
}

TEST(LocalCriteriaOptimizer, OneWorkUnitOrSeveralGiveTheSameIteration)
{
  const MaskScene scene = MakeMaskScene();
  struct Result
  {
    // The smart pointers keep the maps alive after run() has returned and its optimizer is gone.
    ScalarImage::ConstPointer rho;
    VectorField::ConstPointer force;
    Pass                      pass;
  };
  // With the local moments as they are and centred on the local means.
  for (const bool centred : { false, true })
  {
    SCOPED_TRACE(centred ? "centred" : "uncentred");
    auto run = [&scene, centred](unsigned int threads)
    {
      // Declared before the optimizer is made, so the thread count covers its construction as well
      // as the iteration and the pass.
      const zemtest::WorkUnitScope scope(threads);
      auto                         f = OptimizerProbe::New();
      Configure(f, scene.fixed, scene.moving, scene.zero, scene.zero, 2.0, true);
      f->m_UseMask        = true;
      f->m_MaskImage      = scene.mask;
      f->m_CentredMoments = centred;
      f->InitializeIteration();
      return Result{ f->Correlation(), f->Force(), RunPass(f, scene.zero, 2) };
    };
    const Result one     = run(1);
    const Result several = run(4);
    EXPECT_GT(one.pass.rms, 0.0);
    EXPECT_EQ(zemtest::CountDifferentBits(one.rho.GetPointer(), several.rho.GetPointer()), 0u);
    EXPECT_EQ(zemtest::CountDifferentBits(one.force.GetPointer(), several.force.GetPointer()), 0u);
    EXPECT_EQ(zemtest::CountDifferentBits(one.pass.updates.GetPointer(), several.pass.updates.GetPointer()), 0u);
    // The statistics can be compared exactly because both runs use two slabs and so add the voxels
    // in the same order. With different slab counts only agreement up to rounding could be asked
    // for.
    EXPECT_EQ(one.pass.metric, several.pass.metric);
    EXPECT_EQ(one.pass.rms, several.pass.rms);
  }
}

/** Output of a library filter with two inputs, disconnected from it. */
template<template<typename, typename, typename> class TFilter, typename TA, typename TB>
typename TA::Pointer
Binary(const TA * a, const TB * b)
{
  // The output takes the type of the first input. In a product or quotient of a vector field and a
  // scalar image the field must therefore come first.
  auto filter = TFilter<TA, TB, TA>::New();
  filter->SetInput1(a);
  filter->SetInput2(b);
  filter->Update();
  typename TA::Pointer out = filter->GetOutput();
  out->DisconnectPipeline();
  return out;
}

/** The Gaussian window as three zero-order recursive Gaussians of the library. */
template<typename TImage>
typename TImage::Pointer
Window(const TImage * image, double sigma)
{
  // Starts as the caller's image and then holds the output of the latest pass, so the three
  // one-dimensional smoothings are chained, one per axis.
  typename TImage::ConstPointer current = image;
  typename TImage::Pointer      result;
  for (unsigned int d = 0; d < 3; ++d)
  {
    auto filter = itk::RecursiveGaussianImageFilter<TImage, TImage>::New();
    // The sigma is a physical length, not a number of voxels: 2.5 spans 2 voxels along an axis
    // with spacing 1.25 and 2.5 voxels along one with spacing 1.
    filter->SetSigma(sigma);
    filter->SetDirection(d);
    filter->SetInput(current);
    filter->Update();
    result = filter->GetOutput();
    // Cuts the result from its filter, so that updating the next pass does not reach back through
    // the earlier ones.
    result->DisconnectPipeline();
    current = result;
  }
  return result;
}

VectorField::Pointer
SinglePrecisionGradient(const ScalarImage * image)
{
  // The gradient is formed in float and only then widened to the field's type, so it carries
  // single-precision roundings, as the maps compared with it are expected to. By the filter's
  // default it is expressed in physical directions, which matters on the rotated grid.
  auto gradient = itk::GradientImageFilter<ScalarImage, float, float>::New();
  gradient->SetInput(image);
  auto cast = itk::CastImageFilter<itk::Image<itk::CovariantVector<float, 3>, 3>, VectorField>::New();
  cast->SetInput(gradient->GetOutput());
  cast->Update();
  return cast->GetOutput();
}

TEST(LocalCriteriaOptimizer, MapAndForceAreTheLocalMomentsCombinedByLibraryFilters)
{
  // Without the boundary treatment: rho = C / sqrt(A) sqrt(Bm) and
  // Lambda = G(F grad M - M grad F) / D + G(F grad F) / A - G(M grad M) / Bm, with the library's
  // arithmetic filters standing in for the optimizer's helpers.
  using itk::AddImageFilter;
  using itk::DivideImageFilter;
  using itk::MultiplyImageFilter;
  using itk::SubtractImageFilter;
  const zemtest::Grid grid   = TiltedGrid();
  const double        window = 2.5;
  auto                F      = MakeTexture(grid, 1.0, zemtest::Vec(0, 0, 0));
  auto                M      = MakeTexture(grid, 1.0, zemtest::Vec(0.6, 0.2, -0.4));
  // With both fields zero the warped images are the images themselves, so F and M can enter the
  // formulas below directly.
  auto                zero   = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  auto                f      = OptimizerProbe::New();
  Configure(f, F, M, zero, zero, window, false);
  f->InitializeIteration();

  auto sqrt = [](const ScalarImage * image)
  {
    auto filter = itk::SqrtImageFilter<ScalarImage, ScalarImage>::New();
    filter->SetInput(image);
    filter->Update();
    // The smart pointer is made while the filter still exists; returning the bare output would
    // leave it dangling once the filter is destroyed at the end of the lambda.
    return ScalarImage::Pointer(filter->GetOutput());
  };
  auto A     = Window<ScalarImage>(Binary<MultiplyImageFilter>(F.GetPointer(), F.GetPointer()), window);
  auto Bm    = Window<ScalarImage>(Binary<MultiplyImageFilter>(M.GetPointer(), M.GetPointer()), window);
  auto C     = Window<ScalarImage>(Binary<MultiplyImageFilter>(F.GetPointer(), M.GetPointer()), window);
  // The normaliser is the product of the two roots: A = 4 and Bm = 9 give D = 6, so a cross moment
  // C of 6 would mean rho = 1.
  auto D     = Binary<MultiplyImageFilter>(sqrt(A).GetPointer(), sqrt(Bm).GetPointer());
  auto rho   = Binary<DivideImageFilter>(C.GetPointer(), D.GetPointer());
  auto gradF = SinglePrecisionGradient(F);
  auto gradM = SinglePrecisionGradient(M);
  // The difference is formed before smoothing, so the window acts once on the combined term. It
  // vanishes wherever one image is a multiple of the other.
  auto cross =
    Binary<SubtractImageFilter>(Binary<MultiplyImageFilter>(gradM.GetPointer(), F.GetPointer()).GetPointer(),
                                Binary<MultiplyImageFilter>(gradF.GetPointer(), M.GetPointer()).GetPointer());
  auto P     = Binary<DivideImageFilter>(Window<VectorField>(cross, window).GetPointer(), D.GetPointer());
  auto selfF = Binary<DivideImageFilter>(
    Window<VectorField>(Binary<MultiplyImageFilter>(gradF.GetPointer(), F.GetPointer()), window).GetPointer(),
    A.GetPointer());
  auto selfM = Binary<DivideImageFilter>(
    Window<VectorField>(Binary<MultiplyImageFilter>(gradM.GetPointer(), M.GetPointer()), window).GetPointer(),
    Bm.GetPointer());
  // The order of the subtractions fixes the sign: exchanging F and M reverses the cross term as
  // well as the difference of the self terms, and so turns the whole force round.
  auto force = Binary<AddImageFilter>(P.GetPointer(),
                                      Binary<SubtractImageFilter>(selfF.GetPointer(), selfM.GetPointer()).GetPointer());

  EXPECT_TRUE(zemtest::CloseValues(rho.GetPointer(), f->Correlation()));
  EXPECT_TRUE(zemtest::CloseValues(force.GetPointer(), f->Force()));
}

/** A buffer on the grid of a field, pixels not set. */
VectorField::Pointer
BufferLike(const VectorField * grid)
{
  auto buffer = VectorField::New();
  // This copies the geometry but not the buffered region, which has to be set before Allocate can
  // size the buffer.
  buffer->CopyInformation(grid);
  buffer->SetRegions(grid->GetBufferedRegion());
  buffer->Allocate();
  return buffer;
}

TEST(LocalCriteriaOptimizer, TheWholeFieldPassGivesEveryVoxelsUpdateAndTheStatistics)
{
  // With and without the mask, and with voxels left out for zero moments (the textured cube
  // in a zero background, boundary treatment off).
  const MaskScene scene = MakeMaskScene();
  zemtest::Grid   cubeGrid;
  cubeGrid.size = { { 32, 32, 32 } };
  auto cube     = [](const ScalarImage::PointType & p)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      if (p[d] < 11.0 || p[d] > 20.0)
      {
        return 0.0;
      }
    }
    return Texture(p);
  };
  auto cubeFixed = zemtest::MakeScalar(cubeGrid, cube);
  auto cubeMoving =
    zemtest::MakeScalar(cubeGrid, [&](const ScalarImage::PointType & p) { return cube(p - zemtest::Vec(0.5, 0, 0)); });
  auto cubeZero = MakeConstantField(cubeGrid, zemtest::Vec(0, 0, 0));
  struct Case
  {
    const char *  name;
    ScalarImage * fixed;
    ScalarImage * moving;
    VectorField * zero;
    ScalarImage * mask;
    bool          check;
    double        window;
  };
  const Case cases[] = {
    { "tilted grid", scene.fixed, scene.moving, scene.zero, nullptr, true, 2.0 },
    { "tilted grid, mask", scene.fixed, scene.moving, scene.zero, scene.mask, true, 2.0 },
    { "zero moments", cubeFixed, cubeMoving, cubeZero, nullptr, false, 1.5 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto f = OptimizerProbe::New();
    Configure(f, c.fixed, c.moving, c.zero, c.zero, c.window, c.check);
    // Without a mask the flag is off too, so the cases differ in whether masking takes place at
    // all.
    f->m_UseMask   = c.mask != nullptr;
    f->m_MaskImage = c.mask;
    auto u         = BufferLike(c.zero);
    // The buffer already has the right grid, but there are no maps yet. The query has to say no,
    // and the call must name the missing InitializeIteration and not blame the buffer.
    EXPECT_FALSE(f->CanComputeUpdateField(u));
    EXPECT_EQ(zemtest::ItkErrorOf([&] { f->ComputeUpdateField(u); }),
              zemtest::ItkError(f, "ComputeUpdateField called before InitializeIteration"));

    f->InitializeIteration();
    const Pass voxels = RunPass(f, c.zero, 3);
    // The field of zeros serves as a yardstick: if the voxelwise pass gave no update at all, the
    // whole-field pass could match it by doing nothing.
    ASSERT_GT(zemtest::CountMismatches(voxels.updates.GetPointer(), c.zero), 0u);
    // Starting the iteration again resets the statistics, so those read below come from the
    // whole-field pass alone and are not mixed with the voxels of RunPass.
    f->InitializeIteration();
    ASSERT_TRUE(f->CanComputeUpdateField(u));
    f->ComputeUpdateField(u);
    EXPECT_EQ(zemtest::CountMismatches(u.GetPointer(), voxels.updates.GetPointer()), 0u);
    // The updates had to match exactly, but the statistics get a tolerance, since the whole-field
    // pass may add the voxels in another order.
    EXPECT_NEAR(f->GetMetric(), voxels.metric, 1e-12 * voxels.metric);
    EXPECT_NEAR(f->GetRMSChange(), voxels.rms, 1e-12 * voxels.rms);

    // A buffer on another grid is refused rather than filled where it does not fit.
    zemtest::Grid smaller;
    smaller.size = { { 8, 8, 8 } };
    // The geometry is taken from a temporary field, which may go once the buffer has been
    // allocated with regions of its own.
    auto other   = BufferLike(MakeConstantField(smaller, zemtest::Vec(0, 0, 0)));
    EXPECT_FALSE(f->CanComputeUpdateField(other));
    EXPECT_EQ(zemtest::ItkErrorOf([&] { f->ComputeUpdateField(other); }),
              zemtest::ItkError(f, "The update buffer does not cover the grid of the iteration"));
  }
}

TEST(LocalCriteriaOptimizer, WithTheBoundaryTreatmentMapAndForceAreTheHelpersComposition)
{
  // The boundary treatment is applied where the fused passes read the moments: the maps must
  // be those of the whole-image helpers, treatment included, on a scene where it raises many
  // voxels (a textured cube in a zero background).
  zemtest::Grid grid = TiltedGrid();
  // A column more than a cube: x and y are bounded, z is not, so the texture runs through all the
  // slices while the zero background lies beside it.
  auto          cube = [](const ScalarImage::PointType & p)
  { return (p[0] < -1.0 || p[0] > 6.0 || p[1] < -15.0 || p[1] > -6.0) ? 0.0 : Texture(p); };
  auto F = zemtest::MakeScalar(grid, cube);
  auto M =
    zemtest::MakeScalar(grid, [&](const ScalarImage::PointType & p) { return cube(p - zemtest::Vec(0.4, 0.3, 0)); });
  auto         zero   = MakeConstantField(grid, zemtest::Vec(0, 0, 0));
  const double window = 2.0;
  auto         f      = OptimizerProbe::New();
  Configure(f, F, M, zero, zero, window, true);
  f->InitializeIteration();

  using itk::BoundarySmoothing;
  using itk::Division;
  using itk::DivisionV;
  using itk::Operation;
  using itk::OperationV;
  using itk::SmoothGivenField;
  using itk::Sqrt;
  const double sd[3] = { window, window, window };
  auto         A     = BoundarySmoothing(SmoothGivenField(Operation(F, F, 2), sd), true);
  // Each moment is smoothed first and treated afterwards, and D, built from the treated A and Bm,
  // is treated once more. Another order would give other values exactly where the treatment acts,
  // which is what this test is about.
  auto         Bm    = BoundarySmoothing(SmoothGivenField(Operation(M, M, 2), sd), true);
  auto         C     = BoundarySmoothing(SmoothGivenField(Operation(F, M, 2), sd), true);
  auto         D     = BoundarySmoothing(Operation(Sqrt(A), Sqrt(Bm), 2), true);
  auto         rho   = Division(C, D);
  auto         gradF = SinglePrecisionGradient(F);
  auto         gradM = SinglePrecisionGradient(M);
  // The smoothed vector terms are not treated themselves; the treatment reaches the force only
  // through the divisors D, A and Bm.
  auto P     = DivisionV(SmoothGivenField(OperationV(Operation(gradM, F, 2), Operation(gradF, M, 2), 1, 3), sd), D, 3);
  auto Q     = OperationV(DivisionV(SmoothGivenField(Operation(gradF, F, 2), sd), A, 3),
                      DivisionV(SmoothGivenField(Operation(gradM, M, 2), sd), Bm, 3),
                      1,
                      3);
  auto force = OperationV(P, Q, 0, 3);
  std::size_t raised = 0;
  auto        rawA   = SmoothGivenField(Operation(F, F, 2), sd);
  // Compares the fixed image's moment with and without the treatment. Both iterators are given the
  // region of A, so they stay in step and testing one of them for the end is enough.
  for (itk::ImageRegionConstIterator<ScalarImage> a(A, A->GetBufferedRegion()), r(rawA, A->GetBufferedRegion());
       !a.IsAtEnd();
       ++a, ++r)
  {
    raised += a.Get() != r.Get();
  }
  // More than a tenth of the 8640 voxels, that is over 864, must have been changed. On a scene the
  // treatment left alone, the comparisons below would pass even if the optimizer ignored the flag.
  ASSERT_GT(raised, A->GetBufferedRegion().GetNumberOfPixels() / 10) << "the treatment changes too little here";
  EXPECT_TRUE(zemtest::CloseValues(rho.GetPointer(), f->Correlation()));
  EXPECT_TRUE(zemtest::CloseValues(force.GetPointer(), f->Force()));
}
} // namespace
