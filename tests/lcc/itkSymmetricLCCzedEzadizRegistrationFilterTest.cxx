/*
 * Compares the symmetric LCC registration filter, bit for bit where possible, with the same
 * iteration assembled by hand. ComputeReferenceUpdate feeds a separate optimizer with exp(v) and
 * exp(-v) and returns the raw update; the tests then apply the smoothing and the sum with v that a
 * setting calls for. Other tests cover recovery of a known warp, swapped images, the number of
 * work units, refused input and a zero background. MakeScene and ConfiguredFilter supply the
 * common starting point, and MetricRecorder shows how many iterations really ran.
 */
#include "lcc/itkSymmetricLCCzedEzadizRegistrationFilter.h"

#include "lcc/itkLCCFieldHelpers.h"

#include "zemGridChanges.h"
#include "zemPhantom.h"
#include "zemWorkUnits.h"

#include "itkCommand.h"
#include "itkDemonsRegistrationFunction.h"
#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using FilterType        = itk::SymmetricLCCzedEzadizRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using OptimizerType     = itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;
using ExponentiatorType = itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;

// An empty string stands for no ITK exception, so one comparison covers accepted and refused input
// alike. Exceptions of other types pass through and fail the test.
std::string
DescriptionOf(const std::function<void()> & f)
{
  try
  {
    f();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "";
}

/** "ITK ERROR: SymmetricLCCzedEzadizRegistrationFilter(<address>): <text>" */
void
ExpectFilterError(const std::string & description, const std::string & text)
{
  const std::string head = "ITK ERROR: SymmetricLCCzedEzadizRegistrationFilter(";
  const std::string tail = "): " + text;
  // The object's address in the middle changes from run to run, so the two ends are matched
  // separately. With position 0, rfind can match only at the start.
  EXPECT_EQ(description.rfind(head, 0), 0u) << description;
  // The length test comes first because the subtraction is unsigned: with a description shorter
  // than the tail it would wrap to a huge position and compare would throw.
  EXPECT_TRUE(description.size() > tail.size() &&
              description.compare(description.size() - tail.size(), tail.size(), tail) == 0)
    << description;
}

// Returns exp(factor * v) or its inverse. The half-resolution path does not use factor, so callers
// that ask for it must mean a factor of 1, as ComputeReferenceUpdate does.
VectorField::Pointer
Exponential(const VectorField * v, double factor, bool inverse, unsigned int margin = 3, bool half = false)
{
  if (half)
  {
    auto h = itk::HalfResolutionExponential<VectorField>::New();
    h->SetInput(v);
    h->SetComputeInverse(inverse);
    h->SetSquaringMargin(margin);
    h->Update();
    VectorField::Pointer out = h->GetOutput();
    // Detaches the result from the filter, which goes away on return, so the caller holds a field
    // that stands alone.
    out->DisconnectPipeline();
    return out;
  }
  auto e = ExponentiatorType::New();
  e->SetInput(v);
  e->SetSquaringMargin(margin);
  e->SetMultiplicativeFactor(factor);
  e->SetComputeInverse(inverse);
  e->Update();
  VectorField::Pointer out = e->GetOutput();
  out->DisconnectPipeline();
  return out;
}

VectorField::Pointer
Zero(const zemtest::Grid & g)
{
  return zemtest::MakeField(g, [](const VectorField::PointType &) { return zemtest::Vec(0, 0, 0); });
}

/** A filter with the command line's defaults for the LCC rule. */
FilterType::Pointer
ConfiguredFilter(const ScalarImage * fixed, const ScalarImage * moving, unsigned int iterations)
{
  // The moving image may be null: one test builds an incomplete filter that way and expects Update
  // to refuse it.
  auto filter = FilterType::New();
  filter->SetFixedImage(fixed);
  filter->SetMovingImage(moving);
  filter->SetNumberOfIterations(iterations);
  filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(3.0);
  filter->SetSigmaI(0.15);
  filter->m_RegularizationType = 0;
  filter->SmoothVelocityFieldOn();
  filter->SetStandardDeviationsWorldUnit(1.5);
  filter->SmoothUpdateFieldOff();
  filter->m_BoundaryCheck = true;
  filter->m_UseMask       = false;
  return filter;
}

/** Collects GetMetric() after every iteration. */
struct MetricRecorder
{
  // One entry per iteration, so the size also tells how many iterations ran; 0 means that the run
  // was refused before the first.
  std::vector<double>                               metrics;
  itk::SimpleMemberCommand<MetricRecorder>::Pointer command;
  const FilterType *                                filter{ nullptr };

  void
  Record()
  {
    metrics.push_back(filter->GetMetric());
  }

  void
  Attach(FilterType * f)
  {
    filter  = f;
    // The command holds a plain pointer to this recorder, so the recorder must not be moved or
    // destroyed while the filter can still iterate.
    command = itk::SimpleMemberCommand<MetricRecorder>::New();
    command->SetCallbackFunction(this, &MetricRecorder::Record);
    f->AddObserver(itk::IterationEvent(), command);
  }
};
} // namespace

