/*
 * Compares the separable Gaussian pyramid with ITK's own multi-resolution pyramid, level by level
 * and bit by bit. For each row of cases, Image makes one input, Levels runs it through both filter
 * types with the same settings, and SameImage compares grids first and then voxels. Both runs
 * share the row's work unit setting. Any change to the order of floating-point operations in the
 * separable filter can therefore fail here, even if the result is just as accurate.
 */
#include "field/itkSeparableGaussianPyramidImageFilter.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
using LibraryPyramid   = itk::MultiResolutionPyramidImageFilter<ScalarImage, ScalarImage>;
using SeparablePyramid = itk::SeparableGaussianPyramidImageFilter<ScalarImage, ScalarImage>;

// The rows below fill these members by position, so a new member belongs at the end with an
// initializer, as rotated has; otherwise the existing rows shift their meaning or lose a value.
struct Case
{
  std::array<unsigned int, 3>            size;
  std::array<double, 3>                  spacing;
  std::vector<std::array<unsigned, 3>>   schedule; // empty: the default of three levels
  double                                 maximumError;
  bool                                   shrink;
  unsigned int                           threads;
  bool                                   rotated{ false };
};

// Odd and thin sizes (kernels wider than the image), anisotropic spacings, schedules with
// unequal and large factors (kernels cut at their maximum width), both shrinkers.
const Case cases[] = {
  { { { 16, 16, 16 } }, { { 1.0, 1.0, 1.0 } }, {}, 0.1, false, 1 },
  { { { 23, 19, 17 } }, { { 1.0, 1.5, 0.75 } }, {}, 0.1, false, 2 },
  { { { 47, 18, 16 } }, { { 0.9, 1.0, 1.0 } }, {}, 0.1, false, 2 },
  { { { 43, 20, 3 } }, { { 2.0, 1.0, 1.25 } }, { { { 4, 2, 1 } }, { { 2, 1, 1 } }, { { 1, 1, 1 } } }, 0.1, false, 3 },
  { { { 48, 21, 17 } }, { { 1.0, 1.0, 2.0 } }, { { { 16, 8, 4 } }, { { 3, 3, 3 } }, { { 1, 2, 1 } } }, 0.01, false, 4 },
  { { { 25, 31, 18 } }, { { 0.8, 0.8, 1.1 } }, {}, 0.05, true, 2 },
  { { { 5, 24, 19 } }, { { 1.0, 2.0, 1.0 } }, { { { 8, 2, 2 } }, { { 1, 1, 1 } } }, 0.1, false, 3 },
  { { { 41, 22, 19 } }, { { 1.0, 0.7, 1.3 } }, {}, 0.1, false, 3, true },
  { { { 40, 37, 29 } }, { { 1.0, 1.0, 1.0 } }, { { { 8, 8, 8 } }, { { 1, 1, 1 } } }, 0.1, true, 5 },
};

ScalarImage::Pointer
Image(const Case & c)
{
  zemtest::Grid g;
  g.size    = c.size;
  g.spacing = c.spacing;
  g.origin  = { { -4.0, 2.5, 1.0 } };
  g.rotated = c.rotated;
  // Signs, negative zeros and fine detail.
  return zemtest::MakeScalar(g,
                             [](const ScalarImage::PointType & p)
                             {
                               const double v = std::sin(1.7 * p[0] + 0.3 * p[1] * p[2]) * 100.0 - p[2];
                               // Voxels past 10 on the second axis hold negative zero, so the sums
                               // there show whether the two filters treat the sign of zero alike.
                               return p[1] > 10.0 ? -0.0 : v;
                             });
}

// Runs a pyramid of either type and returns its levels from coarsest to finest, detached from the
// filter. Being a template, it gives both types the same calls in the same order.
template<typename TPyramid>
std::vector<ScalarImage::Pointer>
Levels(const Case & c, const ScalarImage * image)
{
  auto pyramid = TPyramid::New();
  pyramid->SetInput(image);
  if (c.schedule.empty())
  {
    pyramid->SetNumberOfLevels(3);
  }
  else
  {
    // The number of levels goes first, because SetSchedule expects a table with one row for each
    // level and one column for each axis.
    pyramid->SetNumberOfLevels(static_cast<unsigned int>(c.schedule.size()));
    LibraryPyramid::ScheduleType schedule(static_cast<unsigned int>(c.schedule.size()), 3);
    for (unsigned int level = 0; level < c.schedule.size(); ++level)
    {
      for (unsigned int d = 0; d < 3; ++d)
      {
        // A factor is the shrink along one axis: the row 16, 8, 4 on a 48 x 21 x 17 image leaves 3
        // x 2 x 4 voxels.
        schedule[level][d] = c.schedule[level][d];
      }
    }
    pyramid->SetSchedule(schedule);
  }
  pyramid->SetMaximumError(c.maximumError);
  pyramid->SetUseShrinkImageFilter(c.shrink);
  pyramid->UpdateLargestPossibleRegion();
  std::vector<ScalarImage::Pointer> levels;
  for (unsigned int level = 0; level < pyramid->GetNumberOfLevels(); ++level)
  {
    ScalarImage::Pointer out = pyramid->GetOutput(level);
    // Cut from the pipeline, the level stays valid and unchanged after the pyramid goes out of
    // scope.
    out->DisconnectPipeline();
    levels.push_back(out);
  }
  return levels;
}

::testing::AssertionResult
SameImage(const ScalarImage * a, const ScalarImage * b)
{
  if (a->GetLargestPossibleRegion() != b->GetLargestPossibleRegion() || a->GetOrigin() != b->GetOrigin() ||
      a->GetSpacing() != b->GetSpacing() || a->GetDirection() != b->GetDirection())
  {
    return ::testing::AssertionFailure() << "different grids";
  }
  const std::size_t count = a->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i)
  {
    // Comparing bytes tells -0.0 from 0.0, which == would not. The size used requires the pixel
    // type to be double.
    if (std::memcmp(a->GetBufferPointer() + i, b->GetBufferPointer() + i, sizeof(double)) != 0)
    {
      return ::testing::AssertionFailure()
             << "voxel " << i << ": " << a->GetBufferPointer()[i] << " against " << b->GetBufferPointer()[i];
    }
  }
  return ::testing::AssertionSuccess();
}
} // namespace

TEST(SeparableGaussianPyramidImageFilter, SameBitsAsTheLibraryPyramid)
{
  for (std::size_t i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(i);
    const Case &               c     = cases[i];
    const ScalarImage::Pointer image = Image(c);
    // This scope object has to live until both pyramids have run, so it is declared before them.
    zemtest::WorkUnitScope     threads(c.threads);
    const auto                 library   = Levels<LibraryPyramid>(c, image);
    const auto                 separable = Levels<SeparablePyramid>(c, image);
    ASSERT_EQ(library.size(), separable.size());
    for (std::size_t level = 0; level < library.size(); ++level)
    {
      SCOPED_TRACE(level);
      EXPECT_TRUE(SameImage(separable[level], library[level]));
    }
    // The smoothing did change the finest level.
    EXPECT_GT(zemtest::CountMismatches<ScalarImage>(library.back(), image), 0u);
  }
}
