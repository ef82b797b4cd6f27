/*
 * Tests resampling through displacement fields and the sampling of linear transforms into such
 * fields. Images made from a formula on grids of chosen spacing, origin and direction have a known
 * value at each voxel, so results can be compared with a prediction voxel by voxel, either as a
 * largest error or as a count of wrong voxels. ConstantShift() supplies the fields and
 * ResampleOnOwnGrid() the in-memory resampling, while the tests of the writing function work in a
 * temporary folder and look at the file or the error message it leaves.
 */
#include "framework/zemFileFormats.h"
#include "framework/zemImageIO.h"
#include "framework/zemResampling.h"
#include "zemTestFiles.h"
#include "zemTestImages.h"

#include "itkAffineTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkTranslationTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace
{
// Initialising this constant runs the registration as a side effect, ahead of the tests that read
// and write files. The comma operator drops the result of the call and stores true.
const bool formatsRegistered = (zem::registerImageFormats(), true);

const zem::ImageInterpolatorType allInterpolators[] = { zem::INTERPOLATOR_NEAREST_NEIGHBOR,
                                                        zem::INTERPOLATOR_LINEAR,
                                                        zem::INTERPOLATOR_BSPLINE,
                                                        zem::INTERPOLATOR_SINC };

double
Wave(const ScalarImage::PointType & p)
{
  // The value changes along all three axes, so mixed-up axes show. The offset of 10 outweighs the
  // wave's amplitude of 1, so a voxel set to 0 by mistake stands out.
  return 10.0 + std::sin(0.4 * p[0]) * std::cos(0.3 * p[1]) + 0.05 * p[2];
}

// The shift is given in physical units, not in voxels, and is the same vector at every node of the
// grid.
zem::DisplacementFieldTransform<double, 3>::Pointer
ConstantShift(const zemtest::Grid & grid, double x, double y, double z)
{
  auto transform = zem::DisplacementFieldTransform<double, 3>::New();
  transform->SetParametersAsVectorField(
    zemtest::MakeField(grid, [=](const VectorField::PointType &) { return zemtest::Vec(x, y, z); }));
  return transform;
}

ScalarImage::Pointer
ResampleOnOwnGrid(const ScalarImage *                  image,
                  const itk::Transform<double, 3, 3> * transform,
                  zem::ImageInterpolatorType           type)
{
  // Only the size of the region is passed on, not its start index, so the output has no way to
  // know where the region of the image began.
  return zem::resampleImage<ScalarImage, double>(image,
                                                 image->GetOrigin(),
                                                 image->GetSpacing(),
                                                 image->GetLargestPossibleRegion().GetSize(),
                                                 image->GetDirection(),
                                                 transform,
                                                 type);
}

TEST(zemResampling, ZeroFieldReproducesImage)
{
  zemtest::Grid grid;
  grid.size                         = { { 16, 18, 17 } };
  // With uneven spacing, a shifted origin and a rotated direction, confusing index and physical
  // coordinates would move the samples even though the field is zero.
  grid.spacing                      = { { 1.25, 0.8, 2.0 } };
  grid.origin                       = { { 3.0, -4.0, 1.5 } };
  grid.rotated                      = true;
  const ScalarImage::Pointer moving = zemtest::MakeScalar(grid, Wave);
  const auto                 zero   = ConstantShift(grid, 0.0, 0.0, 0.0);
  for (const zem::ImageInterpolatorType type : allInterpolators)
  {
    SCOPED_TRACE(type);
    const ScalarImage::Pointer out = ResampleOnOwnGrid(moving, zero, type);
    EXPECT_EQ(out->GetLargestPossibleRegion(), moving->GetLargestPossibleRegion());
    EXPECT_EQ(out->GetDirection(), moving->GetDirection());
    // Nearest neighbour copies voxels; the others interpolate exactly at voxel centres.
    const double tolerance = type == zem::INTERPOLATOR_NEAREST_NEIGHBOR ? 0.0 : 1e-9;
    double       largest   = 0.0;
    itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(moving, moving->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      // Looking up the output by the index of the moving image relies on both having the same
      // region, as checked above.
      largest = std::max(largest, std::abs(out->GetPixel(it.GetIndex()) - it.Get()));
    }
    // The bound is inclusive because the tolerance for nearest neighbour is 0: a largest error of
    // exactly 0 must pass.
    EXPECT_LE(largest, tolerance);
  }
}

// A shift of three voxels along the first axis: voxel i takes the moving voxel i + 3,
// and the last three planes map outside the moving image and get 0.
TEST(zemResampling, PointsMappedOutsideGetZero)
{
  zemtest::Grid grid;
  grid.size                         = { { 16, 16, 16 } };
  grid.spacing                      = { { 1.5, 1.0, 1.0 } };
  const ScalarImage::Pointer moving = zemtest::MakeScalar(grid, Wave);
  // Three voxels of 1.5 make a displacement of 4.5. As the spacing is not 1 along this axis, a
  // shift taken as a voxel count would land on the wrong samples.
  const auto                 shift  = ConstantShift(grid, 3 * 1.5, 0.0, 0.0);
  // A shift of 100 is far longer than the 16 voxels of spacing 1 along the second axis, so every
  // output point maps outside the moving image.
  const auto                 far    = ConstantShift(grid, 0.0, -100.0, 0.0);
  for (const zem::ImageInterpolatorType type : allInterpolators)
  {
    SCOPED_TRACE(type);
    const ScalarImage::Pointer                          shifted = ResampleOnOwnGrid(moving, shift, type);
    unsigned int                                        wrong   = 0;
    itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(shifted, shifted->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      ScalarImage::IndexType source = it.GetIndex();
      source[0] += 3;
      // Voxel 12 takes the value of voxel 15, the last one; voxel 13 would need voxel 16 and is
      // expected to be 0.
      const double expected = source[0] < 16 ? moving->GetPixel(source) : 0.0;
      // The comparison adds 0 or 1, so a failure reports one count instead of a message for each
      // of the 4096 voxels.
      wrong += std::abs(it.Get() - expected) > 1e-9;
    }
    EXPECT_EQ(wrong, 0u);

    const ScalarImage::Pointer                          outside = ResampleOnOwnGrid(moving, far, type);
    unsigned int                                        nonZero = 0;
    itk::ImageRegionConstIteratorWithIndex<ScalarImage> o(outside, outside->GetLargestPossibleRegion());
    for (; !o.IsAtEnd(); ++o)
    {
      // No tolerance here: outside points must get exactly 0, not a small remainder of the
      // B-spline or sinc kernel.
      nonZero += o.Get() != 0.0;
    }
    EXPECT_EQ(nonZero, 0u);
  }
}

// The image is written on the fixed grid, from index 0, whatever the moving grid.
TEST(zemResampling, WritesMovingImageOnFixedGrid)
{
  zemtest::TempFolder folder;
  zemtest::Grid       movingGrid;
  movingGrid.size   = { { 20, 20, 20 } };
  movingGrid.origin = { { -2.0, -2.0, -2.0 } };
  zemtest::Grid fixedGrid;
  fixedGrid.size    = { { 16, 17, 18 } };
  fixedGrid.spacing = { { 1.1, 0.9, 1.0 } };
  // The two grids overlap only in part, so the output has voxels of both kinds; the counts at the
  // end of the test make sure of it.
  fixedGrid.origin  = { { 14.5, 0.5, 0.25 } };
  fixedGrid.rotated = true;
  // Linear in space, so that linear interpolation reproduces it exactly.
  const auto                 plane  = [](const ScalarImage::PointType & p) { return 2.0 * p[0] - p[1] + 0.5 * p[2]; };
  const ScalarImage::Pointer moving = zemtest::MakeScalar(movingGrid, plane);
  ScalarImage::Pointer       fixed = zemtest::MakeScalar(fixedGrid, [](const ScalarImage::PointType &) { return 0.0; });
  ScalarImage::RegionType    region = fixed->GetLargestPossibleRegion();
  // Only the start index changes. The size stays the same, so the buffer already allocated still
  // fits the region, and the origin, which belongs to index 0, does not move.
  region.SetIndex({ { 5, -2, 1 } });
  fixed->SetRegions(region); // a start index the output grid does not take
  const auto zero = ConstantShift(fixedGrid, 0.0, 0.0, 0.0);

  const std::string path = folder.File("out.nrrd");
  zem::resampleAndWriteImage<ScalarImage, ScalarImage, double>(fixed, moving, zero, path, zem::INTERPOLATOR_LINEAR);
  const ScalarImage::Pointer out = zem::readImage<ScalarImage>(path);
  EXPECT_EQ(out->GetLargestPossibleRegion().GetIndex(), ScalarImage::IndexType({ { 0, 0, 0 } }));
  EXPECT_EQ(out->GetLargestPossibleRegion().GetSize(), region.GetSize());
  // Spacing, origin and direction are compared exactly, so they must come through the file without
  // rounding.
  EXPECT_EQ(out->GetSpacing(), fixed->GetSpacing());
  EXPECT_EQ(out->GetOrigin(), fixed->GetOrigin());
  EXPECT_EQ(out->GetDirection(), fixed->GetDirection());

  unsigned int                                        inside  = 0;
  unsigned int                                        outside = 0;
  unsigned int                                        wrong   = 0;
  itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(out, out->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ScalarImage::PointType p;
    out->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    itk::ContinuousIndex<double, 3> c;
    // The prediction does not use the resampler: the centre of the output voxel goes to physical
    // space and from there to a fractional index of the moving image.
    moving->TransformPhysicalPointToContinuousIndex(p, c);
    // Within half a voxel of the border the interpolator repeats the border voxels.
    bool isInside  = true;
    bool isOutside = false;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The centres of the 20 moving voxels span 0 to 19 along each axis. A point is inside only
      // if all three axes agree, but outside as soon as one axis is. A point at -0.3 on one axis
      // and inside on the others is neither, and its value is not checked.
      isInside  = isInside && c[d] >= 0.0 && c[d] <= 19.0;
      isOutside = isOutside || c[d] < -0.5 || c[d] >= 19.5;
    }
    inside += isInside;
    outside += isOutside;
    if (isInside)
    {
      wrong += std::abs(it.Get() - plane(p)) > 1e-9;
    }
    else if (isOutside)
    {
      wrong += it.Get() != 0.0;
    }
  }
  // Without these two counts the test could pass with nothing compared, for example if all points
  // fell into one class.
  EXPECT_GT(inside, 100u);
  EXPECT_GT(outside, 100u);
  EXPECT_EQ(wrong, 0u);
}

