/*
 * Compares the in-place Gaussian smoother with the library's smoothing pipeline on random fields.
 * The parametrised tests take each entry of kCases, run both sides with the same variances and
 * kernel limits, and compare field values within a tolerance and kernel coefficients exactly. As
 * the smoother overwrites its argument, fields that are needed again are copied beforehand. Two
 * tests without parameters check that the tested numbers of work units give the same bits and that
 * wrong arguments raise errors with a known text.
 */
#include "field/itkGaussianFieldSmoother.h"
#include "zemLibrarySmoothing.h"
#include "zemSimdTargets.h"
#include "zemTestImages.h"

#include "itkAddImageFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace
{
// Filled by position in kCases. Variances are given per axis; a smaller maximumError asks for a
// longer kernel, and maximumKernelWidth is the limit at which that kernel is cut off.
struct SmoothingCase
{
  const char *                name;
  std::array<unsigned int, 3> size;
  std::array<double, 3>       spacing;
  std::array<double, 3>       variances;
  unsigned int                workUnits;
  double                      maximumError;
  unsigned int                maximumKernelWidth;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// SmoothingCase. Without it a failing case would be printed as raw bytes.
void
PrintTo(const SmoothingCase & c, std::ostream * os)
{
  *os << c.name;
}

// Sizes odd and even, axes shorter than their kernel (variance 60 gives a kernel wider
// than 16 voxels, and one truncated at the maximum width), a zero variance (the kernel
// 0, 1, 0), and one or several work units.
const SmoothingCase kCases[] = {
  { "cube", { { 16, 16, 16 } }, { { 1.0, 1.0, 1.0 } }, { { 1.0, 1.0, 1.0 } }, 1, 0.1, 30 },
  { "odd_sizes_anisotropic", { { 17, 23, 19 } }, { { 0.7, 1.0, 2.5 } }, { { 2.0, 0.5, 4.0 } }, 3, 0.1, 30 },
  { "long_kernels", { { 16, 21, 16 } }, { { 1.0, 1.0, 1.0 } }, { { 60.0, 9.0, 60.0 } }, 4, 0.1, 30 },
  { "truncated_kernel", { { 18, 17, 16 } }, { { 1.0, 2.0, 1.0 } }, { { 3.0, 400.0, 1.5 } }, 2, 0.01, 12 },
  { "zero_variance_axis", { { 20, 17, 33 } }, { { 1.5, 1.0, 0.5 } }, { { 0.0, 2.5, 1.0 } }, 5, 0.1, 30 },
  { "fine_error_many_units", { { 48, 19, 25 } }, { { 1.0, 1.0, 1.0 } }, { { 1.3, 3.7, 0.25 } }, 15, 0.001, 30 },
};

/** A field of random components, some of them exact zeros of either sign. */
VectorField::Pointer
RandomField(const SmoothingCase & c, unsigned int seed)
{
  zemtest::Grid grid;
  grid.size    = c.size;
  grid.spacing = c.spacing;
  grid.origin  = { { -3.0, 1.0, 2.5 } };
  // The engine is local and seeded by the caller, so the same case and seed give the same field
  // again. The work unit test depends on this when it rebuilds its input for each count.
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> value(-4.0, 4.0);
  std::uniform_int_distribution<int>     kind(0, 15);
  return zemtest::MakeField(grid,
                            [&](const VectorField::PointType &)
                            {
                              VectorField::PixelType v;
                              for (unsigned int k = 0; k < 3; ++k)
                              {
                                // Of sixteen equally likely draws one gives +0, one gives -0 and
                                // the other fourteen a value from [-4, 4). The two zeros compare
                                // equal but have different bits, which ExpectSameBits would
                                // notice.
                                const int which = kind(engine);
                                v[k]            = which == 0 ? 0.0 : which == 1 ? -0.0 : value(engine);
                              }
                              return v;
                            });
}

VectorField::Pointer
CopyOf(const VectorField * field)
{
  auto copy = VectorField::New();
  copy->CopyInformation(field);
  // Sets the copy's regions to the source's buffered region, so the new buffer holds just the
  // number of pixels that memcpy moves.
  copy->SetRegions(field->GetBufferedRegion());
  copy->Allocate();
  std::memcpy(copy->GetBufferPointer(),
              field->GetBufferPointer(),
              field->GetBufferedRegion().GetNumberOfPixels() * sizeof(VectorField::PixelType));
  return copy;
}

/** The library's pipeline with the case's variances and kernel limits. */
VectorField::Pointer
LibrarySmoothing(const VectorField * field, const SmoothingCase & c)
{
  // The qualified name calls the shared helper and not this function. It works on a copy, which
  // leaves the caller's field out of the pipeline.
  return zemtest::LibrarySmoothing(CopyOf(field), c.variances.data(), c.maximumError, c.maximumKernelWidth);
}

// Goes through the pixels as one run of doubles, three to a voxel, so component 7 is axis 1 of
// voxel 2. It counts every difference and keeps the first, so that one failure shows how widely
// the fields differ. ASSERT_EQ needs a function returning void, and a region mismatch ends only
// this helper, not the calling test.
void
ExpectSameBits(const VectorField * expected, const VectorField * actual)
{
  ASSERT_EQ(expected->GetBufferedRegion(), actual->GetBufferedRegion());
  const std::size_t count = expected->GetBufferedRegion().GetNumberOfPixels() * 3;
  const double *    e     = expected->GetBufferPointer()->GetDataPointer();
  const double *    a     = actual->GetBufferPointer()->GetDataPointer();
  std::size_t       differing = 0;
  // The value count stands for no difference found, and the message tests for it before reading an
  // element.
  std::size_t       first     = count;
  for (std::size_t i = 0; i < count; ++i)
  {
    if (std::memcmp(e + i, a + i, sizeof(double)) != 0)
    {
      ++differing;
      first = std::min(first, i);
    }
  }
  EXPECT_EQ(differing, 0u) << "first differing component " << first << ": " << (first < count ? e[first] : 0.0)
                           << " expected, " << (first < count ? a[first] : 0.0) << " found";
}

// The library's pipeline rounds every product and every sum; the kernels may fuse a product
// with its sum. Over the three passes' taps that moves a value by a few units in the last
// place of the largest values summed (they lie in [-4, 4]): 1e-13 leaves room for that and
// for nothing else, a wrong tap or a missing term moving values by far more.
void
ExpectCloseToLibrary(const VectorField * expected, const VectorField * actual)
{
  ASSERT_EQ(expected->GetBufferedRegion(), actual->GetBufferedRegion());
  const std::size_t count   = expected->GetBufferedRegion().GetNumberOfPixels() * 3;
  const double *    e       = expected->GetBufferPointer()->GetDataPointer();
  const double *    a       = actual->GetBufferPointer()->GetDataPointer();
  double            largest = 0.0;
  std::size_t       worst   = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    const double difference = std::abs(e[i] - a[i]);
    if (!(difference <= largest))
    {
      largest = difference;
      worst   = i;
    }
  }
  EXPECT_LE(largest, 1e-13) << "component " << worst << ": " << e[worst] << " expected, " << a[worst] << " found";
}

class GaussianFieldSmootherCases : public ::testing::TestWithParam<SmoothingCase>
{};

TEST_P(GaussianFieldSmootherCases, MatchesTheLibraryPipelineOnEveryTarget)
{
  const SmoothingCase & c     = GetParam();
  const auto            input = RandomField(c, 7);
  // Twice on one smoother: the second call reuses the scratch buffer left by the first.
  const VectorField::Pointer once  = LibrarySmoothing(input, c);
  // This starts from the library's own first result, while the smoother's second call starts from
  // its own, so the tolerance has to take in the roundings of both calls.
  const VectorField::Pointer twice = LibrarySmoothing(once, c);
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      // Each target needs a new copy, since the calls below overwrite it. The library results are
      // computed once, before the loop.
      VectorField::Pointer field    = CopyOf(input);
      auto                 smoother = itk::GaussianFieldSmoother<VectorField>::New();
      smoother->SetMaximumError(c.maximumError);
      smoother->SetMaximumKernelWidth(c.maximumKernelWidth);
      smoother->SetNumberOfWorkUnits(c.workUnits);

      smoother->SmoothInPlace(field, c.variances.data());
      ExpectCloseToLibrary(once, field);
      smoother->SmoothInPlace(field, c.variances.data());
      ExpectCloseToLibrary(twice, field);

      EXPECT_EQ(field->GetSpacing(), input->GetSpacing());
      EXPECT_EQ(field->GetOrigin(), input->GetOrigin());
      EXPECT_EQ(field->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
    });
}

