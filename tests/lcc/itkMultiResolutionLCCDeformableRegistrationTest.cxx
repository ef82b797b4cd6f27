/*
 * Runs the coarse-to-fine driver on a small synthetic image pair and checks what it hands to its
 * per-level filter, what it makes of the last field, and how it stops, refuses input and frees
 * buffers. Tests take a configured driver from MakeDriver, which connects one pair shared by the
 * whole program, and then change single settings. A finished driver shows just its end state, so
 * several tests attach observers to the inner filter and copy settings or fields out while a level
 * starts or ends. Those observers must be attached before Update, and what they capture must
 * outlive it.
 */
#include "lcc/itkMultiResolutionLCCDeformableRegistration.h"

#include "zemDriverChecks.h"
#include "zemPhantom.h"
#include "zemTestImages.h"

#include "itkImageDuplicator.h"
#include "itkImageRegionConstIterator.h"
#include "itkResampleImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using DriverType = itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
using FilterType = DriverType::RegistrationType;

// Three different spacings make a mix-up of axes, or of voxels and millimetres, show up as a wrong
// number.
zemtest::Grid
PairGrid()
{
  zemtest::Grid g = zemtest::PhantomGrid(48);
  g.spacing       = { { 1.0, 1.25, 1.5 } };
  return g;
}

struct Pair
{
  ScalarImage::Pointer fixed;
  ScalarImage::Pointer moving;
};

// The images are built on the first call and later calls return the same objects. A change made
// through these pointers would reach later tests, so a test that alters an image works on a copy.
const Pair &
PhantomPair()
{
  static const Pair pair = []
  {
    const zemtest::Grid g = PairGrid();
    return Pair{ zemtest::MakePhantom(g), zemtest::MakeWarpedPhantom(g, 2.0, 0.1) };
  }();
  return pair;
}

// The length of the vector decides the number of levels, and its entries are the iteration counts
// from coarsest to finest: { 2, 1, 1 } means three levels, an empty vector none. The count is set
// before the counts' pointer, which carries no length of its own.
DriverType::Pointer
MakeDriver(const std::vector<unsigned int> & iterations)
{
  auto driver = DriverType::New();
  driver->SetFixedImage(PhantomPair().fixed);
  driver->SetMovingImage(PhantomPair().moving);
  driver->SetNumberOfLevels(static_cast<unsigned int>(iterations.size()));
  driver->SetNumberOfIterations(iterations.data());
  driver->SetSimilarityCriteriaStandardDeviationsWorldUnit(3.0);
  driver->SetSigmaI(0.15);
  driver->m_RegularizationType = 0;
  driver->SetStandardDeviationsWorldUnit(1.5);
  driver->SmoothVelocityFieldOn();
  return driver;
}

// Deep copy of the voxels. A field taken from the filter inside an observer needs this, because a
// later level may reuse the buffer.
VectorField::Pointer
Copy(const VectorField * field)
{
  auto duplicator = itk::ImageDuplicator<VectorField>::New();
  duplicator->SetInputImage(field);
  duplicator->Update();
  return duplicator->GetOutput();
}

// The field's buffer is compared with the grid's largest region, not with the grid's own buffer. A
// field computed in part therefore fails, while an image whose voxels were released can still
// serve as the reference grid.
void
ExpectSameGrid(const VectorField * field, const itk::ImageBase<3> * grid)
{
  EXPECT_EQ(field->GetLargestPossibleRegion(), grid->GetLargestPossibleRegion());
  EXPECT_EQ(field->GetBufferedRegion(), grid->GetLargestPossibleRegion());
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_DOUBLE_EQ(field->GetSpacing()[d], grid->GetSpacing()[d]);
    EXPECT_DOUBLE_EQ(field->GetOrigin()[d], grid->GetOrigin()[d]);
  }
  EXPECT_EQ(field->GetDirection(), grid->GetDirection());
}

