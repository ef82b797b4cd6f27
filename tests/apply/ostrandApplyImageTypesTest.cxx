// Pixel types, components and series keep their kind; outside points get the fill value.

#include "ostrandApplyTestSupport.h"

#include "framework/zemFileFormats.h"

#include "itkAffineTransform.h"
#include "itkVectorImage.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using namespace zemtest;

// Gives each test its own folder with a reference image and a velocity field on one grid. Tests
// add their inputs, run the program and compare the outputs voxel by voxel through the raw
// buffers, which works because the outputs share the reference grid.
class ImageTypes : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    zem::registerImageFormats();
    zem::registerTransformFormats();
    m_Grid = ApplyGrid(16);
    m_Base = MakePhantom(m_Grid);
    zem::writeImage<ScalarImage>(m_Base, m_Folder.File("ref.nii.gz"));
    zem::writeImage<VectorField>(MakeKnownDisplacement(m_Grid, 1.5), m_Folder.File("v.mha"));
  }

  // Appends the reference and the field to the caller's words, so runs made through it differ only
  // in their input, output and extra options. That is what makes their results comparable.
  void
  Apply(std::vector<std::string> args)
  {
    for (const char * word : { "-r", "ref.nii.gz", "-t", "v.mha" })
    {
      args.push_back(word);
    }
    const RunResult run = RunApplyIn(m_Folder.Path(), args);
    EXPECT_EQ(run.status, 0) << run.err;
  }

  // Asks the file's header for the stored type. Reading the pixels would not show it, since they
  // are converted to the type of the image they are read into.
  itk::IOComponentEnum
  ComponentType(const std::string & name) const
  {
    return zem::readImageInformation(m_Folder.File(name))->GetComponentType();
  }

  Grid                 m_Grid;
  ScalarImage::Pointer m_Base;
  TempFolder           m_Folder;
};

// Resamples the same step once as bytes and once as doubles. The double result shows what the
// interpolation gave before rounding and serves as the reference for the bytes.
TEST_F(ImageTypes, IntegerImagesAreRoundedAndClampedInTheirOwnType)
{
  // A step from 0 to 255: B-spline interpolation overshoots on both sides of it.
  using ByteImage = itk::Image<unsigned char, 3>;
  const auto step = [](const ScalarImage::PointType & p) { return p[2] > 12.0 ? 255.0 : 0.0; };
  WriteAny<ByteImage>(MakeImage<ByteImage>(m_Grid,
                                           [&step](const ByteImage::PointType & p)
                                           { return static_cast<unsigned char>(step(p)); }),
                      m_Folder.File("bytes.nii.gz"));
  // Holds the same values as the byte image, so the stored type is the one difference between the
  // two runs.
  zem::writeImage<ScalarImage>(MakeScalar(m_Grid, step), m_Folder.File("doubles.nii.gz"));
  Apply({ "-i", "bytes.nii.gz", "-o", "bytes_out.nii.gz", "-n", "bspline" });
  Apply({ "-i", "doubles.nii.gz", "-o", "doubles_out.nii.gz", "-n", "bspline" });
  EXPECT_EQ(ComponentType("bytes_out.nii.gz"), itk::IOComponentEnum::UCHAR);
  EXPECT_EQ(ComponentType("doubles_out.nii.gz"), itk::IOComponentEnum::DOUBLE);

  const auto  bytes   = ReadAny<ByteImage>(m_Folder.File("bytes_out.nii.gz"));
  const auto  doubles = zem::readImage<ScalarImage>(m_Folder.File("doubles_out.nii.gz"));
  // Count the voxels that needed clamping; without them the comparison could pass on a program
  // that does not clamp.
  std::size_t below   = 0;
  std::size_t above   = 0;
  for (std::size_t k = 0; k < bytes->GetBufferedRegion().GetNumberOfPixels(); ++k)
  {
    const double value = doubles->GetBufferPointer()[k];
    // Each comparison adds 0 or 1. The limits lie half a step outside the byte range because -0.3
    // already rounds to 0, whereas -0.7 rounds to -1 and has to be clamped.
    below += value < -0.5;
    above += value > 255.5;
    // Rounds first, then clamps: 127.6 becomes 128, 258.7 becomes 259 and then 255, -3.2 becomes
    // -3 and then 0. A plain cast to a byte would cut 127.6 down to 127.
    const double expected = std::min(255.0, std::max(0.0, std::round(value)));
    ASSERT_EQ(bytes->GetBufferPointer()[k], expected) << "voxel " << k << ", value " << value;
  }
  // The overshoot happened, so the clamping was needed.
  EXPECT_GT(below, 0u);
  EXPECT_GT(above, 0u);
}

