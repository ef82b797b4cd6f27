/*
 * Writes images, linear transforms and vector fields into a temporary folder, reads them back
 * through the zem functions and compares grids, voxels, parameters or mapped points with the
 * originals. Small builders supply the same known image, field, affine and Euler transform to many
 * tests, and the Expect helpers hold the comparisons. Other tests damage, omit or mismatch files
 * and compare the text of the resulting runtime error. The file formats have to be registered
 * before a test runs, which the first constant sees to. Each test makes its own folder, so none
 * relies on files from another.
 */
#include "framework/zemFileFormats.h"
#include "framework/zemImageIO.h"
#include "zemTestFiles.h"
#include "zemTestImages.h"
#include "zemUnprivileged.h"

#include "itkCenteredAffineTransform.h"
#include "transform/itkStationaryVelocityFieldTransform.h"
#include "itkCenteredEuler3DTransform.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIterator.h"
#include "itkTransformFileWriter.h"
#include "itkTranslationTransform.h"
#include "itkVersorRigid3DTransform.h"

#include <gtest/gtest.h>

#include "hdf5.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace
{
// Both registrations run during the initialization of this constant, ahead of main's test run; the
// constant itself carries no information.
const bool formatsRegistered = (zem::registerImageFormats(), zem::registerTransformFormats(), true);

// The three sizes, spacings and origin coordinates all differ and the axes are rotated, so a
// reader or writer that swaps axes or drops the direction changes the grid visibly.
zemtest::Grid
TestGrid()
{
  zemtest::Grid g;
  g.size    = { { 17, 16, 18 } };
  g.spacing = { { 1.5, 0.75, 2.0 } };
  g.origin  = { { -10.0, 3.5, 7.25 } };
  g.rotated = true;
  return g;
}

// The value depends on the physical point with a different weight for each axis, so voxels stored
// in the wrong order do not match.
ScalarImage::Pointer
TestImage()
{
  return zemtest::MakeScalar(TestGrid(),
                             [](const ScalarImage::PointType & p) { return 0.5 * p[0] - p[1] + 0.25 * p[2]; });
}

// The regions must be equal exactly, while spacing, origin and direction may differ by the
// tolerance, because some formats round them. The caller picks the tolerance to suit the format.
template<typename TImage>
void
ExpectSameGrid(const TImage * a, const TImage * b, double tolerance)
{
  EXPECT_EQ(a->GetLargestPossibleRegion(), b->GetLargestPossibleRegion());
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(a->GetSpacing()[i], b->GetSpacing()[i], tolerance);
    EXPECT_NEAR(a->GetOrigin()[i], b->GetOrigin()[i], tolerance);
    for (unsigned int j = 0; j < 3; ++j)
    {
      EXPECT_NEAR(a->GetDirection()[i][j], b->GetDirection()[i][j], tolerance);
    }
  }
}