TEST(SymmetricLCCzedEzadizRegistrationFilter, RecoversAKnownTransformationDespiteABias)
{
  const double detail = 40.0;
  const auto   g      = zemtest::PhantomGrid();
  auto         fixed  = zemtest::MakePhantom(g, detail);
  auto         moving = zemtest::MakeWarpedPhantom(g, 2.0, 0.2, detail);

  const unsigned int iterations = 20;
  auto               filter     = ConfiguredFilter(fixed, moving, iterations);
  MetricRecorder     recorder;
  recorder.Attach(filter);
  filter->Update();
  VectorField::Pointer v = filter->GetOutput();
  v->DisconnectPipeline();

  // The filter estimates the half-way field: the whole transformation is exp(2v).
  // Measured: 0.662 before, 0.170 after.
  EXPECT_LT(zemtest::RemainingOfKnownDisplacement(Exponential(v, 2.0, false), g), 0.5);
  // Stops on a wrong count, which also keeps front() and back() below from being called on an
  // empty vector.
  ASSERT_EQ(recorder.metrics.size(), iterations);
  EXPECT_GT(recorder.metrics.back(), recorder.metrics.front());

  // Swapping the images reverses the half-way field. Every step of an iteration is odd in
  // v under the swap, so the two runs agree to the last bit (measured difference 0).
  auto swapped = ConfiguredFilter(moving, fixed, iterations);
  swapped->Update();
  // The size of v sets the scale of the tolerance below. Requiring more than 0.1 rules out a pass
  // with two fields that are both close to zero.
  const double vNorm = zemtest::RmsDistance(v, Zero(g));
  EXPECT_GT(vNorm, 0.1);
  EXPECT_LE(zemtest::RmsDistance(zemtest::ScaledSum(v, swapped->GetOutput(), 1.0), Zero(g)), 1e-12 * vNorm);
}

namespace
{
using BaseFilterType = itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

/** A 24-voxel scene on an anisotropic grid, with a smooth non-zero starting field. */
struct Scene
{
  zemtest::Grid        grid;
  ScalarImage::Pointer fixed;
  ScalarImage::Pointer moving;
  VectorField::Pointer v0;
};

// Unequal spacings expose a mix-up of voxel and world units. The starting field is non-zero so
// that exp(v) and exp(-v) differ from the identity and from each other.
Scene
MakeScene()
{
  Scene s;
  s.grid         = zemtest::PhantomGrid(24);
  s.grid.spacing = { { 1.25, 1.0, 0.8 } };
  s.fixed        = zemtest::MakePhantom(s.grid, 40.0);
  s.moving       = zemtest::MakeWarpedPhantom(s.grid, 1.5, 0.2, 40.0);
  s.v0           = zemtest::MakeKnownDisplacement(s.grid, 0.4);
  return s;
}

/** The update of one iteration from v, computed by a separate optimizer fed as the filter
 * is documented to feed its own: exp(v), exp(-v), the window in voxels, sigma_i in single
 * precision. */
struct ReferenceUpdate
{
  // Raw update, before smoothing and before it is added to v.
  VectorField::Pointer u;
  double               metric;
  double               rmsChange;
};

// Sets the optimizer up completely, initialises it, visits the voxels in one thread and reads the
// totals at the end. Both exponentials take the same margin and resolution, so that the two warps
// belong together. The field v must lie on the scene's grid, because the output iterator runs over
// that grid in step with v.
ReferenceUpdate
ComputeReferenceUpdate(const Scene &       s,
                       const VectorField * v,
                       double              windowWorld,
                       double              sigmaI,
                       bool                boundaryCheck,
                       unsigned int        margin = 3,
                       bool                half   = false)
{
  auto f = OptimizerType::New();
  f->SetFixedImage(s.fixed);
  f->SetMovingImage(s.moving);
  f->SetDisplacementField(Exponential(v, 1.0, false, margin, half));
  f->m_InverseDeformationField = Exponential(v, 1.0, true, margin, half);
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The optimizer's Gaussian works in world units: it gets the configured world window
    // (through the filter's voxel triple, hence the round trip).
    f->m_SimilarityCriteriaStandardDeviations[d] = (windowWorld / s.grid.spacing[d]) * s.grid.spacing[d];
  }
  f->m_SigmaI        = static_cast<float>(sigmaI);
  f->m_BoundaryCheck = boundaryCheck;
  f->m_UseMask       = false;
  // Has to come after the settings above and before the first ComputeUpdate, so that the per-voxel
  // calls work from this set of inputs.
  f->InitializeIteration();

