/*
 * Holds the fused ESM demons function to the library's own: both are set up by the same calls on
 * the same synthetic images, and their updates are compared as bytes. Order matters throughout:
 * images, field and settings go in first, InitializeIteration warps the moving image with them, a
 * global data block gathers the sums of a pass, and releasing that block brings them into the
 * metric and RMS change. The line-wise entry point is checked against the voxel-wise one, and the
 * stored warped image against the library's warp filter.
 */
#include "logdomain/itkFusedESMDemonsRegistrationFunction.h"
#include "zemPhantom.h"
#include "zemTestImages.h"

#include "itkESMDemonsRegistrationFunction.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "itkNeighborhoodIterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
using LibraryFunction  = itk::ESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
using FusedFunction    = itk::FusedESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
using GradientType     = LibraryFunction::GradientEnum;
using NeighborhoodType = LibraryFunction::NeighborhoodType;

struct Setting
{
  const char * name;
  GradientType gradient;
  // Zero lifts the limit, as in the "no step limit" row.
  double       maxStep;
  double       threshold;
  bool         nearestNeighbor;
};

// A template, so that both functions go through exactly the same calls and a mismatch cannot come
// from the set-up.
template<typename TFunction>
void
Configure(TFunction *         f,
          const Setting &     s,
          const ScalarImage * fixed,
          const ScalarImage * moving,
          const VectorField * displacement)
{
  f->SetUseGradientType(s.gradient);
  f->SetMaximumUpdateStepLength(s.maxStep);
  f->SetIntensityDifferenceThreshold(s.threshold);
  if (s.nearestNeighbor)
  {
    f->SetMovingImageInterpolator(itk::NearestNeighborInterpolateImageFunction<ScalarImage, double>::New());
  }
  f->SetFixedImage(fixed);
  f->SetMovingImage(moving);
  f->SetDisplacementField(const_cast<VectorField *>(displacement));
  // Comes last because it warps the moving image with the interpolator, images and field set
  // above, and clears the sums behind the metric.
  f->InitializeIteration();
}

bool
SameBits(const VectorField::PixelType & a, const VectorField::PixelType & b)
{
  // Comparing bytes is stricter than ==: +0 and -0 count as different, and a NaN matches only a
  // NaN of the same bits.
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

struct Fields
{
  ScalarImage::Pointer fixed;
  ScalarImage::Pointer moving;
  VectorField::Pointer displacement;
  VectorField::Pointer velocity;
};

Fields
MakeFields(const zemtest::Grid & grid, double amplitude)
{
  Fields f;
  f.fixed        = zemtest::MakePhantom(grid, 15.0);
  f.moving       = zemtest::MakeWarpedPhantom(grid, 2.0, 0.1, 15.0);
  // The first two components reach at most the amplitude, the third half of it: with 6.0 a point
  // near the border can move 6 along x or y, enough to leave the grid.
  f.displacement = zemtest::MakeField(grid,
                                      [amplitude](const VectorField::PointType & p)
                                      {
                                        return zemtest::Vec(amplitude * std::sin(0.3 * p[1]),
                                                            amplitude * std::cos(0.2 * p[2] + p[0]),
                                                            -0.5 * amplitude * std::sin(0.25 * p[0]));
                                      });
  f.velocity     = zemtest::MakeField(grid,
                                  [](const VectorField::PointType & p)
                                  { return zemtest::Vec(0.3 * std::cos(p[2]), -0.2, 0.4 * std::sin(0.5 * p[1])); });
  return f;
}

// Sizes and spacings differ on each axis and the axes are rotated, so mixing up two axes or
// skipping the direction matrix would change the results.
zemtest::Grid
SkewedGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 21, 18, 15 } };
  grid.spacing = { { 1.2, 1.0, 1.5 } };
  grid.origin  = { { -10.0, -8.0, -9.0 } };
  grid.rotated = true;
  return grid;
}
} // namespace

TEST(FusedESMDemonsRegistrationFunction, SameUpdatesMetricAndRmsChangeAsTheLibraryFunction)
{
  // The first row is the base case. The rest vary the gradient, step limit, threshold or
  // interpolator; the warped-gradient row also tightens the step to 0.5.
  const Setting settings[] = {
    { "symmetric", GradientType::Symmetric, 2.0, 0.001, false },
    { "fixed image gradient", GradientType::Fixed, 2.0, 0.001, false },
    { "warped moving gradient", GradientType::WarpedMoving, 0.5, 0.001, false },
    { "mapped moving gradient", GradientType::MappedMoving, 2.0, 0.001, false },
    { "no step limit", GradientType::Symmetric, 0.0, 0.001, false },
    { "large intensity threshold", GradientType::Symmetric, 2.0, 5.0, false },
    { "nearest-neighbour interpolator", GradientType::Symmetric, 2.0, 0.001, true },
  };
  // A large amplitude sends warped points outside the moving image, so that the border
  // cases of the warped gradient are met.
  const double amplitudes[] = { 1.5, 6.0 };
  for (const double amplitude : amplitudes)
  {
    const Fields f = MakeFields(SkewedGrid(), amplitude);
    for (const Setting & s : settings)
    {
      SCOPED_TRACE(std::string(s.name) + ", amplitude " + std::to_string(amplitude));
      auto library = LibraryFunction::New();
      auto fused   = FusedFunction::New();
      Configure(library.GetPointer(), s, f.fixed, f.moving, f.displacement);
      Configure(fused.GetPointer(), s, f.fixed, f.moving, f.displacement);

      void *                             libraryData = library->GetGlobalDataPointer();
      void *                             fusedData   = fused->GetGlobalDataPointer();
      const NeighborhoodType::RadiusType radius      = library->GetRadius();
      // One iterator serves both functions, so each pair of updates is for the same voxel and
      // neighbourhood.
      NeighborhoodType                   it(radius, f.velocity, f.velocity->GetBufferedRegion());
      std::size_t                        mismatches = 0;
      std::size_t                        nonZero    = 0;
      for (; !it.IsAtEnd(); ++it)
      {
        const auto expected = library->ComputeUpdate(it, libraryData);
        mismatches += !SameBits(expected, fused->ComputeUpdate(it, fusedData));
        // Guards against an empty success: two functions returning only zeros would agree
        // everywhere. The grid has 21 * 18 * 15 = 5670 voxels, and over 100 must get an update.
        nonZero += expected.GetNorm() > 0;
      }
      EXPECT_EQ(mismatches, 0u);
      EXPECT_GT(nonZero, 100u);
      // The metric and RMS change are read only after this, since the release adds the block's
      // sums to the function's totals.
      library->ReleaseGlobalDataPointer(libraryData);
      fused->ReleaseGlobalDataPointer(fusedData);
      EXPECT_DOUBLE_EQ(fused->GetMetric(), library->GetMetric());
      EXPECT_DOUBLE_EQ(fused->GetRMSChange(), library->GetRMSChange());
    }
  }
}