TEST(zemImageIO, ImageRoundTripInEachFormat)
{
  zemtest::TempFolder  folder;
  ScalarImage::Pointer image   = TestImage();
  const char *         names[] = { "image.mha", "image.nii.gz", "image.nrrd" };
  for (const char * name : names)
  {
    SCOPED_TRACE(name);
    const std::string path = folder.File(name);
    zem::writeImage<ScalarImage>(image, path);

    // The header is queried on its own first: this gives dimensions and pixel type without the
    // checks on voxels that follow.
    const itk::ImageIOBase::Pointer io = zem::readImageInformation(path);
    EXPECT_EQ(io->GetNumberOfDimensions(), 3u);
    EXPECT_EQ(io->GetPixelType(), itk::IOPixelEnum::SCALAR);
    EXPECT_EQ(io->GetDimensions(0), 17u);

    const ScalarImage::Pointer read = zem::readImage<ScalarImage>(path);
    // NIfTI stores the grid in single precision.
    ExpectSameGrid<ScalarImage>(read, image, 1e-5);
    itk::ImageRegionConstIterator<ScalarImage> a(read, read->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<ScalarImage> b(image, image->GetLargestPossibleRegion());
    // Mismatches are counted and reported once, since an expectation per voxel could print 17 x 16
    // x 18 = 4896 failures. The comparison is exact: the tolerance above is for the grid only.
    unsigned int                               differences = 0;
    for (; !a.IsAtEnd(); ++a, ++b)
    {
      differences += a.Get() != b.Get();
    }
    EXPECT_EQ(differences, 0u);
  }
}

// The completeness check inflates compressed MetaImage data and follows data files:
// sound files of those layouts must still read, large ones included.
TEST(zemImageIO, CompressedAndSeparateMetaImageDataRead)
{
  zemtest::TempFolder folder;
  zemtest::Grid       grid;
  grid.size = { { 128, 128, 48 } }; // 6 MB of doubles
  const ScalarImage::Pointer image =
    zemtest::MakeScalar(grid, [](const ScalarImage::PointType & p) { return std::sin(p[0] * 0.37) * p[1] + p[2]; });
  // An .mha keeps header and voxels in one file, while an .mhd is a text header that names a
  // separate data file. The three names cover compressed data in both layouts and uncompressed
  // data in a separate file.
  for (const char * name : { "compressed.mha", "compressed.mhd", "plain.mhd" })
  {
    SCOPED_TRACE(name);
    auto writer = itk::ImageFileWriter<ScalarImage>::New();
    writer->SetInput(image);
    writer->SetFileName(folder.File(name));
    // rfind with position 0 only tests the start of the name: it gives 0 for "compressed.mha" and
    // npos for "plain.mhd".
    writer->SetUseCompression(std::string(name).rfind("compressed", 0) == 0);
    writer->Update();
    const ScalarImage::Pointer read = zem::readImage<ScalarImage>(folder.File(name));
    // The last voxel, at offset 128 * 128 * 48 - 1 = 786431, is right only if the data were read
    // to their end.
    EXPECT_EQ(read->GetPixelContainer()->GetBufferPointer()[grid.size[0] * grid.size[1] * grid.size[2] - 1],
              image->GetPixelContainer()->GetBufferPointer()[grid.size[0] * grid.size[1] * grid.size[2] - 1]);
  }
}

TEST(zemImageIO, ImageReadsConvertToDouble)
{
  zemtest::TempFolder folder;
  using ShortImage = itk::Image<short, 3>;
  // The cast drops the fraction, so the stored shorts are the reference for the comparison below,
  // not the function they were made from.
  auto shorts      = zemtest::MakeImage<ShortImage>(
    TestGrid(), [](const ShortImage::PointType & p) { return static_cast<short>(p[0] * 10.0); });
  const std::string path = folder.File("shorts.nii.gz");
  {
    auto writer = itk::ImageFileWriter<ShortImage>::New();
    writer->SetInput(shorts);
    writer->SetFileName(path);
    writer->Update();
  }
  // The header query must report the type in the file, even though readImage then delivers
  // doubles.
  EXPECT_EQ(zem::readImageInformation(path)->GetComponentType(), itk::IOComponentEnum::SHORT);
  const ScalarImage::Pointer read  = zem::readImage<ScalarImage>(path);
  ShortImage::IndexType      index = { { 3, 4, 5 } };
  // Every short has an exact double, so equality needs no tolerance.
  EXPECT_EQ(read->GetPixel(index), static_cast<double>(shorts->GetPixel(index)));
}
} // namespace

namespace
{
// Truncates a file to a fraction of its size.
void
Truncate(const std::string & path, double fraction)
{
  // The product is cut to whole bytes: 1001 bytes at 0.6 leave 600. The file is changed in place,
  // so the caller has to have finished writing it.
  const auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size * fraction));
}

TEST(zemImageIO, UnreadableFilesGiveMessages)
{
  zemtest::TempFolder folder;
  const std::string   missing   = folder.File("missing.nii.gz");
  const std::string   directory = folder.File("folder.nii");
  // A directory with an image extension exists as a path but cannot be read as a file, which a
  // mere test for existence would miss.
  std::filesystem::create_directory(directory);
  const std::string noise = folder.File("noise.xyz");
  zemtest::WriteText(noise, std::string(300, '\x7f'));
  const std::string fakeMeta = folder.File("fake.mha");
  zemtest::WriteText(fakeMeta, "this is not an image\n");
  const std::string emptyNifti = folder.File("empty.nii");
  zemtest::WriteText(emptyNifti, "");

  struct Case
  {
    const std::string & path;
  };
  for (const std::string & path : { missing, directory, noise, fakeMeta, emptyNifti })
  {
    SCOPED_TRACE(path);
    // The two functions report the same failure differently: the header query names the path, the
    // image read gives a fixed sentence.
    EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::readImageInformation(path); }), "Could not read image " + path + ".");
    EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::readImage<ScalarImage>(path); }), "Could not read the input image.");
  }
}