/** Largest |a - factor * b| over the buffer; both on one grid. */
double
MaxDifference(const VectorField * a, const VectorField * b, double factor)
{
  // The iterators advance in step and the loop tests only the first, so b must buffer at least as
  // many voxels as a, in the same layout. The result is the largest single component, not a vector
  // length. Factor 0 turns it into the largest component of a, and factor 2 tests a = 2b.
  itk::ImageRegionConstIterator<VectorField> ia(a, a->GetBufferedRegion());
  itk::ImageRegionConstIterator<VectorField> ib(b, b->GetBufferedRegion());
  double                                     worst = 0.0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      worst = std::max(worst, std::abs(ia.Get()[d] - factor * ib.Get()[d]));
    }
  }
  return worst;
}

/** What the filter was given at the start of one level. */
struct LevelSettings
{
  double       spacing[3];
  bool         worldUnits;
  double       similarity[3]; // in the units the filter stores them
  double       smoothing[3];
  double       updateSmoothing[3];
  bool         useMask;
  // Zero when the filter has no mask.
  double       maskShrink[3]; // mask spacing over full-resolution mask spacing
  unsigned int iterations;
  double       sigmaI;
  double       maximumStep;
  bool         centredMoments;
  unsigned int squaringMargin;
  bool         halfResolutionExponentials;
};

// The settings are read in the filter's start event because one filter serves all levels, so after
// Update only the last level's values would be left. Each run appends one entry, in level order.
// The observer keeps raw pointers and a reference, so mask and levels must stay alive while the
// driver can run. The mask argument is dereferenced only if the filter holds a mask.
void
RecordLevels(FilterType * filter, const ScalarImage * mask, std::vector<LevelSettings> & levels)
{
  filter->AddObserver(itk::StartEvent(),
                      [filter, mask, &levels](const itk::EventObject &)
                      {
                        LevelSettings  s{};
                        const double * window = filter->GetSimilarityCriteriaStandardDeviations();
                        s.worldUnits          = filter->GetUseWorldUnits();
                        for (unsigned int d = 0; d < 3; ++d)
                        {
                          s.spacing[d] = filter->GetFixedImage()->GetSpacing()[d];
                          // The getter gives the window in voxels of the level's fixed image.
                          s.similarity[d]      = s.worldUnits ? window[d] * s.spacing[d] : window[d];
                          s.smoothing[d]       = filter->GetStandardDeviations()[d];
                          s.updateSmoothing[d] = filter->GetUpdateFieldStandardDeviations()[d];
                          s.maskShrink[d] =
                            filter->m_MaskImage ? filter->m_MaskImage->GetSpacing()[d] / mask->GetSpacing()[d] : 0.0;
                        }
                        s.useMask     = filter->m_UseMask;
                        s.iterations  = filter->GetNumberOfIterations();
                        s.sigmaI      = filter->GetSigmaI();
                        s.maximumStep = filter->GetMaximumUpdateStepLength();
                        s.centredMoments = filter->GetCentredMoments();
                        s.squaringMargin = filter->GetIterationSquaringMargin();
                        s.halfResolutionExponentials = filter->GetHalfResolutionExponentials();
                        levels.push_back(s);
                      });
}

// The test is on the squared radius, so 0.8 means a ball of radius 0.894 or so in normalised
// coordinates.
ScalarImage::Pointer
BallMask(const zemtest::Grid & g)
{
  const zemtest::PhantomFrame frame(g);
  return zemtest::MakeScalar(g,
                             [&frame](const ScalarImage::PointType & p)
                             {
                               double q[3];
                               frame.Normalise(p, q);
                               return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] < 0.8 ? 1.0 : 0.0;
                             });
}
} // namespace