// The sum of field and addend formed by the library's addition filter, then smoothed.
TEST_P(GaussianFieldSmootherCases, SmoothsTheSumWithAnAddend)
{
  const SmoothingCase & c      = GetParam();
  VectorField::Pointer  field  = RandomField(c, 5);
  const auto            addend = RandomField(c, 6);

  auto adder = itk::AddImageFilter<VectorField, VectorField, VectorField>::New();
  // The adder works on a copy, so field still holds its unsmoothed values when it goes to
  // SmoothInPlace below.
  adder->SetInput1(CopyOf(field));
  adder->SetInput2(addend);
  adder->Update();
  const VectorField::Pointer expected = LibrarySmoothing(adder->GetOutput(), c);

  auto smoother = itk::GaussianFieldSmoother<VectorField>::New();
  smoother->SetMaximumError(c.maximumError);
  smoother->SetMaximumKernelWidth(c.maximumKernelWidth);
  smoother->SetNumberOfWorkUnits(c.workUnits);
  smoother->SmoothInPlace(field, c.variances.data(), addend);
  ExpectCloseToLibrary(expected, field);
}

TEST_P(GaussianFieldSmootherCases, CoefficientsAreTheOperators)
{
  const SmoothingCase & c        = GetParam();
  auto                  smoother = itk::GaussianFieldSmoother<VectorField>::New();
  smoother->SetMaximumError(c.maximumError);
  smoother->SetMaximumKernelWidth(c.maximumKernelWidth);
  for (unsigned int d = 0; d < 3; ++d)
  {
    const auto oper   = zemtest::GaussianAlong(d, c.variances[d], c.maximumError, c.maximumKernelWidth);
    const auto kernel = smoother->Coefficients(d, c.variances[d]);
    // A mismatch ends the test here, since the loop uses the kernel's size to index the library's
    // operator as well. A zero variance gives 0, 1, 0: radius 1, so 2 * 1 + 1 = 3 taps.
    ASSERT_EQ(kernel.size(), 2 * oper.GetRadius(d) + 1);
    for (std::size_t t = 0; t < kernel.size(); ++t)
    {
      EXPECT_EQ(kernel[t], oper[t]) << "axis " << d << " tap " << t;
    }
  }
}