// Stores known multiples of one phantom as components and as volumes, warps them, and expects the
// same multiples of the separately warped phantom. A component or volume that was skipped or
// mapped differently would break the ratio.
TEST_F(ImageTypes, EveryComponentAndEveryVolumeGetsTheSameTransformation)
{
  using FloatImage = itk::Image<float, 3>;
  // Two components, and a series of three volumes, each a multiple of the phantom.
  auto components = itk::VectorImage<float, 3>::New();
  components->CopyInformation(m_Base);
  components->SetRegions(m_Base->GetLargestPossibleRegion());
  // Set after CopyInformation, which brings over the phantom's count of one, and before Allocate,
  // which sizes the buffer by it.
  components->SetNumberOfComponentsPerPixel(2);
  components->Allocate();
  using SeriesImage                 = itk::Image<float, 4>;
  auto                       series = SeriesImage::New();
  SeriesImage::SizeType      size;
  SeriesImage::SpacingType   spacing;
  SeriesImage::PointType     origin;
  SeriesImage::DirectionType direction;
  // The loop below fills only the spatial 3 by 3 block; the identity supplies the fourth row and
  // column, which keep the series axis apart from the other three.
  direction.SetIdentity();
  for (unsigned int d = 0; d < 3; ++d)
  {
    size[d]    = m_Base->GetLargestPossibleRegion().GetSize(d);
    spacing[d] = m_Base->GetSpacing()[d];
    origin[d]  = m_Base->GetOrigin()[d];
    for (unsigned int e = 0; e < 3; ++e)
    {
      direction(d, e) = m_Base->GetDirection()(d, e);
    }
  }
  // Spacing 2.5 and origin 7 differ from the defaults 1 and 0, so a program that dropped the
  // geometry of the fourth axis would be noticed by the checks further down.
  size[3]    = 3;
  spacing[3] = 2.5;
  origin[3]  = 7.0;
  series->SetRegions(size);
  series->SetSpacing(spacing);
  series->SetOrigin(origin);
  series->SetDirection(direction);
  series->Allocate();
  const std::size_t voxels = m_Base->GetLargestPossibleRegion().GetNumberOfPixels();
  // The two layouts differ: components lie side by side for each voxel, volumes follow one
  // another. Voxel 5 has its components at 10 and 11, and its value in the last volume at 2 *
  // voxels + 5.
  for (std::size_t k = 0; k < voxels; ++k)
  {
    const float value                         = static_cast<float>(m_Base->GetBufferPointer()[k]);
    components->GetBufferPointer()[2 * k]     = value;
    components->GetBufferPointer()[2 * k + 1] = -2.0f * value;
    for (unsigned int t = 0; t < 3; ++t)
    {
      series->GetBufferPointer()[t * voxels + k] = static_cast<float>(t + 1) * value;
    }
  }
  WriteAny<itk::VectorImage<float, 3>>(components, m_Folder.File("components.nrrd"));
  WriteAny<SeriesImage>(series, m_Folder.File("series.mha"));
  WriteAny<FloatImage>(MakeImage<FloatImage>(m_Grid,
                                             [this](const FloatImage::PointType & p)
                                             {
                                               // Finds the phantom's voxel at this point and copies
                                               // its value. The result of the lookup is not tested,
                                               // because the points come from the grid the phantom
                                               // was made on.
                                               ScalarImage::IndexType index;
                                               m_Base->TransformPhysicalPointToIndex(p, index);
                                               return static_cast<float>(m_Base->GetPixel(index));
                                             }),
                       m_Folder.File("single.nii.gz"));

  Apply({ "-i", "single.nii.gz", "-o", "single_out.nii.gz" });
  Apply({ "-i", "components.nrrd", "-o", "components_out.nrrd" });
  Apply({ "-i", "series.mha", "-o", "series_out.mha" });
  EXPECT_EQ(ComponentType("components_out.nrrd"), itk::IOComponentEnum::FLOAT);
  EXPECT_EQ(ComponentType("series_out.mha"), itk::IOComponentEnum::FLOAT);

  const auto single  = ReadAny<FloatImage>(m_Folder.File("single_out.nii.gz"));
  const auto warpedC = ReadAny<itk::VectorImage<float, 3>>(m_Folder.File("components_out.nrrd"));
  const auto warpedS = ReadAny<SeriesImage>(m_Folder.File("series_out.mha"));
  // These two stop the test on a wrong shape, since the loop below indexes the buffers on the
  // assumption of two components and three volumes.
  ASSERT_EQ(warpedC->GetNumberOfComponentsPerPixel(), 2u);
  ASSERT_EQ(warpedS->GetLargestPossibleRegion().GetSize(3), 3u);
  EXPECT_FLOAT_EQ(warpedS->GetSpacing()[3], 2.5);
  EXPECT_FLOAT_EQ(warpedS->GetOrigin()[3], 7.0);
  // Mismatches are counted and reported once instead of voxel by voxel.
  std::size_t differ = 0;
  for (std::size_t k = 0; k < voxels; ++k)
  {
    // The resampling is linear in the values, and each is computed in double before
    // it is stored as float: equal up to the float rounding of the products.
    const double one = single->GetBufferPointer()[k];
    // The tolerance is relative. For a warped value of 100 the first component may be off by 0.01,
    // the second by 0.02 from -200, and the last volume by 0.03 from 300. Where the value is 0,
    // the others must be exactly 0.
    differ += std::abs(warpedC->GetBufferPointer()[2 * k] - one) > 1e-4 * std::abs(one);
    differ += std::abs(warpedC->GetBufferPointer()[2 * k + 1] + 2.0 * one) > 2e-4 * std::abs(one);
    for (unsigned int t = 0; t < 3; ++t)
    {
      differ +=
        std::abs(warpedS->GetBufferPointer()[t * voxels + k] - (t + 1.0) * one) > 1e-4 * (t + 1.0) * std::abs(one);
    }
  }
  EXPECT_EQ(differ, 0u);
  // And the transformation did move the values.
  EXPECT_GT(RmsDifference(zem::readImage<ScalarImage>(m_Folder.File("single_out.nii.gz")), m_Base, 2), 1.0);
}