TEST(zemResampling, FailuresGiveMessages)
{
  zemtest::TempFolder        folder;
  zemtest::Grid              grid;
  const ScalarImage::Pointer image = zemtest::MakeScalar(grid, Wave);
  const auto                 zero  = ConstantShift(grid, 0.0, 0.0, 0.0);
  const std::string          path  = folder.File("out.mha");

  // The value 4 is cast to the enumeration to stand for an unsupported interpolator; it must be
  // refused, not replaced by a default.
  EXPECT_EQ(zemtest::RuntimeErrorOf(
              [&]
              {
                zem::resampleAndWriteImage<ScalarImage, ScalarImage, double>(
                  image, image, zero, path, static_cast<zem::ImageInterpolatorType>(4));
              }),
            "Image interpolator not supported.");
  // This transform never receives a vector field, unlike those made by ConstantShift().
  const auto noField = zem::DisplacementFieldTransform<double, 3>::New();
  EXPECT_EQ(zemtest::RuntimeErrorOf(
              [&]
              {
                zem::resampleAndWriteImage<ScalarImage, ScalarImage, double>(
                  image, image, noField, path, zem::INTERPOLATOR_LINEAR);
              }),
            "Tensor warping failure.");
  // Covers both failures above: neither may leave an output file, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path));

  // The subfolder is never created, so the file cannot be opened for writing.
  const std::string missing = folder.File("missing/out.mha");
  const std::string message = zemtest::RuntimeErrorOf(
    [&]
    {
      zem::resampleAndWriteImage<ScalarImage, ScalarImage, double>(
        image, image, zero, missing, zem::INTERPOLATOR_LINEAR);
    });
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // reason after the colon is left open, and the full message is printed on failure.
  EXPECT_EQ(message.rfind("Could not write the file " + missing + ": ", 0), 0u) << message;
}