// Three tests with six cases make eighteen. The case names become part of the test names, so they
// have to be unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Grids,
                         GaussianFieldSmootherCases,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SmoothingCase> & entry) { return entry.param.name; });

TEST(GaussianFieldSmoother, SameValuesForEveryNumberOfWorkUnits)
{
  const SmoothingCase & c = kCases[1];
  VectorField::Pointer  reference;
  // The first run only sets the reference. After that each run is compared with the one before,
  // which ties them all to the single work unit, since equality of bits carries over. The sizes
  // 17, 23 and 19 are not divisible by 2, 7 or 16, so lines cannot be shared out evenly along one
  // axis. The maximum error and kernel width stay at the smoother's defaults.
  for (unsigned int units : { 1u, 2u, 7u, 16u })
  {
    VectorField::Pointer field    = RandomField(c, 11);
    auto                 smoother = itk::GaussianFieldSmoother<VectorField>::New();
    smoother->SetNumberOfWorkUnits(units);
    smoother->SmoothInPlace(field, c.variances.data());
    if (reference)
    {
      ExpectSameBits(reference, field);
    }
    reference = field;
  }
}

TEST(GaussianFieldSmoother, MissingArgumentsAreErrors)
{
  auto         smoother  = itk::GaussianFieldSmoother<VectorField>::New();
  const double v[3]      = { 1.0, 1.0, 1.0 };
  auto         field     = RandomField(kCases[0], 3);
  EXPECT_NE(zemtest::ItkErrorOf([&] { smoother->SmoothInPlace(nullptr, v); }).find("The field or the variances are missing"),
            std::string::npos);
  EXPECT_NE(zemtest::ItkErrorOf([&] { smoother->SmoothInPlace(field, nullptr); }).find("The field or the variances are missing"),
            std::string::npos);
  // This field has 17 x 23 x 19 voxels against 16 x 16 x 16, so the regions differ.
  const auto other = RandomField(kCases[1], 3);
  EXPECT_NE(zemtest::ItkErrorOf([&] { smoother->SmoothInPlace(field, v, other); })
              .find("The addend is not buffered over the field's region"),
            std::string::npos);
  // The passes write the field while they still read the addend.
  EXPECT_NE(zemtest::ItkErrorOf([&] { smoother->SmoothInPlace(field, v, field); }).find("The addend is the field itself"),
            std::string::npos);
}
} // namespace