  ReferenceUpdate ref;
  ref.u = Zero(s.grid);
  OptimizerType::NeighborhoodType       it(f->GetRadius(), v, v->GetLargestPossibleRegion());
  itk::ImageRegionIterator<VectorField> out(ref.u, ref.u->GetLargestPossibleRegion());
  void *                                globalData = f->GetGlobalDataPointer();
  for (; !it.IsAtEnd(); ++it, ++out)
  {
    out.Set(f->ComputeUpdate(it, globalData));
  }
  // ITK's registration functions gather their sums in this block during the voxel loop and merge
  // them into the function on release, so the metric and the RMS change are read afterwards.
  f->ReleaseGlobalDataPointer(globalData);
  ref.metric    = f->GetMetric();
  ref.rmsChange = f->GetRMSChange();
  return ref;
}

// SmoothGivenField works in place, so it gets a copy, formed as field + 0 * field. Using the
// registration code's own smoother, with the widths read back from it, is what allows an exact
// comparison with the filter's output.
VectorField::Pointer
Smoothed(const VectorField * field, double sdWorld)
{
  auto copy     = zemtest::ScaledSum(field, field, 0.0);
  auto smoother = BaseFilterType::New();
  smoother->SetStandardDeviationsWorldUnit(sdWorld);
  smoother->SmoothGivenField(copy, smoother->GetStandardDeviations());
  return copy;
}
} // namespace