// The header stands at the front of these files and survives the cut, so only a read of the voxels
// can notice the damage. In cut.nii the voxels take 4896 * 8 = 39168 bytes, so keeping 60 %
// removes well over a third of them.
TEST(zemImageIO, DamagedDataPassesHeaderButNotImageRead)
{
  zemtest::TempFolder folder;
  const char *        names[] = { "cut.mha", "cut.nii", "cut.nii.gz", "cut.nrrd" };
  for (const char * name : names)
  {
    SCOPED_TRACE(name);
    const std::string path = folder.File(name);
    zem::writeImage<ScalarImage>(TestImage(), path);
    Truncate(path, 0.6);
    EXPECT_EQ(zem::readImageInformation(path)->GetNumberOfDimensions(), 3u);
    EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::readImage<ScalarImage>(path); }), "Could not read the input image.");
  }
}
} // namespace

namespace
{
// TScalar sets the precision of the file. The list holds raw pointers, so the caller's smart
// pointers must keep the transforms alive until the call returns; temporaries in the argument list
// do, as they last to the end of the full expression.
template<typename TScalar>
void
WriteTransforms(const std::string & path, std::initializer_list<const itk::Object *> transforms)
{
  auto writer = itk::TransformFileWriterTemplate<TScalar>::New();
  writer->SetFileName(path);
  for (const itk::Object * t : transforms)
  {
    writer->AddTransform(t);
  }
  writer->Update();
}

// The first nine values are the matrix row by row and the last three the translation (4, -2.5, 7).
// The centre is not among the 12 parameters; ITK keeps it in the fixed parameters, so it is set
// separately and has to be compared separately.
itk::AffineTransform<double, 3>::Pointer
TestAffine()
{
  auto                                            affine = itk::AffineTransform<double, 3>::New();
  itk::AffineTransform<double, 3>::ParametersType p(12);
  const double values[] = { 1.1, 0.2, -0.1, 0.05, 0.9, 0.3, -0.2, 0.1, 1.2, 4.0, -2.5, 7.0 };
  for (unsigned int i = 0; i < 12; ++i)
  {
    p[i] = values[i];
  }
  affine->SetParameters(p);
  itk::AffineTransform<double, 3>::InputPointType centre;
  centre[0] = 10.0;
  centre[1] = -5.0;
  centre[2] = 2.5;
  affine->SetCenter(centre);
  return affine;
}

// The angles are in radians. The flag changes the order in which the three rotations are combined,
// so the same angles give another matrix, and a file that loses the flag maps points differently.
itk::Euler3DTransform<double>::Pointer
TestEuler(bool zyx)
{
  auto euler = itk::Euler3DTransform<double>::New();
  euler->SetComputeZYX(zyx);
  euler->SetRotation(0.1, -0.3, 0.25);
  itk::Euler3DTransform<double>::OutputVectorType translation;
  translation[0] = -3.0;
  translation[1] = 1.5;
  translation[2] = 8.0;
  euler->SetTranslation(translation);
  itk::Euler3DTransform<double>::InputPointType centre;
  centre[0] = 20.0;
  centre[1] = 4.0;
  centre[2] = -6.0;
  euler->SetCenter(centre);
  return euler;
}

// Compares where points land and not the parameters, so the two transforms may be of different
// classes. This suits kinds that are read back in another form.
void
ExpectSameMapping(const itk::Transform<double, 3, 3> * a, const itk::Transform<double, 3, 3> * b)
{
  const double corners[][3] = { { 0, 0, 0 }, { 30, -12, 5 }, { -7, 22, 40 } };
  for (const auto & c : corners)
  {
    itk::Point<double, 3> p;
    p[0]                           = c[0];
    p[1]                           = c[1];
    p[2]                           = c[2];
    const itk::Point<double, 3> qa = a->TransformPoint(p);
    const itk::Point<double, 3> qb = b->TransformPoint(p);
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_NEAR(qa[d], qb[d], 1e-9);
    }
  }
}

