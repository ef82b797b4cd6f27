// Hostile inputs and interrupted runs: every case ends with status 1 and one line on the
// error stream naming what is wrong, leaves no output of the run and changes no input;
// or it ends with the sound result.

#include "ostrandTestRun.h"

#include "framework/zemLinearLogarithm.h"

#include "itkAffineTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkTransformFileWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using zemtest::ReadFile;
using zemtest::RunFolder;
using zemtest::RunOstrandIn;
using zemtest::RunResult;
using zemtest::WriteText;

// A checksum of every regular file under folder (links followed), by path.
std::map<std::string, std::size_t>
Checksums(const std::string & folder)
{
  std::map<std::string, std::size_t> sums;
  for (const auto & entry : fs::recursive_directory_iterator(folder))
  {
    std::error_code error;
    if (fs::is_regular_file(entry.path(), error))
    {
      sums[entry.path().string()] = std::hash<std::string>{}(ReadFile(entry.path().string()));
    }
  }
  return sums;
}

// Patches bytes of a file in place.
void
Patch(const std::string & path, std::size_t offset, const void * bytes, std::size_t count)
{
  std::string content = ReadFile(path);
  content.replace(offset, count, static_cast<const char *>(bytes), count);
  WriteText(path, content);
}

template<typename T>
void
PatchValue(const std::string & path, std::size_t offset, T value)
{
  Patch(path, offset, &value, sizeof(T));
}

void
Gzip(const std::string & from, const std::string & to)
{
  const std::string content = ReadFile(from);
  const gzFile      out     = gzopen(to.c_str(), "wb");
  gzwrite(out, content.data(), static_cast<unsigned int>(content.size()));
  gzclose(out);
}

// Replaces the first occurrence of a header line's text.
void
EditText(const std::string & path, const std::string & from, const std::string & to)
{
  std::string content = ReadFile(path);
  const auto  at      = content.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  content.replace(at, from.size(), to);
  WriteText(path, content);
}

zemtest::Grid
Grid()
{
  return zemtest::PairGrid();
}

void
WriteScalar(const std::string & path, const std::function<double(const ScalarImage::PointType &)> & f)
{
  zem::writeImage<ScalarImage>(zemtest::MakeScalar(Grid(), f), path);
}

// A copy of the fixed image as single-file NIfTI, with header bytes changed.
template<typename T>
std::function<void(const std::string &)>
NiftiWith(const char * name, std::size_t offset, T value, bool gzip = false)
{
  return [=](const std::string & folder)
  {
    const std::string plain = folder + "/plain.nii";
    zem::writeImage<ScalarImage>(zemtest::MakePhantom(Grid()), plain);
    PatchValue(plain, offset, value);
    if (gzip)
    {
      Gzip(plain, folder + "/" + name);
      fs::remove(plain);
    }
    else
    {
      fs::rename(plain, folder + "/" + name);
    }
  };
}

// A copy of the fixed image as MetaImage, its header edited.
std::function<void(const std::string &)>
MetaImageWith(const char * name, const std::string & from, const std::string & to)
{
  return [=](const std::string & folder)
  {
    zem::writeImage<ScalarImage>(zemtest::MakePhantom(Grid()), folder + "/" + name);
    EditText(folder + "/" + name, from, to);
  };
}

// sform_code 1 with a NaN first entry, qform_code 0.
void
NanSform(const std::string & folder)
{
  NiftiWith<short>("nan_sform.nii", 254, 1)(folder);
  PatchValue<short>(folder + "/nan_sform.nii", 252, 0);
  PatchValue<float>(folder + "/nan_sform.nii", 280, std::nanf(""));
}

void
WriteAffine(const std::string & path, const itk::Matrix<double, 3, 3> & matrix, const itk::Vector<double, 3> & shift)
{
  auto affine = itk::AffineTransform<double, 3>::New();
  affine->SetCenter(zemtest::MakePhantom(Grid())->GetOrigin());
  affine->SetMatrix(matrix);
  affine->SetTranslation(shift);
  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(path);
  writer->AddTransform(affine);
  writer->Update();
}

std::function<void(const std::string &)>
AffineFile(const char * name, std::array<double, 9> entries)
{
  return [=](const std::string & folder)
  {
    itk::Matrix<double, 3, 3> m;
    for (unsigned int i = 0; i < 9; ++i)
    {
      m[i / 3][i % 3] = entries[i];
    }
    WriteAffine(folder + "/" + name, m, itk::Vector<double, 3>(0.0));
  };
}