// The order under test is: form the update u, smooth it if asked, add it to v, smooth the sum if
// asked. With the default of two BCH terms the composition is the plain sum v + u. The expected
// field goes through the same steps and must match exactly.
TEST(SymmetricLCCzedEzadizRegistrationFilter, OneIterationComposesTheOptimizersUpdate)
{
  struct Case
  {
    const char * name;
    int          type;
    bool         smoothVelocity;
    bool         smoothUpdate;
  };
  const Case cases[] = {
    // Type 1 smooths nothing, whatever the switches.
    { "type 1", 1, true, true },
    { "type 0, velocity smoothing", 0, true, false },
    { "type 0, update smoothing", 0, false, true },
    { "type 0, both", 0, true, true },
    { "type 0, neither", 0, false, false },
  };
  const Scene           s          = MakeScene();
  const double          window     = 2.0;
  const double          sigmaI     = 0.15;
  const double          sdVelocity = 1.5;
  const double          sdUpdate   = 1.0;
  // Computed once for all cases, since the type and the switches act after the optimizer has
  // formed the update.
  const ReferenceUpdate ref        = ComputeReferenceUpdate(s, s.v0, window, sigmaI, true);
  // With a negligible update the output could match without the update having been applied
  // correctly.
  ASSERT_GT(zemtest::RmsDistance(ref.u, Zero(s.grid), 0), 1e-3);

  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = ConfiguredFilter(s.fixed, s.moving, 1);
    filter->SetInput(s.v0);
    filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
    filter->SetSigmaI(sigmaI);
    filter->m_RegularizationType = c.type;
    filter->SetSmoothVelocityField(c.smoothVelocity);
    filter->SetSmoothUpdateField(c.smoothUpdate);
    filter->SetStandardDeviationsWorldUnit(sdVelocity);
    filter->SetUpdateFieldStandardDeviationsWorldUnit(sdUpdate);
    filter->Update();

    VectorField::Pointer u = ref.u;
    if (c.type == 0 && c.smoothUpdate)
    {
      u = Smoothed(u, sdUpdate);
    }
    VectorField::Pointer expected = zemtest::ScaledSum(s.v0, u, 1.0);
    if (c.type == 0 && c.smoothVelocity)
    {
      expected = Smoothed(expected, sdVelocity);
    }
    EXPECT_EQ(zemtest::MaxDistance(filter->GetOutput(), expected), 0.0);
    // The metric gets a relative tolerance although the field must match exactly: it is a sum over
    // voxels, and several threads may add it up in another order.
    EXPECT_NEAR(filter->GetMetric(), ref.metric, 1e-12 * ref.metric);
    EXPECT_EQ(filter->GetMetric(), filter->GetForwardRegistrationFunctionType()->GetMetric());
    EXPECT_NEAR(filter->GetRMSChange(), ref.rmsChange, 1e-12 * ref.rmsChange);
  }
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, IterationSquaringMarginSetsTheWarpsExponentials)
{
  // v up to 1.6 mm on 0.8 mm voxels: log2(m / h) = 1, so margins 3, 1 and 0 take 4, 2 and
  // 1 squarings, and the iteration warps with those exponentials.
  const Scene                s      = MakeScene();
  // v0 + 3 * v0 raises the peak from 0.4 to 1.6 mm.
  const VectorField::Pointer v      = zemtest::ScaledSum(s.v0, s.v0, 3.0);
  const double               window = 2.0;
  VectorField::Pointer       byDefault;
  // 3 has to come first, because its output is what the other two margins are compared with.
  for (const unsigned int margin : { 3u, 1u, 0u })
  {
    SCOPED_TRACE(margin);
    auto filter = ConfiguredFilter(s.fixed, s.moving, 1);
    EXPECT_EQ(filter->GetIterationSquaringMargin(), 3u);
    filter->SetInput(v);
    filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
    // Without smoothing, v + u is the complete expected output.
    filter->m_RegularizationType = 1;
    filter->SetIterationSquaringMargin(margin);
    filter->Update();
    const ReferenceUpdate ref = ComputeReferenceUpdate(s, v, window, 0.15, true, margin);
    EXPECT_EQ(zemtest::MaxDistance(filter->GetOutput(), zemtest::ScaledSum(v, ref.u, 1.0)), 0.0);
    VectorField::Pointer out = filter->GetOutput();
    out->DisconnectPipeline();
    if (margin == 3)
    {
      byDefault = out;
      continue;
    }
    // Coarser exponentials give another update, but one close to the default's.
    const double difference = zemtest::MaxDistance(out, byDefault);
    EXPECT_GT(difference, 0.0);
    // The output is v plus the update, so its distance from v is the size of the default update. A
    // smaller margin may change the result by less than a tenth of that.
    EXPECT_LT(difference, 0.1 * zemtest::MaxDistance(byDefault, v));
  }
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, HalfResolutionExponentialsWhereTheUpdateSmoothingAllows)
{
  // The scene's spacing is (1.25, 1, 0.8): an update smoothing of 2.5 mm spans 2 voxels of
  // the coarsest axis, 2.4 mm less than that.
  struct Case
  {
    const char * name;
    bool         on;
    int          type;
    bool         smoothUpdate;
    double       sd;
    bool         voxelUnits;
    // True when the switch is on, the type is 0, update smoothing is on and its width is at least
    // 2 voxels on the coarsest axis. 2.4 mm is 2.4 / 1.25 = 1.92 voxels, just short of that.
    bool         applies;
  };
  const Case cases[] = {
    { "off", false, 0, true, 3.0, false, false },
    { "on, 2.5 mm", true, 0, true, 2.5, false, true },
    { "on, 2.4 mm", true, 0, true, 2.4, false, false },
    { "on, update smoothing off", true, 0, false, 3.0, false, false },
    { "on, regularisation type 1", true, 1, true, 3.0, false, false },
    { "on, 2 voxels", true, 0, true, 2.0, true, true },
    { "on, 1.9 voxels", true, 0, true, 1.9, true, false },
  };
  const Scene  s      = MakeScene();
  const double window = 2.0;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = ConfiguredFilter(s.fixed, s.moving, 1);
    EXPECT_FALSE(filter->GetHalfResolutionExponentials());
    filter->SetInput(s.v0);
    filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
    filter->m_RegularizationType = c.type;
    filter->SetHalfResolutionExponentials(c.on);
    filter->SetSmoothVelocityField(false);
    filter->SetSmoothUpdateField(c.smoothUpdate);
    if (c.voxelUnits)
    {
      filter->SetUpdateFieldStandardDeviationsVoxelUnit(c.sd);
    }
    else
    {
      filter->SetUpdateFieldStandardDeviationsWorldUnit(c.sd);
    }
    // Asked before Update, so the answer has to follow from the settings and inputs alone.
    EXPECT_EQ(filter->HalfResolutionExponentialsApply(), c.applies);
    filter->Update();
    // The output of these cases contains a smoothed update, which the raw reference cannot match;
    // the second loop covers that situation. The two cases that go on, update smoothing off and
    // type 1, both expect false, so they show that the switch then leaves the field as it was.
    if (c.type == 0 && c.smoothUpdate)
    {
      continue;
    }
    // Unsmoothed: the iteration is v + the update the optimizer forms from the exponentials.
    const ReferenceUpdate ref = ComputeReferenceUpdate(s, s.v0, window, 0.15, true, 3, c.applies);
    EXPECT_EQ(zemtest::MaxDistance(filter->GetOutput(), zemtest::ScaledSum(s.v0, ref.u, 1.0)), 0.0);
  }

  // With the update smoothed, the half-resolution iteration is the smoothed reference update
  // formed from the half-resolution exponentials, and differs from the full-resolution one.
  VectorField::Pointer outputs[2];
  for (const bool half : { false, true })
  {
    auto filter = ConfiguredFilter(s.fixed, s.moving, 1);
    filter->SetInput(s.v0);
    filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
    filter->m_RegularizationType = 0;
    filter->SetSmoothVelocityField(false);
    filter->SetSmoothUpdateField(true);
    // 3 mm is 3 / 1.25 = 2.4 voxels on the coarsest axis, so the half-resolution path applies once
    // the switch is on.
    filter->SetUpdateFieldStandardDeviationsWorldUnit(3.0);
    filter->SetHalfResolutionExponentials(half);
    filter->Update();
    const ReferenceUpdate ref = ComputeReferenceUpdate(s, s.v0, window, 0.15, true, 3, half);
    EXPECT_EQ(zemtest::MaxDistance(filter->GetOutput(), zemtest::ScaledSum(s.v0, Smoothed(ref.u, 3.0), 1.0)), 0.0);
    // false and true serve as indices 0 and 1. The output is detached because its filter goes away
    // at the end of the loop body.
    outputs[half] = filter->GetOutput();
    outputs[half]->DisconnectPipeline();
  }
  EXPECT_GT(zemtest::MaxDistance(outputs[0], outputs[1]), 0.0);
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, OneWorkUnitOrSeveralGiveTheSameField)
{
  const Scene         s = MakeScene();
  std::vector<double> metrics;
  zemtest::ExpectSameForAnyWorkUnits(
    [&](unsigned int units)
    {
      auto filter = ConfiguredFilter(s.fixed, s.moving, 3);
      filter->SetInput(s.v0);
      filter->SetNumberOfWorkUnits(units);
      filter->Update();
      VectorField::Pointer field = filter->GetOutput();
      field->DisconnectPipeline();
      // Each run appends its metric, so metrics[0] belongs to the first run. The metrics are
      // compared with a tolerance because dividing the voxels among work units changes the order
      // of the sum.
      metrics.push_back(filter->GetMetric());
      return field;
    });
  for (const double metric : metrics)
  {
    EXPECT_NEAR(metric, metrics[0], 1e-12 * metrics[0]);
  }
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, GeometryChecks)
{
  // The shared changes, and one more this filter accepts: the direction is not compared.
  std::vector<zemtest::MovingGridChange> changes = zemtest::MovingGridChanges();
  changes.push_back({ "other direction", [](zemtest::Grid & g) { g.rotated = true; }, nullptr, nullptr });
  const zemtest::Grid g     = zemtest::PhantomGrid(16);
  auto                fixed = zemtest::MakePhantom(g, 40.0);
  for (const zemtest::MovingGridChange & c : changes)
  {
    SCOPED_TRACE(c.name);
    auto moving = zemtest::MovingImageOf(c, g, [](const zemtest::Grid & h) { return zemtest::MakePhantom(h, 40.0); });
    auto filter = ConfiguredFilter(fixed, moving, 2);
    MetricRecorder recorder;
    recorder.Attach(filter);
    const std::string description = DescriptionOf([&] { filter->Update(); });
    // A change with an error text must be refused before the first iteration, which the empty
    // recorder shows. One without a text must be accepted and run both iterations.
    if (c.error)
    {
      ExpectFilterError(description, c.error);
      EXPECT_EQ(recorder.metrics.size(), 0u);
    }
    else
    {
      EXPECT_EQ(description, "");
      EXPECT_EQ(recorder.metrics.size(), 2u);
    }
  }
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, RefusedConfigurations)
{
  const zemtest::Grid g      = zemtest::PhantomGrid(16);
  auto                fixed  = zemtest::MakePhantom(g, 40.0);
  auto                moving = zemtest::MakeWarpedPhantom(g, 1.0, 0.0, 40.0);

  auto noMoving = ConfiguredFilter(fixed, nullptr, 2);
  // Update is called twice on this filter: a refused run must not leave it looking finished, so
  // the second call has to fail too.
  EXPECT_THROW(noMoving->Update(), itk::ExceptionObject);
  ExpectFilterError(DescriptionOf([&] { noMoving->Update(); }), "A fixed and a moving image are required");

  auto demons = ConfiguredFilter(fixed, moving, 2);
  // Setting a function of another type raises nothing here; the error is expected from Update.
  demons->SetDifferenceFunction(itk::DemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>::New());
  ExpectFilterError(DescriptionOf([&] { demons->Update(); }),
                    "Could not cast difference function to SymmetricDemonsRegistrationFunction");

  // More than two BCH terms would need a backward update that is never computed.
  auto bch     = ConfiguredFilter(fixed, moving, 2);
  auto initial = zemtest::MakeKnownDisplacement(g, 0.5);
  bch->SetInput(initial);
  bch->SetNumberOfBCHApproximationTerms(3);
  MetricRecorder recorder;
  recorder.Attach(bch);
  const std::string description = DescriptionOf([&] { bch->Update(); });
  ExpectFilterError(description, "Only two BCH approximation terms are supported, not 3");
  EXPECT_EQ(recorder.metrics.size(), 0u);
  // The output holds the initial field exactly, so no part of an update was applied before the
  // refusal.
  EXPECT_EQ(zemtest::MaxDistance(bch->GetOutput(), initial), 0.0);

  // Two terms or fewer run.
  bch->SetNumberOfBCHApproximationTerms(2);
  EXPECT_NO_THROW(bch->Update());
  EXPECT_EQ(recorder.metrics.size(), 2u);
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, ZeroBackgroundWithoutBoundaryCheckStaysFinite)
{
  // A textured cube in a zero background much wider than the window: without the boundary
  // treatment the smoothed moments vanish or dip below 0 away from the cube.
  zemtest::Grid               g = zemtest::PhantomGrid(32);
  const zemtest::PhantomFrame frame(g);
  // Points outside the cube get exactly 0, which is what lets the smoothed products vanish far
  // from it.
  auto                        inCube = [&frame](const ScalarImage::PointType & p)
  {
    double q[3];
    frame.Normalise(p, q);
    return std::abs(q[0]) < 0.3 && std::abs(q[1]) < 0.3 && std::abs(q[2]) < 0.3;
  };
  auto fixed = zemtest::MakeScalar(
    g, [&](const ScalarImage::PointType & p) { return inCube(p) ? zemtest::PhantomValue(frame, p, 40.0) : 0.0; });
  auto moving = zemtest::MakeScalar(g,
                                    [&](const ScalarImage::PointType & p)
                                    {
                                      // Evaluating cube and texture at p minus a fixed offset
                                      // moves both by that offset, so the moving image is a
                                      // translated version of the fixed one.
                                      const ScalarImage::PointType shifted = p - zemtest::Vec(0.6, -0.4, 0.3);
                                      return inCube(shifted) ? zemtest::PhantomValue(frame, shifted, 40.0) : 0.0;
                                    });

  // The first iteration's normaliser sqrt(G(F F)) sqrt(G(M M)) vanishes somewhere.
  const double window[3]  = { 1.5, 1.5, 1.5 };
  // Rebuilt by hand to prove that the scene has the property under test. Without voxels where this
  // product is exactly 0, the finiteness checks below would show little.
  auto         normaliser = itk::Operation(itk::Sqrt(itk::SmoothGivenField(itk::Operation(fixed, fixed, 2), window)),
                                   itk::Sqrt(itk::SmoothGivenField(itk::Operation(moving, moving, 2), window)),
                                   2);
  std::size_t  zeros      = 0;
  for (itk::ImageRegionConstIterator<ScalarImage> d(normaliser, normaliser->GetBufferedRegion()); !d.IsAtEnd(); ++d)
  {
    zeros += d.Get() == 0.0;
  }
  ASSERT_GT(zeros, 100u) << "the scene has no zero denominators";

  auto filter = ConfiguredFilter(fixed, moving, 5);
  filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
  filter->m_BoundaryCheck = false;
  filter->Update();

  // Non-finite vectors are counted and kept out of the maximum, so an infinity cannot pass for the
  // movement that the check on largest asks for.
  std::size_t                                notFinite = 0;
  double                                     largest   = 0.0;
  itk::ImageRegionConstIterator<VectorField> it(filter->GetOutput(), filter->GetOutput()->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto value  = it.Get();
    const bool finite = std::isfinite(value[0]) && std::isfinite(value[1]) && std::isfinite(value[2]);
    notFinite += !finite;
    if (finite)
    {
      largest = std::max(largest, value.GetNorm());
    }
  }
  EXPECT_EQ(notFinite, 0u);
  EXPECT_GT(largest, 0.05); // the cube still drives the registration
  // These values are gathered over many voxels, so a NaN from one of them could show here even
  // with a finite field.
  EXPECT_TRUE(std::isfinite(filter->GetMetric()));
  EXPECT_TRUE(std::isfinite(filter->GetRMSChange()));
}

