/*
 * Checks the compressed NIfTI output of zem::writeImage against the plain .nii that ITK writes for
 * the same image. Scalar images and vector fields of several sizes are written with a set number
 * of threads, inflated with zlib and compared byte for byte with the file from
 * itk::ImageFileWriter. The compressed file is also read back through ITK and compared bit for bit
 * with the image in memory. A last test writes one image with three thread counts and expects
 * identical files.
 */
#include "framework/zemFileFormats.h"
#include "framework/zemImageDataCheck.h"
#include "framework/zemImageIO.h"
#include "zemTestFiles.h"
#include "zemTestImages.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
// The comma expression runs the registration while the constants of this namespace are
// initialized, before gtest starts a test, and leaves true as the value.
const bool formatsRegistered = (zem::registerImageFormats(), true);

std::vector<char>
FileBytes(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes a gzip file holds, all members joined.
std::vector<char>
Inflated(const std::string & path)
{
  std::vector<char> bytes;
  const gzFile      file = gzopen(path.c_str(), "rb");
  std::vector<char> buffer(1 << 16);
  int               read = 0;
  // gzread carries on across joined gzip members, returns 0 at the end and a negative number on an
  // error. Both end the loop, so data that stops inflating gives a short result, which the
  // caller's comparison rejects.
  while ((read = gzread(file, buffer.data(), static_cast<unsigned int>(buffer.size()))) > 0)
  {
    bytes.insert(bytes.end(), buffer.data(), buffer.data() + read);
  }
  gzclose(file);
  return bytes;
}

template<typename TImage>
void
WriteWithLibrary(const TImage * image, const std::string & path)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

template<typename TImage>
bool
SameBits(const TImage * a, const TImage * b)
{
  // Comparing the regions first keeps memcmp within both buffers. Comparing bits also tells 0.0
  // from -0.0, which == on the values would not.
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() &&
         std::memcmp(a->GetBufferPointer(),
                     b->GetBufferPointer(),
                     a->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType)) == 0;
}

struct Case
{
  std::array<unsigned int, 3> size;
  unsigned int                threads;
};

// Up to 48^3 fields: 2.6 MB, and a 100 x 90 x 80 field of 17 MB that spans several pieces.
const Case cases[] = {
  { { { 1, 1, 1 } }, 1 },      { { { 17, 16, 18 } }, 2 }, { { { 31, 33, 29 } }, 3 },
  { { { 48, 48, 48 } }, 4 },   { { { 100, 90, 80 } }, 1 }, { { { 100, 90, 80 } }, 5 },
};

zemtest::Grid
CaseGrid(const Case & c)
{
  zemtest::Grid g;
  g.size    = c.size;
  g.spacing = { { 1.5, 0.75, 2.0 } };
  g.origin  = { { -10.0, 3.5, 7.25 } };
  return g;
}

// A .nii.gz holds exactly the bytes of the library's plain .nii of the same image, and
// the library reads back the same voxels, whatever the size and the number of threads.
template<typename TImage>
void
ExpectLibraryBytes(const TImage * image, const Case & c)
{
  zemtest::TempFolder folder;
  const std::string   deflated = folder.File("image.nii.gz");
  const std::string   plain    = folder.File("plain.nii");
  {
    // The inner block ends the life of this object before the library writes its own file.
    zemtest::WorkUnitScope threads(c.threads);
    zem::writeImage<TImage>(image, deflated);
  }
  WriteWithLibrary<TImage>(image, plain);

  const std::vector<char> bytes = FileBytes(deflated);
  // ASSERT leaves the function if the file is too short, before the two bytes are indexed. The
  // gzip signature needs its own check because gzopen also reads uncompressed files, so Inflated
  // alone would accept a plain .nii under this name.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_TRUE(Inflated(deflated) == FileBytes(plain));

  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(deflated);
  reader->Update();
  EXPECT_TRUE(SameBits<TImage>(reader->GetOutput(), image));
  EXPECT_TRUE(zem::imageDataIsComplete(reader->GetImageIO(), deflated));

  // Nothing but the two files is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), std::filesystem::directory_iterator()),
            2);
}
} // namespace

TEST(zemDeflatedNifti, ImagesHoldTheLibraryBytes)
{
  for (const Case & c : cases)
  {
    // Packs the size into one number for the failure message: 17 x 16 x 18 shows as 17016018.
    SCOPED_TRACE(c.size[0] * 1000000 + c.size[1] * 1000 + c.size[2]);
    SCOPED_TRACE(c.threads);
    const ScalarImage::Pointer image = zemtest::MakeScalar(
      CaseGrid(c), [](const ScalarImage::PointType & p) { return p[0] < 0.0 ? 0.0 : std::sin(p[0] * p[1]) + p[2]; });
    ExpectLibraryBytes<ScalarImage>(image, c);
  }
}

TEST(zemDeflatedNifti, FieldsHoldTheLibraryBytes)
{
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.size[0] * 1000000 + c.size[1] * 1000 + c.size[2]);
    SCOPED_TRACE(c.threads);
    const VectorField::Pointer field = zemtest::MakeField(
      CaseGrid(c),
      [](const VectorField::PointType & p) { return zemtest::Vec(std::cos(p[0]), 0.0, p[1] * 1e-3 - p[2]); });
    ExpectLibraryBytes<VectorField>(field, c);
  }
}

// The bytes do not depend on the number of threads.
TEST(zemDeflatedNifti, SameFileForAnyThreadCount)
{
  // Only the size of this case, 100 x 90 x 80, is used; the thread counts come from the loop
  // below.
  const Case                 c     = cases[5];
  const ScalarImage::Pointer image = zemtest::MakeScalar(
    CaseGrid(c), [](const ScalarImage::PointType & p) { return std::floor(p[0] * 0.1) * std::cos(p[1] + p[2]); });
  zemtest::TempFolder folder;
  std::vector<char>   first;
  for (unsigned int threads : { 1u, 2u, 7u })
  {
    SCOPED_TRACE(threads);
    zemtest::WorkUnitScope count(threads);
    const std::string    path = folder.File("image" + std::to_string(threads) + ".nii.gz");
    zem::writeImage<ScalarImage>(image, path);
    const std::vector<char> bytes = FileBytes(path);
    // The file written with one thread becomes the reference and matches itself trivially. The
    // files for 2 and 7 threads are the ones really compared.
    if (first.empty())
    {
      first = bytes;
    }
    EXPECT_TRUE(bytes == first);
  }
}