// Settings made once on the driver arrive differently at each level. The similarity window grows
// with the voxels: 3 mm becomes 12, 6 and 3 mm, a constant 3 voxels on the first axis. The
// smoothing widths stay at 1.5 and 0.75. In the voxel case the window is 2 voxels at each level.
TEST(MultiResolutionLCCDeformableRegistration, LevelSettingsReachTheFilter)
{
  struct Case
  {
    const char * name;
    bool         voxelWindow; // similarity window set in voxels last: every triple in voxels
  };
  const Case cases[] = { { "world units", false }, { "voxel units", true } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned int> iterations{ 2, 1, 1 };
    auto                            driver = MakeDriver(iterations);
    driver->SetUpdateFieldStandardDeviationsWorldUnit(0.75);
    driver->SmoothUpdateFieldOn();
    if (c.voxelWindow)
    {
      // Has to follow the world-unit setters: the unit is one flag for the three triples, and the
      // last setter decides it. The earlier 1.5 and 0.75 are not converted, just read as voxels
      // from now on.
      driver->SetSimilarityCriteriaStandardDeviationsVoxelUnit(2.0);
    }
    const ScalarImage::Pointer mask = BallMask(PairGrid());
    driver->m_UseMask               = true;
    driver->SetMaskImage(mask);

    std::vector<LevelSettings> levels;
    RecordLevels(driver->GetRegistrationFilter(), mask, levels);
    unsigned int levelEvents = 0;
    // The counter is raised before the comparison, so the driver must report 1 at its first event,
    // not a zero-based index.
    driver->AddObserver(itk::IterationEvent(),
                        [&](const itk::EventObject &) { EXPECT_EQ(driver->GetCurrentLevel(), ++levelEvents); });
    driver->Update();

    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levelEvents, 3u);
    const double ratios[3] = { 4.0, 2.0, 1.0 }; // 48 voxels over 12, 24 and 48
    for (unsigned int l = 0; l < 3; ++l)
    {
      SCOPED_TRACE(l);
      const LevelSettings & s = levels[l];
      EXPECT_EQ(s.iterations, iterations[l]);
      EXPECT_EQ(s.worldUnits, !c.voxelWindow);
      EXPECT_TRUE(s.useMask);
      EXPECT_FALSE(s.centredMoments);
      EXPECT_EQ(s.squaringMargin, 3u);
      EXPECT_FALSE(s.halfResolutionExponentials);
      for (unsigned int d = 0; d < 3; ++d)
      {
        // On the second axis the coarsest level has 1.25 * 4 = 5 mm voxels, and the mask must have
        // been shrunk by the same factor.
        EXPECT_DOUBLE_EQ(s.spacing[d], PairGrid().spacing[d] * ratios[l]);
        EXPECT_DOUBLE_EQ(s.maskShrink[d], ratios[l]);
        EXPECT_DOUBLE_EQ(s.similarity[d], c.voxelWindow ? 2.0 : 3.0 * ratios[l]);
        EXPECT_DOUBLE_EQ(s.smoothing[d], 1.5);
        EXPECT_DOUBLE_EQ(s.updateSmoothing[d], 0.75);
      }
    }
  }
}

TEST(MultiResolutionLCCDeformableRegistration, PerLevelLeversReachTheFilter)
{
  const std::vector<unsigned int> iterations{ 1, 1, 1 };
  auto                            driver = MakeDriver(iterations);
  driver->SetUpdateFieldStandardDeviationsWorldUnit(0.75);
  driver->SmoothUpdateFieldOn();
  driver->ScaleSigmaIToLevelSpacingOn();
  driver->SmoothingFollowsLevelOn();
  driver->SetMaximumUpdateStepLength(1.5);
  driver->CentredMomentsOn();
  driver->SetIterationSquaringMargin(1);
  driver->HalfResolutionExponentialsOn();
  std::vector<LevelSettings> levels;
  RecordLevels(driver->GetRegistrationFilter(), PhantomPair().fixed, levels);
  driver->Update();

  ASSERT_EQ(levels.size(), 3u);
  const double ratios[3] = { 4.0, 2.0, 1.0 };
  for (unsigned int l = 0; l < 3; ++l)
  {
    SCOPED_TRACE(l);
    const LevelSettings & s = levels[l];
    // sigma_i over the mean of the squared spacings of the level's grid.
    double squared = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      squared += s.spacing[d] * s.spacing[d] / 3.0;
    }
    // At full resolution the mean squared spacing is (1 + 1.5625 + 2.25) / 3 = 1.604, which gives
    // about 0.0935. At the coarsest level it is 16 times larger, which gives about 0.00584.
    EXPECT_DOUBLE_EQ(s.sigmaI, 0.15 / squared);
    EXPECT_EQ(s.maximumStep, 1.5);
    EXPECT_TRUE(s.centredMoments);
    EXPECT_EQ(s.squaringMargin, 1u);
    EXPECT_TRUE(s.halfResolutionExponentials);
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_DOUBLE_EQ(s.similarity[d], 3.0 * ratios[l]);
      EXPECT_DOUBLE_EQ(s.smoothing[d], 1.5 * ratios[l]);
      EXPECT_DOUBLE_EQ(s.updateSmoothing[d], 0.75 * ratios[l]);
    }
  }
}