// TTransform is deduced from the original, which is why callers pass a raw pointer from
// GetPointer() and not the smart pointer. The cast then requires the transform read to be of that
// class or one derived from it.
template<typename TTransform>
void
ExpectSameParametersAndCentre(const itk::Transform<double, 3, 3> * read, const TTransform * original, double tolerance)
{
  const auto * same = dynamic_cast<const TTransform *>(read);
  ASSERT_NE(same, nullptr) << read->GetNameOfClass();
  // The counts must agree before the loop, which indexes both parameter vectors by the length of
  // the original.
  ASSERT_EQ(same->GetNumberOfParameters(), original->GetNumberOfParameters());
  for (unsigned int i = 0; i < original->GetNumberOfParameters(); ++i)
  {
    EXPECT_NEAR(same->GetParameters()[i], original->GetParameters()[i], tolerance);
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(same->GetCenter()[d], original->GetCenter()[d], tolerance);
  }
}

TEST(zemImageIO, LinearTransformsKeepKindParametersAndCentre)
{
  zemtest::TempFolder folder;
  const char *        extensions[] = { ".tfm", ".h5", ".mat" };
  for (const char * extension : extensions)
  {
    SCOPED_TRACE(extension);
    const auto affine = TestAffine();
    WriteTransforms<double>(folder.File(std::string("affine") + extension), { affine });
    // The transform returned by the reader is a temporary that lives until this whole statement
    // ends, so the helper can use its raw pointer.
    ExpectSameParametersAndCentre(zem::readLinearTransformation<double>(folder.File(std::string("affine") + extension)),
                                  affine.GetPointer(),
                                  1e-12);

    const auto euler = TestEuler(false);
    WriteTransforms<double>(folder.File(std::string("euler") + extension), { euler });
    ExpectSameParametersAndCentre(
      zem::readLinearTransformation<double>(folder.File(std::string("euler") + extension)), euler.GetPointer(), 1e-12);
  }
  // A single-precision file is read in double precision.
  auto                                           floatAffine = itk::AffineTransform<float, 3>::New();
  itk::AffineTransform<float, 3>::ParametersType floatParameters(12);
  for (unsigned int i = 0; i < 12; ++i)
  {
    // Rounding to float moves 1.2 by about 5e-8, which is why this comparison allows 1e-6 where
    // the double files are held to 1e-12. The centre (10, -5, 2.5) is exact in float.
    floatParameters[i] = static_cast<float>(TestAffine()->GetParameters()[i]);
  }
  floatAffine->SetParameters(floatParameters);
  floatAffine->SetCenter(TestAffine()->GetCenter());
  WriteTransforms<float>(folder.File("float.tfm"), { floatAffine });
  ExpectSameParametersAndCentre(
    zem::readLinearTransformation<double>(folder.File("float.tfm")), TestAffine().GetPointer(), 1e-6);
}

// Kinds whose parameter vector is not the plain matrix-and-translation layout still map
// every point as the transform that was written.
TEST(zemImageIO, DerivedLinearKindsMapPointsAlike)
{
  zemtest::TempFolder folder;

  // This class counts the centre among its parameters, so it has 15 where the plain affine has 12.
  // Reading them as an affine vector would take the centre for the translation.
  auto centredAffine = itk::CenteredAffineTransform<double, 3>::New();
  centredAffine->SetMatrix(TestAffine()->GetMatrix());
  centredAffine->SetCenter(TestAffine()->GetCenter());
  centredAffine->SetTranslation(TestAffine()->GetTranslation());

  auto centredEuler = itk::CenteredEuler3DTransform<double>::New();
  centredEuler->SetRotation(0.2, 0.1, -0.4);
  centredEuler->SetCenter(TestEuler(false)->GetCenter());
  centredEuler->SetTranslation(TestEuler(false)->GetTranslation());

  auto                                          versor = itk::VersorRigid3DTransform<double>::New();
  itk::VersorRigid3DTransform<double>::AxisType axis;
  axis[0] = 0.3;
  axis[1] = -1.0;
  axis[2] = 0.5;
  // The axis need not have length 1, as the versor normalizes it. The file holds three versor
  // components and the translation, not a matrix.
  versor->SetRotation(axis, 0.35);
  versor->SetCenter(TestAffine()->GetCenter());
  versor->SetTranslation(TestEuler(false)->GetTranslation());

  struct Case
  {
    const char *                         name;
    const itk::Transform<double, 3, 3> * transform;
  };
  // Kept in a named smart pointer because the table below stores raw pointers. A temporary would
  // be destroyed at the end of the table's declaration, leaving its entry dangling.
  const auto zyx     = TestEuler(true);
  const Case cases[] = { { "euler-zyx.tfm", zyx },
                         { "centred-affine.tfm", centredAffine },
                         { "centred-euler.tfm", centredEuler },
                         { "versor.tfm", versor } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteTransforms<double>(folder.File(c.name), { c.transform });
    ExpectSameMapping(zem::readLinearTransformation<double>(folder.File(c.name)), c.transform);
  }
}