// Calls the program directly, because the fixture's helper would add the velocity field to the
// chain and this test wants a pure shift.
TEST_F(ImageTypes, PointsOutsideTheInputGetTheFillValue)
{
  // Half the grid's length along the first axis of the image: much of the output falls
  // outside.
  auto shift  = itk::AffineTransform<double, 3>::New();
  auto offset = shift->GetTranslation();
  // An output point p takes its value from p + (0, 10, 0), so points near the upper end of that
  // axis look beyond the input. The translation is a copy and has to be set again.
  offset[1]   = 10.0;
  shift->SetTranslation(offset);
  WriteTransform(shift, m_Folder.File("shift.tfm"));
  // The word is used both as the option's value and in the output name, giving "fill0.nii.gz" and
  // "fill-7.5.nii.gz", the names read back below. "-7.5" also checks that a leading minus is not
  // taken for an option.
  for (const char * fill : { "0", "-7.5" })
  {
    const RunResult run = RunApplyIn(m_Folder.Path(),
                                     { "-r",
                                       "ref.nii.gz",
                                       "-i",
                                       "ref.nii.gz",
                                       "-o",
                                       std::string("fill") + fill + ".nii.gz",
                                       "-t",
                                       "shift.tfm",
                                       "--fill",
                                       fill });
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const auto  zero    = zem::readImage<ScalarImage>(m_Folder.File("fill0.nii.gz"));
  const auto  other   = zem::readImage<ScalarImage>(m_Folder.File("fill-7.5.nii.gz"));
  std::size_t outside = 0;
  for (std::size_t k = 0; k < zero->GetBufferedRegion().GetNumberOfPixels(); ++k)
  {
    const double a = zero->GetBufferPointer()[k];
    const double b = other->GetBufferPointer()[k];
    // The phantom is nowhere near 0 inside: 0 marks the outside.
    if (a == 0.0)
    {
      // The run with fill 0 decides which voxels are outside, and the other run must agree
      // exactly: -7.5 there and an identical value elsewhere. Mixing the fill value into voxels at
      // the border would make the two differ.
      ++outside;
      EXPECT_EQ(b, -7.5);
    }
    else
    {
      EXPECT_EQ(b, a);
    }
  }
  // Makes sure the outside branch was taken for a good part of the image; with no voxel outside,
  // the loop would pass without testing the fill value.
  EXPECT_GT(outside, zero->GetBufferedRegion().GetNumberOfPixels() / 4);
}
} // namespace