TEST(MultiResolutionLCCDeformableRegistration, StepLimitBoundsEachUpdateVector)
{
  // One iteration at full resolution without any smoothing: the half-way field is the
  // first update, and the output is twice it.
  const auto largestOutput = [](double limit)
  {
    auto driver                  = MakeDriver({ 1 });
    // Type 1 turns smoothing off although MakeDriver switched it on for the velocity field.
    driver->m_RegularizationType = 1;
    driver->SetSigmaI(0.001);
    // A limit of 0 means no limit; other values are multiples of the mean voxel spacing.
    driver->SetMaximumUpdateStepLength(limit);
    driver->Update();
    double largest = 0.0;
    for (itk::ImageRegionConstIterator<VectorField> it(driver->GetOutput(), driver->GetOutput()->GetBufferedRegion());
         !it.IsAtEnd();
         ++it)
    {
      largest = std::max(largest, it.Get().GetNorm());
    }
    return largest;
  };
  // The mean is 1.25 mm, so a limit of 0.05 allows 0.0625 mm per update vector and 0.125 mm in the
  // doubled output.
  const double meanSpacing = (1.0 + 1.25 + 1.5) / 3.0;
  const double free        = largestOutput(0.0);
  const double limited     = largestOutput(0.05);
  // The unlimited first step is longer than the limit, so the limit has work to do.
  EXPECT_GT(free, 2.0 * 0.05 * meanSpacing * 1.5);
  EXPECT_LE(limited, 2.0 * 0.05 * meanSpacing * (1.0 + 1e-12));
  // Vectors at the limit: it shortens them to it rather than to zero.
  EXPECT_GT(limited, 0.99 * 2.0 * 0.05 * meanSpacing);
}