TEST(FusedESMDemonsRegistrationFunction, LinesGiveWhatVoxelsGive)
{
  const Fields  f = MakeFields(SkewedGrid(), 3.0);
  const Setting s{ "symmetric", GradientType::Symmetric, 2.0, 0.001, false };
  auto          fused = FusedFunction::New();
  Configure(fused.GetPointer(), s, f.fixed, f.moving, f.displacement);

  void *                              voxelData = fused->GetGlobalDataPointer();
  NeighborhoodType                    it(fused->GetRadius(), f.velocity, f.velocity->GetBufferedRegion());
  std::vector<VectorField::PixelType> byVoxel;
  for (; !it.IsAtEnd(); ++it)
  {
    byVoxel.push_back(fused->ComputeUpdate(it, voxelData));
  }
  fused->ReleaseGlobalDataPointer(voxelData);
  const double voxelMetric = fused->GetMetric();

  // Clears the totals of the voxel pass, which would otherwise mix into the line pass; voxelMetric
  // was copied beforehand for that reason.
  fused->InitializeIteration();
  void *                              lineData = fused->GetGlobalDataPointer();
  const VectorField::RegionType       region   = f.velocity->GetBufferedRegion();
  const itk::SizeValueType            length   = region.GetSize(0);
  std::vector<VectorField::PixelType> byLine(region.GetNumberOfPixels());
  for (itk::SizeValueType line = 0; line < region.GetNumberOfPixels() / length; ++line)
  {
    VectorField::IndexType index = region.GetIndex();
    index[1] += static_cast<itk::IndexValueType>(line % region.GetSize(1));
    index[2] += static_cast<itk::IndexValueType>(line / region.GetSize(1));
    fused->ComputeUpdatesOfLine(
      index, length, f.velocity->GetBufferPointer() + line * length, byLine.data() + line * length, lineData);
  }
  fused->ReleaseGlobalDataPointer(lineData);
  // byVoxel was filled in the iterator's order, axis 0 fastest, which is also the buffer order of
  // byLine, so equal positions mean equal voxels.
  ASSERT_EQ(byLine.size(), byVoxel.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < byLine.size(); ++i)
  {
    mismatches += !SameBits(byLine[i], byVoxel[i]);
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_DOUBLE_EQ(fused->GetMetric(), voxelMetric);
}

TEST(FusedESMDemonsRegistrationFunction, WarpedMovingImageIsTheLibraryWarp)
{
  const Fields f     = MakeFields(SkewedGrid(), 6.0);
  auto         fused = FusedFunction::New();
  Configure(
    fused.GetPointer(), { "symmetric", GradientType::Symmetric, 2.0, 0.001, false }, f.fixed, f.moving, f.displacement);

  auto warper = LibraryFunction::WarperType::New();
  warper->SetInterpolator(LibraryFunction::DefaultInterpolatorType::New());
  // Points that map outside the moving image get this largest double as a marker. The loop below
  // counts them, because without one the comparison would say nothing about the padding.
  warper->SetEdgePaddingValue(itk::NumericTraits<double>::max());
  warper->SetOutputParametersFromImage(f.fixed);
  warper->SetInput(f.moving);
  warper->SetDisplacementField(f.displacement);
  warper->Update();
  const ScalarImage * expected = warper->GetOutput();
  const ScalarImage * warped   = fused->GetWarpedMovingImage();
  ASSERT_EQ(warped->GetBufferedRegion(), expected->GetBufferedRegion());
  const std::size_t count   = expected->GetBufferedRegion().GetNumberOfPixels();
  std::size_t       outside = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    ASSERT_EQ(std::memcmp(&warped->GetBufferPointer()[i], &expected->GetBufferPointer()[i], sizeof(double)), 0)
      << "voxel " << i;
    outside += expected->GetBufferPointer()[i] == itk::NumericTraits<double>::max();
  }
  EXPECT_GT(outside, 0u);
}

TEST(FusedESMDemonsRegistrationFunction, MissingImagesAreRefused)
{
  auto fused = FusedFunction::New();
  EXPECT_EQ(zemtest::ItkErrorOf([&] { fused->InitializeIteration(); }),
            zemtest::ItkError(fused, "MovingImage, FixedImage and/or Interpolator not set"));
}