TEST(zemImageIO, TransformFilesGiveMessages)
{
  zemtest::TempFolder folder;
  // Both transforms are valid on their own; it is the count of two that the reader must refuse.
  WriteTransforms<double>(folder.File("two.tfm"), { TestAffine(), TestEuler(false) });
  zemtest::WriteText(folder.File("none.tfm"), "#Insight Transform File V1.0\n");
  {
    // The group the HDF5 transform format keeps its transforms in, empty.
    const hid_t file = H5Fcreate(folder.File("none.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    // H5Gcreate2 returns an open handle that is closed at once. The group and then the file have
    // to be closed before the reader opens the path, or the contents may not be on disk yet.
    H5Gclose(H5Gcreate2(file, "/TransformGroup", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Fclose(file);
  }
  auto translation = itk::TranslationTransform<double, 3>::New();
  WriteTransforms<double>(folder.File("translation.tfm"), { translation });
  zemtest::WriteText(folder.File("garbage.tfm"), "#Insight Transform File V1.0\n#Transform 0\nTransform: NoSuchKind\n");
  zem::writeImage<ScalarImage>(TestImage(), folder.File("image.mha"));

  struct Case
  {
    std::string name;
    std::string message;
  };
  // The messages separate three stages: the file cannot be parsed, it parses but holds no
  // transform or more than one, or it holds exactly one of a kind that is not accepted. A
  // translation belongs to the last group although it is linear.
  const Case cases[] = { { "two.tfm", "The input file contains more than one transformation." },
                         { "none.tfm", "The input file does not contain any transformation." },
                         { "none.h5", "The input file does not contain any transformation." },
                         { "translation.tfm", "Transformation type not supported." },
                         { "garbage.tfm", "Could not read the input transformation." },
                         { "missing.tfm", "Could not read the input transformation." },
                         { "image.mha", "Could not read the input transformation." },
                         { "", "Could not read the input transformation." } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::readLinearTransformation<double>(folder.File(c.name)); }), c.message);
  }
}

TEST(zemImageIO, WriteFailuresGiveMessages)
{
  zemtest::TempFolder folder;
  const std::string   locked = folder.File("locked");
  std::filesystem::create_directory(locked);
  // The folder can be listed and entered but not written to. Root ignores these bits, so the
  // checks run inside WithoutPrivileges.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  zemtest::WithoutPrivileges(
    folder.Path(),
    [&]
    {
      // Confirms that the folder really refuses writes before relying on it. ASSERT returns from
      // the lambda only, not from the test.
      ASSERT_NE(access(locked.c_str(), W_OK), 0);
      // Three separate causes: the parent folder does not exist, no format claims the extension,
      // and the folder is read-only.
      for (const std::string & path :
           { folder.File("missing/image.mha"), folder.File("image.unknown"), locked + "/image.nii.gz" })
      {
        SCOPED_TRACE(path);
        // The file named, then the library's reason, on one line.
        const std::string message =
          zemtest::RuntimeErrorOf([&] { zem::writeImage<ScalarImage>(TestImage(), path); });
        // Only the start of the message is fixed, since the reason after the colon comes from the
        // library. A failed write must also leave no file behind.
        EXPECT_EQ(message.rfind("Could not write the file " + path + ": ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    });
}
} // namespace

namespace
{
// Each component follows its own function, so swapped components show. Sines and thirds fill the
// whole mantissa, so a detour through single precision would fail the exact comparison.
VectorField::Pointer
TestField()
{
  return zemtest::MakeField(TestGrid(),
                            [](const VectorField::PointType & p)
                            { return zemtest::Vec(std::sin(0.3 * p[0]), 0.1 * p[1] - 0.7, std::cos(p[2]) / 3.0); });
}

// The grid may differ by the tolerance, the vectors not at all. Both iterators advance together
// and only the first is tested for the end, so the regions need the same size.
void
ExpectSameField(const VectorField * a, const VectorField * b, double gridTolerance)
{
  ExpectSameGrid<VectorField>(a, b, gridTolerance);
  itk::ImageRegionConstIterator<VectorField> ia(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<VectorField> ib(b, b->GetLargestPossibleRegion());
  unsigned int                               differences = 0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    differences += ia.Get() != ib.Get();
  }
  EXPECT_EQ(differences, 0u);
}

TEST(zemImageIO, FieldsRoundTrip)
{
  zemtest::TempFolder        folder;
  const VectorField::Pointer field        = TestField();
  auto                       displacement = zem::DisplacementFieldTransform<double, 3>::New();
  displacement->SetParametersAsVectorField(field);
  // Both transforms share the one field object, so every case below is compared with the same
  // reference.
  auto velocity = itk::StationaryVelocityFieldTransform<double, 3>::New();
  velocity->SetParametersAsVectorField(field);

  struct Case
  {
    const char * name;
    bool         asVelocity;
    double       gridTolerance; // NIfTI keeps the grid in single precision
  };
  const Case cases[] = { { "displacement.mha", false, 1e-12 },
                         { "velocity.mha", true, 1e-12 },
                         { "displacement.nii.gz", false, 1e-5 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = folder.File(c.name);
    if (c.asVelocity)
    {
      zem::writeStationaryVelocityFieldTransformation(velocity, path);
    }
    else
    {
      zem::writeDisplacementFieldTransformation(displacement, path);
    }
    const itk::ImageIOBase::Pointer io = zem::readImageInformation(path);
    EXPECT_EQ(io->GetNumberOfDimensions(), 3u);
    EXPECT_EQ(io->GetNumberOfComponents(), 3u);
    EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::DOUBLE);

    // readDisplacementField is used for the velocity file too: both kinds are stored as an image
    // of three doubles per voxel, and the file is read as a plain vector image.
    const auto read = zem::readDisplacementField<double>(path);
    ASSERT_NE(read->GetParametersAsVectorField(), nullptr);
    ExpectSameField(read->GetParametersAsVectorField(), field, c.gridTolerance);
  }
}

TEST(zemImageIO, FieldFailuresGiveMessages)
{
  zemtest::TempFolder folder;
  zem::writeImage<ScalarImage>(TestImage(), folder.File("scalar.mha"));
  zem::writeImage<VectorField>(TestField(), folder.File("cut.mha"));
  Truncate(folder.File("cut.mha"), 0.5);
  // The scalar image is sound but has one component where three are needed; the second file lost
  // half of its data, and the third was never written. All give the same message.
  for (const char * name : { "scalar.mha", "cut.mha", "missing.mha" })
  {
    SCOPED_TRACE(name);
    EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::readDisplacementField<double>(folder.File(name)); }),
              "Could not read the input transformation.");
  }

  auto              velocity     = itk::StationaryVelocityFieldTransform<double, 3>::New();
  auto              displacement = zem::DisplacementFieldTransform<double, 3>::New();
  const std::string path         = folder.File("out.mha");
  // A transform of the other kind, or one without a field.
  EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::writeDisplacementFieldTransformation(velocity, path); }),
            "There is no displacement field to write.");
  // This transform is of the right class but was never given a field, unlike the call before,
  // which passes the wrong class.
  EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::writeDisplacementFieldTransformation(displacement, path); }),
            "There is no displacement field to write.");
  EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::writeStationaryVelocityFieldTransformation(displacement, path); }),
            "There is no stationary velocity field to write.");
  // The refusals must come before the output file is created.
  EXPECT_FALSE(std::filesystem::exists(path));

  // With a field set, the writer gets past its check for one, so the failure below can only come
  // from the folder that does not exist.
  velocity->SetParametersAsVectorField(TestField());
  const std::string missing = folder.File("missing/velocity.mha");
  const std::string message =
    zemtest::RuntimeErrorOf([&] { zem::writeStationaryVelocityFieldTransformation(velocity, missing); });
  EXPECT_EQ(message.rfind("Could not write the file " + missing + ": ", 0), 0u) << message;
}
} // namespace