TEST(SymmetricLCCzedEzadizRegistrationFilter, DefaultsAndPrintSelf)
{
  auto filter = FilterType::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "SymmetricLCCzedEzadizRegistrationFilter");
  EXPECT_EQ(filter->GetNumberOfBCHApproximationTerms(), 2u);
  // No backward update is stored, so its buffer is null although a backward function exists. That
  // function must be an optimizer of its own, not the forward one under a second name.
  EXPECT_EQ(filter->GetBackwardUpdateBuffer(), nullptr);
  ASSERT_NE(filter->GetBackwardDifferenceFunction(), nullptr);
  EXPECT_NE(dynamic_cast<OptimizerType *>(filter->GetBackwardDifferenceFunction()), nullptr);
  EXPECT_NE(filter->GetBackwardDifferenceFunction(), filter->GetDifferenceFunction().GetPointer());
  EXPECT_NE(filter->GetForwardRegistrationFunctionType(), nullptr);
  // The optimizer's metric before any iteration.
  EXPECT_EQ(filter->GetMetric(), std::numeric_limits<double>::max());

  std::ostringstream os;
  filter->Print(os);
  const std::string text = os.str();
  // Besides the printed labels, these strings pin the default window of 10 on each axis.
  for (const char * label : { "Similarity Criteria standard deviations: [10, 10, 10]",
                              "Multiplier: MultiplyByConstantImageFilter",
                              "Adder: AddImageFilter",
                              "NumberOfBCHApproximationTerms: 2" })
  {
    EXPECT_NE(text.find(label), std::string::npos) << label;
  }
}