// The two cases separate doubling from resampling: the first ends on the fixed grid and has
// nothing to resample, the second ends on 24 voxels per axis and must still deliver 48.
TEST(MultiResolutionLCCDeformableRegistration, OutputIsTheDoubledLastFieldOnTheFixedGrid)
{
  struct Case
  {
    const char * name;
    unsigned int lastShrink; // shrink factor of the last level of both pyramids
  };
  const Case cases[] = { { "last level at full resolution", 1 }, { "last level downsampled", 2 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto driver = MakeDriver({ 2, 2 });
    if (c.lastShrink > 1)
    {
      // Rows are levels and columns are axes. With lastShrink 2 the factors are 4 and then 2, so
      // neither level reaches full resolution. Both pyramids get the same schedule so that the two
      // images of a level share a grid.
      DriverType::FixedImagePyramidType::ScheduleType schedule(2, 3);
      for (unsigned int d = 0; d < 3; ++d)
      {
        schedule[0][d] = 2 * c.lastShrink;
        schedule[1][d] = c.lastShrink;
      }
      driver->GetFixedImagePyramid()->SetSchedule(schedule);
      driver->GetMovingImagePyramid()->SetSchedule(schedule);
    }
    FilterType *         filter = driver->GetRegistrationFilter();
    VectorField::Pointer last;
    // Overwritten at the end of each level, so the last level's field remains. It is copied during
    // the event, before the driver turns it into the output.
    filter->AddObserver(itk::EndEvent(), [&](const itk::EventObject &) { last = Copy(filter->GetOutput()); });
    driver->Update();

    ASSERT_TRUE(last);
    const VectorField * output = driver->GetOutput();
    ExpectSameGrid(output, PhantomPair().fixed);
    VectorField::Pointer expected = last;
    if (c.lastShrink > 1)
    {
      // The resampler's default identity transform and linear interpolation give the field's value
      // at each fixed voxel. Resampling before doubling or after it differs by rounding at most,
      // hence the small tolerance.
      auto resampler = itk::ResampleImageFilter<VectorField, VectorField, double, double>::New();
      resampler->SetInput(last);
      resampler->SetOutputParametersFromImage(PhantomPair().fixed);
      resampler->Update();
      expected = resampler->GetOutput();
    }
    else
    {
      ExpectSameGrid(last, PhantomPair().fixed);
    }
    // Two zero fields would pass the next check as well, so the field must be shown to be non-zero
    // first.
    EXPECT_GT(MaxDifference(expected, expected, 0.0), 0.0) << "the registration moved nothing";
    EXPECT_LE(MaxDifference(output, expected, 2.0), 1e-12);
  }
}

TEST(MultiResolutionLCCDeformableRegistration, BuffersGoWhenTheirWorkIsDone)
{
  // An input image marked for release gives up its voxels once its pyramid is built, before
  // the first level, and the result is the same bits; each level after the first runs in
  // the buffer of the field the driver expanded for it.
  struct Case
  {
    const char * name;
    bool         releaseFixed;
    bool         releaseMoving;
  };
  const Case cases[] = { { "both images kept", false, false },
                         { "fixed image marked for release", true, false },
                         { "moving image marked for release", false, true },
                         { "both marked for release", true, true } };
  VectorField::Pointer reference;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // Private copies are needed because the release flag makes the run discard the voxels, which
    // would empty the shared pair for other tests.
    const auto copyOf = [](const ScalarImage * image)
    {
      auto duplicator = itk::ImageDuplicator<ScalarImage>::New();
      duplicator->SetInputImage(image);
      duplicator->Update();
      return ScalarImage::Pointer(duplicator->GetOutput());
    };
    ScalarImage::Pointer fixed  = copyOf(PhantomPair().fixed);
    ScalarImage::Pointer moving = copyOf(PhantomPair().moving);
    fixed->SetReleaseDataFlag(c.releaseFixed);
    moving->SetReleaseDataFlag(c.releaseMoving);

    auto driver = MakeDriver({ 2, 2, 2 });
    driver->SetFixedImage(fixed);
    driver->SetMovingImage(moving);
    FilterType *                   filter = driver->GetRegistrationFilter();
    std::vector<bool>              fixedHeldAtStart;
    std::vector<bool>              movingHeldAtStart;
    std::vector<bool>              inInputBuffer;
    // Address of the field a level was given, noted at its start for comparison with the output's
    // buffer at its end. It is null for the first level and so cannot match, which records false.
    const VectorField::PixelType * levelInput = nullptr;
    filter->AddObserver(itk::StartEvent(),
                        [&](const itk::EventObject &)
                        {
                          fixedHeldAtStart.push_back(fixed->GetBufferPointer() != nullptr);
                          movingHeldAtStart.push_back(moving->GetBufferPointer() != nullptr);
                          levelInput = filter->GetInput() ? filter->GetInput()->GetBufferPointer() : nullptr;
                        });
    filter->AddObserver(itk::EndEvent(),
                        [&](const itk::EventObject &)
                        { inInputBuffer.push_back(filter->GetOutput()->GetBufferPointer() == levelInput); });
    driver->Update();

    EXPECT_EQ(fixedHeldAtStart, std::vector<bool>(3, !c.releaseFixed));
    EXPECT_EQ(movingHeldAtStart, std::vector<bool>(3, !c.releaseMoving));
    // The first level starts from no field.
    EXPECT_EQ(inInputBuffer, (std::vector<bool>{ false, true, true }));
    // The grids stay for those who resample onto them afterwards.
    EXPECT_EQ(fixed->GetLargestPossibleRegion(), PhantomPair().fixed->GetLargestPossibleRegion());
    EXPECT_EQ(moving->GetLargestPossibleRegion(), PhantomPair().moving->GetLargestPossibleRegion());
    if (!reference)
    {
      reference = Copy(driver->GetOutput());
    }
    else
    {
      EXPECT_EQ(MaxDifference(driver->GetOutput(), reference, 1.0), 0.0);
    }
  }
}