TEST(zemResampling, LinearTransformSampledOnImageGrid)
{
  zemtest::Grid grid;
  grid.size                      = { { 16, 17, 18 } };
  grid.spacing                   = { { 1.5, 0.75, 2.0 } };
  grid.origin                    = { { -8.0, 2.0, 5.0 } };
  grid.rotated                   = true;
  ScalarImage::Pointer    image  = zemtest::MakeScalar(grid, Wave);
  ScalarImage::RegionType region = image->GetLargestPossibleRegion();
  // The sampled field must keep this start index, whereas the resampled image written to a file
  // starts at index 0.
  region.SetIndex({ { 2, -3, 4 } });
  image->SetRegions(region);

  auto                                                   translation = itk::TranslationTransform<double, 3>::New();
  itk::TranslationTransform<double, 3>::OutputVectorType offset;
  offset[0] = 1.0;
  offset[1] = 0.0;
  offset[2] = 0.0;
  translation->SetOffset(offset);

  auto                                            affine = itk::AffineTransform<double, 3>::New();
  itk::AffineTransform<double, 3>::ParametersType parameters(12);
  // The first nine values are the matrix row by row, the last three the translation (2, -1, 0.5).
  const double values[] = { 1.05, 0.1, 0.0, -0.1, 0.95, 0.05, 0.02, 0.0, 1.1, 2.0, -1.0, 0.5 };
  for (unsigned int i = 0; i < 12; ++i)
  {
    parameters[i] = values[i];
  }
  affine->SetParameters(parameters);

  // These plain pointers own nothing; the smart pointers translation and affine keep the
  // transforms alive during the loop.
  const itk::Transform<double, 3, 3> * transforms[] = { translation, affine };
  for (const itk::Transform<double, 3, 3> * transform : transforms)
  {
    SCOPED_TRACE(transform->GetNameOfClass());
    const auto sampled = zem::linearToDisplacementFieldTransformation<double, double, ScalarImage>(image, transform);
    const VectorField * field = sampled->GetParametersAsVectorField();
    EXPECT_EQ(field->GetLargestPossibleRegion(), region);
    EXPECT_EQ(field->GetSpacing(), image->GetSpacing());
    EXPECT_EQ(field->GetOrigin(), image->GetOrigin());
    EXPECT_EQ(field->GetDirection(), image->GetDirection());
    double                                              largest = 0.0;
    itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, field->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      VectorField::PointType p;
      field->TransformIndexToPhysicalPoint(it.GetIndex(), p);
      // A field stores the displacement, the mapped point minus the point itself. The affine map
      // takes (10, 0, 0) to (12.5, -2, 0.7), so the vector there is (2.5, -2, 0.7).
      largest = std::max(largest, (it.Get() - (transform->TransformPoint(p) - p)).GetNorm());
    }
    EXPECT_LE(largest, 1e-9);
  }
  // The translation gives (1, 0, 0) at every voxel.
  const auto   shift = zem::linearToDisplacementFieldTransformation<double, double, ScalarImage>(image, translation);
  unsigned int wrong = 0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(shift->GetParametersAsVectorField(), region);
  for (; !it.IsAtEnd(); ++it)
  {
    // Compares with fixed numbers instead of TransformPoint(), so the expected vector does not
    // depend on the transform's own arithmetic.
    wrong += (it.Get() - zemtest::Vec(1.0, 0.0, 0.0)).GetNorm() > 1e-12;
  }
  EXPECT_EQ(wrong, 0u);
}
} // namespace