const std::vector<std::string> pair{ "-f", "fixed.nii.gz", "-m", "moving.nii.gz" };

std::vector<std::string>
WithPair(std::vector<std::string> args)
{
  args.insert(args.begin(), pair.begin(), pair.end());
  return args;
}

TEST(ostrandFaults, RefusedWithOneLineNoOutputAndInputsUnchanged)
{
  struct Case
  {
    const char *                             family;
    const char *                             name;
    std::vector<std::string>                 args;
    std::string                              err; // the whole error stream, or its start with prefix
    std::function<void(const std::string &)> prepare{};
    bool                                     prefix{ false };
  };
  // NIfTI-1 header offsets: dim at 40, pixdim at 76, vox_offset at 108, qform_code 252,
  // sform_code 254, srow_x at 280.
  const Case cases[] = {
    { "crash",
      "fixed image with a NaN sform",
      { "-f", "nan_sform.nii", "-m", "moving.nii.gz" },
      "Error: Could not read image nan_sform.nii: its header gives an orientation (sform) that is not finite.\n",
      NanSform },
    { "crash",
      "moving image with a NaN sform",
      { "-f", "fixed.nii.gz", "-m", "nan_sform.nii" },
      "Error: Could not read image nan_sform.nii: its header gives an orientation (sform) that is not finite.\n",
      NanSform },
    { "crash",
      "mask with a NaN sform",
      WithPair({ "-M", "nan_sform.nii" }),
      "Could not read the input image (--mask-image nan_sform.nii): its header gives an orientation (sform) that is "
      "not finite.\n",
      NanSform },

    { "nothing read",
      "NIfTI axis of size 0",
      { "-f", "dim0.nii", "-m", "moving.nii.gz" },
      "Error: Could not read image dim0.nii: its header gives axis 1 a size of 0.\n",
      NiftiWith<short>("dim0.nii", 44, 0) },
    { "nothing read",
      "NIfTI axis of negative size",
      { "-f", "fixed.nii.gz", "-m", "dim0.nii" },
      "Error: Could not read image dim0.nii: its header gives axis 1 a size of -108.\n",
      NiftiWith<short>("dim0.nii", 44, -108) },
    { "nothing read",
      "compressed NIfTI with a data offset beyond its data",
      { "-f", "offset.nii.gz", "-m", "moving.nii.gz" },
      "Error: Could not read image offset.nii.gz: its header gives a data offset of ",
      NiftiWith<float>("offset.nii.gz", 108, 1e12f, true),
      true },
    { "nothing read",
      "MetaImage flagged compressed over raw data",
      { "-f", "fixed.nii.gz", "-m", "compressed.mha" },
      "Could not read the input image (--moving-image compressed.mha).\n",
      MetaImageWith("compressed.mha", "CompressedData = False", "CompressedData = True") },
    { "nothing read",
      "MetaImage naming a missing data file",
      { "-f", "fixed.nii.gz", "-m", "missing.mhd" },
      "Could not read the input image (--moving-image missing.mhd).\n",
      [](const std::string & folder)
      {
        zem::writeImage<ScalarImage>(zemtest::MakePhantom(Grid()), folder + "/missing.mhd");
        fs::remove(folder + "/missing.raw");
      } },
    { "nothing read",
      "MetaImage listing missing slice files",
      { "-f", "fixed.nii.gz", "-m", "list.mhd" },
      "Could not read the input image (--moving-image list.mhd).\n",
      [](const std::string & folder)
      {
        zem::writeImage<ScalarImage>(zemtest::MakePhantom(Grid()), folder + "/list.mhd");
        EditText(folder + "/list.mhd", "ElementDataFile = list.raw", "ElementDataFile = LIST\nslice0.raw\nslice1.raw");
      } },
    { "nothing read",
      "MetaImage naming slice files by a pattern, missing",
      { "-f", "fixed.nii.gz", "-m", "pattern.mhd" },
      "Could not read the input image (--moving-image pattern.mhd).\n",
      [](const std::string & folder)
      {
        zem::writeImage<ScalarImage>(zemtest::MakePhantom(Grid()), folder + "/pattern.mhd");
        EditText(folder + "/pattern.mhd", "ElementDataFile = pattern.raw", "ElementDataFile = slice%03d.raw 1 24 1");
      } },
    { "nothing read",
      "MetaImage of zero channels",
      { "-f", "fixed.nii.gz", "-m", "channels.mha" },
      "Error: Could not read image channels.mha: its header gives 0 components per voxel.\n",
      MetaImageWith("channels.mha", "ElementType", "ElementNumberOfChannels = 0\nElementType") },

    { "wrong result",
      "more levels than the image can be halved",
      WithPair({ "-a", "1x1x1x1x1x1x1" }),
      "--iterations 1x1x1x1x1x1x1 asks for 7 levels: the fixed image (24 x 24 x 24 voxels) can be halved for at most "
      "4.\n" },
    { "wrong result",
      "more levels than the image can be halved, LCC rule",
      WithPair({ "-r", "2", "-a", "1x1x1x1x1" }),
      "--iterations 1x1x1x1x1 asks for 5 levels: the fixed image (24 x 24 x 24 voxels) can be halved for at most "
      "4.\n" },
    { "wrong result",
      "velocity field smoothing wider than the kernel",
      WithPair({ "-d", "54" }),
      "The smoothing of --velocity-field-sigma 54 (72 voxels) is wider than the registration's Gaussian kernel of 59 "
      "voxels: at most ",
      nullptr,
      true },
    { "wrong result",
      "update field smoothing wider than the kernel, LCC rule",
      WithPair({ "-r", "2", "-u", "60" }),
      "The smoothing of --update-field-sigma 60 (80 voxels) is wider than the registration's Gaussian kernel of 59 "
      "voxels: at most ",
      nullptr,
      true },
    { "wrong result",
      "fixed image without contrast, LCC rule",
      { "-f", "zero.nii.gz", "-m", "moving.nii.gz", "-r", "2" },
      "The fixed image (--fixed-image zero.nii.gz) has no contrast (all its voxels are 0).\n",
      [](const std::string & folder) { WriteScalar(folder + "/zero.nii.gz", [](const auto &) { return 0.0; }); } },
    { "wrong result",
      "moving image without contrast",
      { "-f", "fixed.nii.gz", "-m", "zero.nii.gz" },
      "The moving image (--moving-image zero.nii.gz) has no contrast (all its voxels are 0).\n",
      [](const std::string & folder) { WriteScalar(folder + "/zero.nii.gz", [](const auto &) { return 0.0; }); } },
    { "wrong result",
      "moving image with a NaN voxel",
      { "-f", "fixed.nii.gz", "-m", "nan.nii.gz" },
      "The moving image (--moving-image nan.nii.gz) holds 1 voxels that are not finite (NaN or infinite).\n",
      [](const std::string & folder)
      {
        // The 101st voxel of the double data after the 352-byte header.
        NiftiWith<double>("nan.nii", 352 + 8 * 100, std::nan(""), true)(folder);
        fs::rename(folder + "/nan.nii", folder + "/nan.nii.gz");
      } },
    { "wrong result",
      "fixed image of values beyond single precision",
      { "-f", "huge.nrrd", "-m", "moving.nii.gz", "-r", "2" },
      "The fixed image (--fixed-image huge.nrrd) holds values beyond +-",
      [](const std::string & folder)
      { WriteScalar(folder + "/huge.nrrd", [](const ScalarImage::PointType & p) { return p[0] > 0 ? 1e300 : 0.0; }); },
      true },
    { "wrong result",
      "tiny sigma_i",
      WithPair({ "-r", "2", "-S", "1e-300" }),
      "Sigma_i must lie between 0.0001 and 10000.\n" },
    { "wrong result",
      "tiny maximum step length",
      WithPair({ "-l", "1e-300" }),
      "Maximum step length must be 0 (no limit) or between 1e-06 and a finite number of voxels.\n" },
    { "wrong result",
      "true field of the right size on another grid",
      WithPair({ "-r", "2", "-V", "-a", "1", "-T", "moved.mha" }),
      "The true field --true-field moved.mha is not on the grid of the fixed image.\n",
      [](const std::string & folder)
      {
        zemtest::Grid moved = Grid();
        moved.origin[0] += 100.0;
        zem::writeImage<VectorField>(zemtest::MakeKnownDisplacement(moved, 1.0), folder + "/moved.mha");
      } },
    { "wrong result",
      "singular linear transformation",
      WithPair({ "--initial-linear-transform", "singular.tfm" }),
      "The initial linear transformation --initial-linear-transform singular.tfm is not invertible.\n",
      AffineFile("singular.tfm", { 1, 0, 0, 0, 1, 0, 0, 0, 0 }) },
    { "wrong result",
      "reflection as linear transformation",
      WithPair({ "--initial-linear-transform", "mirror.tfm" }),
      "The initial linear transformation --initial-linear-transform mirror.tfm reverses orientation (a reflection): "
      "no stationary velocity field flows to it.\n",
      AffineFile("mirror.tfm", { -1, 0, 0, 0, 1, 0, 0, 0, 1 }) },
    { "wrong result",
      "half turn as linear transformation",
      WithPair({ "--initial-linear-transform", "half.tfm" }),
      "The initial linear transformation --initial-linear-transform half.tfm has an eigenvalue on the negative real "
      "axis (as a rotation by 180 degrees): it has no principal logarithm.\n",
      AffineFile("half.tfm", { -1, 0, 0, 0, -1, 0, 0, 0, 1 }) },
    { "wrong result",
      "zero similarity window, LCC rule",
      WithPair({ "-r", "2", "-C", "0" }),
      "The value of --Sim-Cr-sigma must be greater than 0 with --update-rule 2.\n" },

    { "lost file",
      "two outputs on one file",
      WithPair({ "-t", "same.mha", "--output-displacement-field", "same.mha" }),
      "--output-transform same.mha and --output-displacement-field same.mha name the same file.\n" },
    { "lost file",
      "two outputs on one file through a link",
      WithPair({ "-t", "same.mha", "-i", "alias.mha" }),
      "--output-transform same.mha and --output-image alias.mha name the same file.\n",
      [](const std::string & folder) { fs::create_symlink("same.mha", folder + "/alias.mha"); } },
    { "lost file",
      "output linked to a device",
      WithPair({ "-t", "full.mha" }),
      "--output-transform full.mha is not a regular file.\n",
      [](const std::string & folder) { fs::create_symlink("/dev/full", folder + "/full.mha"); } },
    { "lost file",
      "output image in a format without double pixels",
      WithPair({ "-i", "out.png" }),
      "Could not write --output-image out.png: ",
      nullptr,
      true },
    { "lost file",
      "field in a format without vectors",
      WithPair({ "--output-displacement-field", "field.png" }),
      "Could not write --output-displacement-field field.png: ",
      nullptr,
      true },
    { "lost file",
      "output in a folder that takes no files",
      WithPair({ "-i", "/proc/out.nii.gz" }),
      "Could not write --output-image /proc/out.nii.gz: ",
      nullptr,
      true },
    { "lost file",
      "output name longer than the file system takes",
      WithPair({ "-i", std::string(300, 'n') + ".nii" }),
      "Could not write --output-image " + std::string(300, 'n') + ".nii: ",
      nullptr,
      true },

    { "message",
      "iteration list of letters",
      WithPair({ "-a", "abc" }),
      "Cannot parse integer. Contains non-digits or is empty.\n" },
    { "message",
      "iteration list ending in a separator",
      WithPair({ "-a", "5x5x" }),
      "Cannot parse integer. Contains non-digits or is empty.\n" },
    { "message",
      "fraction in the iteration list",
      WithPair({ "-a", "2.5x3" }),
      "Cannot parse integer. Contains non-digits or is empty.\n" },
    { "message",
      "iteration count out of bound",
      WithPair({ "-a", "99999999999999999999" }),
      "Cannot parse integer. Out of bound.\n" },
    { "message",
      "true field with several levels",
      WithPair({ "-r", "2", "-V", "-T", "true.mha", "-a", "1x1" }),
      "You cannot compare the results with a true field in a multiresolution setting yet.\n" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(std::string(c.family) + ": " + c.name);
    const RunFolder folder;
    // Outputs of an earlier run, which a failed run must leave alone.
    WriteText(folder.File("output_stationary_velocity_field.mha"), "earlier velocity field\n");
    WriteText(folder.File("metricvalues.csv"), "earlier table\n");
    if (c.prepare)
    {
      c.prepare(folder.Path());
    }
    const auto      before = Checksums(folder.Path());
    const RunResult r      = RunOstrandIn(folder.Path(), c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    if (c.prefix)
    {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    else
    {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find(c.err.substr(0, 20)), std::string::npos) << "the error is on standard output too";
    // Nothing new, nothing changed, no temporary left.
    EXPECT_TRUE(Checksums(folder.Path()) == before);
    for (const auto & entry : fs::directory_iterator(folder.Path()))
    {
      EXPECT_NE(entry.path().filename().string().rfind(".zem-", 0), 0u) << entry.path();
    }
  }
}

// The run takes place, with the sound result.
TEST(ostrandFaults, SoundResults)
{
  {
    SCOPED_TRACE("no iterations: the table still has its header");
    const RunFolder folder;
    const RunResult r = RunOstrandIn(folder.Path(), WithPair({ "-a", "0" }));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string table = ReadFile(folder.File("metricvalues.csv"));
    EXPECT_EQ(table.rfind("Iteration, MSE before", 0), 0u) << table;
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1);
  }
  {
    SCOPED_TRACE("the help tells the real defaults and units");
    RunResult r = zemtest::RunOstrand({ "--help" });
    EXPECT_EQ(r.status, 0);
    // The usage text wraps its lines.
    std::string        words;
    std::istringstream text(r.out);
    for (std::string word; text >> word;)
    {
      words += word + " ";
    }
    r.out = words;
    EXPECT_NE(r.out.find("LCC similarity (default 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not available: no smoothing at all (default 0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(voxel units; SSD rules, and the LCC rule with --preset accurate)"), std::string::npos)
      << r.out;
  }
}

// For every point p of the grid farther than margin from its border: the written
// displacement against the affine map's, largest difference.
double
LargestErrorInside(const VectorField * field, const itk::AffineTransform<double, 3> * affine, double radius)
{
  double     largest = 0.0;
  const auto centre  = affine->GetCenter();
  for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    VectorField::PointType p;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    if (p.EuclideanDistanceTo(centre) > radius)
    {
      continue;
    }
    const auto expected = affine->TransformPoint(p) - p;
    largest             = std::max(largest, (it.Get() - expected).GetNorm());
  }
  return largest;
}

// With no iteration, the displacement written is the exponential of the initial velocity
// field: the linear transformation itself, up to the exponential's discretisation.
TEST(ostrandFaults, LinearInitialTransformIsTheExponentialOfItsVelocityField)
{
  struct Case
  {
    const char *          name;
    std::array<double, 9> matrix;
    double                tolerance; // mm, within 5 mm of the centre: (A - I)x + t as velocity is 3.7 mm off
                                     // for the rotation, 0.05 mm for the scaling
  };
  const double c       = std::cos(M_PI / 2.0);
  const double s       = std::sin(M_PI / 2.0);
  const Case   cases[] = {
      { "rotation by 90 degrees", { c, -s, 0, s, c, 0, 0, 0, 1 }, 0.05 },
      { "scaling by 1.1", { 1.1, 0, 0, 0, 1.1, 0, 0, 0, 1.1 }, 0.005 },
      { "shear", { 1, 0.3, 0, 0, 1, 0, 0, 0, 1 }, 0.005 },
  };
  const ScalarImage::Pointer fixed = zemtest::MakePhantom(Grid());
  // The centre of the grid, so that the flow of every point near it stays on the grid.
  itk::ContinuousIndex<double, 3> middle;
  for (unsigned int d = 0; d < 3; ++d)
  {
    middle[d] = 0.5 * (fixed->GetLargestPossibleRegion().GetSize(d) - 1);
  }
  ScalarImage::PointType centre;
  fixed->TransformContinuousIndexToPhysicalPoint(middle, centre);
  for (const Case & k : cases)
  {
    SCOPED_TRACE(k.name);
    const RunFolder folder;
    auto            affine = itk::AffineTransform<double, 3>::New();
    affine->SetCenter(centre);
    itk::Matrix<double, 3, 3> m;
    for (unsigned int i = 0; i < 9; ++i)
    {
      m[i / 3][i % 3] = k.matrix[i];
    }
    affine->SetMatrix(m);
    itk::Vector<double, 3> shift;
    shift[0] = 0.5;
    shift[1] = -0.25;
    shift[2] = 0.0;
    affine->SetTranslation(shift);
    auto writer = itk::TransformFileWriterTemplate<double>::New();
    writer->SetFileName(folder.File("affine.tfm"));
    writer->AddTransform(affine);
    writer->Update();

    const RunResult r =
      RunOstrandIn(folder.Path(), WithPair({ "-a", "0", "-d", "0", "--initial-linear-transform", "affine.tfm" }));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto field = zem::readDisplacementField<double>(folder.File("output_displacement_field.mha"));
    EXPECT_LT(LargestErrorInside(field->GetParametersAsVectorField(), affine, 5.0), k.tolerance);
  }
}

// An interrupted run: whatever the moment, every output name holds either the earlier
// file or a complete new one, and no temporary is left. The moments are taken from the
// stage labels the run prints, so that most fall while the outputs are written.
TEST(ostrandFaults, InterruptedRunLeavesOldOrCompleteFiles)
{
  const char * outputs[] = {
    "output_stationary_velocity_field.mha", "output_displacement_field.mha", "output_image.nii.gz", "metricvalues.csv"
  };
  struct Moment
  {
    const char * label; // sent once standard output shows this
    int          delay; // microseconds after it
  };
  const Moment moments[] = {
    { "STARTING MAIN PROGRAM", 0 },
    { "Writing stationary velocity field", 0 },
    { "Writing stationary velocity field", 300 },
    { "Writing stationary velocity field", 1500 },
    { "Writing displacement field", 0 },
    { "Writing displacement field", 800 },
    { "Writing image", 0 },
    { "Writing image", 500 },
    { "Writing image", 2000 },
    { "Writing image", 6000 },
  };
  int interruptedWhileWriting = 0;
  for (const int signal : { SIGINT, SIGTERM })
  {
    for (const Moment & moment : moments)
    {
      SCOPED_TRACE(std::string(strsignal(signal)) + " " + std::to_string(moment.delay) + " us after \"" + moment.label +
                   "\"");
      const RunFolder folder;
      for (const char * output : outputs)
      {
        WriteText(folder.File(output), "earlier\n");
      }
      int console[2];
      ASSERT_EQ(pipe(console), 0);
      const pid_t pid = fork();
      if (pid == 0)
      {
        const int null = open("/dev/null", O_WRONLY);
        if (chdir(folder.Path().c_str()) != 0 || dup2(console[1], 1) < 0 || dup2(null, 2) < 0)
        {
          _exit(127);
        }
        close(console[0]);
        std::vector<std::string> args = WithPair({ "-a", "2x2" });
        args.insert(args.begin(), OSTRAND_EXE);
        std::vector<char *> argv;
        for (std::string & a : args)
        {
          argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
      }
      close(console[1]);
      std::string shown;
      char        c = 0;
      while (shown.find(moment.label) == std::string::npos && read(console[0], &c, 1) == 1)
      {
        shown += c;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(moment.delay));
      kill(pid, signal);
      // Whatever the run still prints, so that it never waits on a full pipe.
      while (read(console[0], &c, 1) == 1)
      {
        shown += c;
      }
      close(console[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      // Killed by the signal, or over before it came.
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
      if (WIFSIGNALED(status) && shown.find("Writing") != std::string::npos)
      {
        ++interruptedWhileWriting;
      }
      for (const auto & entry : fs::directory_iterator(folder.Path()))
      {
        EXPECT_NE(entry.path().filename().string().rfind(".zem-", 0), 0u) << entry.path();
      }
      int renewed = 0;
      for (const char * output : outputs)
      {
        const std::string content = ReadFile(folder.File(output));
        if (content == "earlier\n" || std::string(output) == "metricvalues.csv")
        {
          continue;
        }
        ++renewed;
        // A complete new file: it reads back whole.
        SCOPED_TRACE(output);
        if (std::string(output) == "output_image.nii.gz")
        {
          EXPECT_NO_THROW(zem::readImage<ScalarImage>(folder.File(output)));
        }
        else
        {
          EXPECT_NO_THROW(zem::readDisplacementField<double>(folder.File(output)));
        }
      }
      // The outputs are put in place together: all old, or all new.
      EXPECT_TRUE(renewed == 0 || renewed == 3) << renewed;
    }
  }
  EXPECT_GT(interruptedWhileWriting, 0) << "no signal came while the outputs were written";
}
} // namespace