// With no level to run, the driver has to bring the initial field onto the fixed grid and double
// it without starting the filter. The expected value comes from the formula at each voxel's
// physical point, independent of an interpolator.
TEST(MultiResolutionLCCDeformableRegistration, ZeroLevelsGiveTheDoubledResampledInitialField)
{
  // An initial field on a coarser grid spanning the fixed image's extent, and one on a
  // finer grid extending beyond it.
  const zemtest::Grid fixedGrid = PairGrid();
  zemtest::Grid       coarse    = fixedGrid;
  zemtest::Grid       fine      = fixedGrid;
  for (unsigned int d = 0; d < 3; ++d)
  {
    coarse.size[d]    = 24;
    // 24 voxels have 23 gaps and the fixed grid has 47, so both grids end on the same points: on
    // the first axis, 23 gaps of about 2.043 mm cover 47 mm.
    coarse.spacing[d] = fixedGrid.spacing[d] * 47.0 / 23.0;
    fine.size[d]      = 64;
    fine.spacing[d]   = fixedGrid.spacing[d] * 0.75;
    fine.origin[d]    = fixedGrid.origin[d] - 0.5;
  }
  // Linear interpolation reproduces a linear field up to rounding, so the coarse grid adds no
  // error of its own.
  const auto linear = [](const VectorField::PointType & p)
  { return zemtest::Vec(0.05 * p[0] - 0.5, 0.5, -0.02 * p[2] + 0.01 * p[1]); };
  // Normalised smoothing leaves a constant unchanged, so the expected value is still known exactly
  // after the driver has smoothed the field.
  const auto constant = [](const VectorField::PointType &) { return zemtest::Vec(0.5, -0.25, 1.0); };

  struct Case
  {
    const char *                                                          name;
    bool                                                                  arbitrary; // input 0, smoothed first
    zemtest::Grid                                                         grid;
    std::function<VectorField::PixelType(const VectorField::PointType &)> field;
    double                                                                tolerance;
  };
  const Case cases[] = {
    { "initial field, resampled only", false, coarse, linear, 1e-12 },
    { "arbitrary initial field, coarse grid", true, coarse, constant, 1e-12 },
    { "arbitrary initial field, finer and larger grid", true, fine, constant, 1e-12 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto driver = MakeDriver({});
    auto field  = zemtest::MakeField(c.grid, c.field);
    if (c.arbitrary)
    {
      driver->SetArbitraryInitialVelocityField(field);
    }
    else
    {
      driver->SetInitialVelocityField(field);
    }
    unsigned int filterRuns = 0;
    driver->GetRegistrationFilter()->AddObserver(itk::StartEvent(),
                                                 [&filterRuns](const itk::EventObject &) { ++filterRuns; });
    driver->Update();

    EXPECT_EQ(filterRuns, 0u);
    const VectorField * output = driver->GetOutput();
    ExpectSameGrid(output, PhantomPair().fixed);
    double                                              worst = 0.0;
    itk::ImageRegionConstIteratorWithIndex<VectorField> it(output, output->GetBufferedRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      VectorField::PointType p;
      output->TransformIndexToPhysicalPoint(it.GetIndex(), p);
      // For example, at x = 20 the linear field's first component is 0.05 * 20 - 0.5 = 0.5, and
      // the output must hold 1.0.
      const VectorField::PixelType expected = c.field(p) * 2.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        worst = std::max(worst, std::abs(it.Get()[d] - expected[d]));
      }
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// The driver's output is already doubled, so its plain exponential is the whole transformation and
// the exponentiator gets no further factor of 2.
TEST(MultiResolutionLCCDeformableRegistration, RecoversMostOfAKnownDisplacement)
{
  auto driver = MakeDriver({ 10, 10, 5 });
  driver->Update();
  auto exponentiator = driver->GetExponentiator();
  exponentiator->SetInput(driver->GetOutput());
  exponentiator->Update();

  EXPECT_LT(zemtest::RemainingOfKnownDisplacement(exponentiator->GetOutput(), PairGrid()), 0.9);
}

TEST(MultiResolutionLCCDeformableRegistration, MaskOffTheLevelGridIsHarmless)
{
  // A mask on its own, smaller and shifted grid: part of every level lies outside it.
  zemtest::Grid maskGrid = PairGrid();
  for (unsigned int d = 0; d < 3; ++d)
  {
    // On the first axis the mask's 20 gaps cover 13.3 to 33.3 mm of the image's 47 mm. The shift
    // is not a multiple of 1, 1.25 or 1.5, so mask voxels also fall between image voxels.
    maskGrid.size[d] = 21;
    maskGrid.origin[d] += 13.3;
  }
  auto driver       = MakeDriver({ 2, 2, 1 });
  driver->m_UseMask = true;
  driver->SetMaskImage(zemtest::MakeScalar(maskGrid, [](const ScalarImage::PointType &) { return 1.0; }));
  ASSERT_NO_THROW(driver->Update());

  const VectorField *                        output = driver->GetOutput();
  itk::ImageRegionConstIterator<VectorField> it(output, output->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // A NaN or infinity in one component carries over to the norm, so one test per voxel covers
    // the whole vector.
    ASSERT_TRUE(std::isfinite(it.Get().GetNorm()));
  }
}

TEST(MultiResolutionLCCDeformableRegistration, RefusesIncompleteConfigurations)
{
  const auto field =
    zemtest::MakeField(PairGrid(), [](const VectorField::PointType &) { return zemtest::Vec(0, 0, 0); });
  // A lambda is passed instead of one driver, so a new, complete one-level driver can be built
  // whenever one is needed.
  zemtest::ExpectConfigurationErrors<DriverType>([] { return MakeDriver({ 1 }); }, field, true);
}

TEST(MultiResolutionLCCDeformableRegistration, LevelCountKeepsOrZeroesTheIterations)
{
  zemtest::ExpectNumberOfLevelsResizesTheCounts<DriverType>();
}

// The stop is requested during the second of the coarsest level's three iterations. A count of 2
// shows that the third was skipped and that the two finer levels added none; a full run would have
// made 9.
TEST(MultiResolutionLCCDeformableRegistration, StopEndsTheRunningLevelAndTheRun)
{
  auto         driver     = MakeDriver({ 3, 3, 3 });
  FilterType * filter     = driver->GetRegistrationFilter();
  unsigned int iterations = 0;
  filter->AddObserver(itk::IterationEvent(),
                      [&](const itk::EventObject &)
                      {
                        if (++iterations == 2)
                        {
                          driver->StopRegistration();
                        }
                      });
  driver->Update();

  EXPECT_EQ(iterations, 2u);
  // The interrupted level still counts as one.
  EXPECT_EQ(driver->GetCurrentLevel(), 1u);
  // Formed from the coarsest level's field, resampled onto the fixed grid.
  ExpectSameGrid(driver->GetOutput(), PhantomPair().fixed);
}
