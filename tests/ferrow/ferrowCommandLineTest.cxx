// The command line, and the program run end to end in a fresh folder.

#include "ferrowCommandLine.h"
#include "framework/zemFileFormats.h"
#include "ferrowLogJacobian.h"
#include "zemTestImages.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkImageRegionConstIterator.h"

#include "gtest/gtest.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

ferrow::Param
Parse(std::vector<std::string> arguments)
{
  // The program name takes the place of argv[0]. It goes in before any pointer is taken, since an
  // insertion moves the strings.
  arguments.insert(arguments.begin(), "ferrow");
  std::vector<char *> argv;
  for (std::string & argument : arguments)
  {
    // The pointers refer to this function's own copy of the strings, which must stay unchanged
    // until parsing ends. For an empty argument the pointer leads to the terminating zero, which
    // is a valid empty C string.
    argv.push_back(&argument[0]);
  }
  ferrow::Param param;
  ferrow::parseParameters(static_cast<int>(argv.size()), argv.data(), param);
  return param;
}

// Returns the whole content, also of binary image files. A file that cannot be opened gives an
// empty string rather than an error.
std::string
ReadText(const fs::path & path)
{
  std::ifstream      in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Size, spacing and origin differ from axis to axis, so exchanged axes or a lost origin show up in
// the comparisons.
zemtest::Grid
FieldGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 20, 18, 16 } };
  grid.spacing = { { 1.2, 1.0, 1.5 } };
  grid.origin  = { { -4.0, 2.5, 10.0 } };
  return grid;
}

// A smooth field of a couple of voxels, in the layout the registration program writes:
// three double components per voxel.
VectorField::Pointer
SmoothField(double amplitude)
{
  return zemtest::MakeField(
    FieldGrid(),
    [amplitude](const VectorField::PointType & p)
    {
      // The peak lies near the middle of FieldGrid: along axis 0 the middle is -4 + 0.5 * 19 * 1.2
      // = 7.4, along axis 1 it is 2.5 + 0.5 * 17 = 11, and along axis 2 it is 21.25 against 21
      // here.
      const double g =
        std::exp(-((p[0] - 7.4) * (p[0] - 7.4) + (p[1] - 11.0) * (p[1] - 11.0) + (p[2] - 21.0) * (p[2] - 21.0)) / 30.0);
      // An amplitude of 2.5 gives (2.5, -1.25, 2) at the peak; an amplitude of 0 gives the zero
      // field that forward Euler refuses.
      return zemtest::Vec(amplitude * g, -0.5 * amplitude * g, 0.8 * amplitude * g);
    });
}

FloatScalarImage::Pointer
ConstantImage(const zemtest::Grid & grid, float value)
{
  return zemtest::MakeImage<FloatScalarImage>(grid, [value](const FloatScalarImage::PointType &) { return value; });
}

// The file format follows the extension of path. A failed write throws, which fails the calling
// test.
template<typename TImage>
void
Write(const TImage * image, const fs::path & path)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(path.string());
  writer->Update();
}

// The reader converts whatever component type the file holds to float, so this cannot tell which
// type was written; the test of the default run asks the file's header for that.
FloatScalarImage::Pointer
ReadMap(const fs::path & path)
{
  auto reader = itk::ImageFileReader<FloatScalarImage>::New();
  reader->SetFileName(path.string());
  reader->Update();
  return reader->GetOutput();
}

// Runs the program in a fresh temporary folder.
class FerrowProgram : public ::testing::Test
{
protected:
  // What one run left behind: the exit status, or -1 when the program did not end by exiting, and
  // the full text of both console streams.
  struct Result
  {
    int         status;
    std::string out;
    std::string err;
  };

  void
  SetUp() override
  {
    // The test process writes the inputs and reads the maps itself, so it needs the formats as
    // well as the program does.
    zem::registerImageFormats();
    std::string pattern = (fs::temp_directory_path() / "ferrow-test-XXXXXX").string();
    // mkdtemp replaces the six X in place and creates the folder, so pattern holds the real name
    // afterwards. On failure the assertion leaves SetUp and the test body is not run.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    m_Folder = pattern;
    // The console logs stay apart from the files under test. This folder also serves as the input
    // that is a folder instead of a file.
    m_Logs   = m_Folder / "logs";
    fs::create_directory(m_Logs);
  }

  void
  TearDown() override
  {
    // With an error code the removal does not throw, so a failed cleanup does not change the
    // outcome of the test.
    std::error_code ignored;
    fs::remove_all(m_Folder, ignored);
  }

  Result
  Run(const std::string & arguments) const
  {
    // Running inside the folder lets the tests use bare file names and puts the default output
    // there. The arguments reach the shell unquoted, so it splits them, and '' becomes an empty
    // argument. FERROW_EXE must be a string literal, as it is joined to its neighbours at compile
    // time.
    const std::string command = "cd '" + m_Folder.string() + "' && '" FERROW_EXE "' " + arguments + " > '" +
                                (m_Logs / "out").string() + "' 2> '" + (m_Logs / "err").string() + "'";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, from which the exit code has to be extracted. The logs
    // are read right away because the next run overwrites them.
    return { WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(m_Logs / "out"), ReadText(m_Logs / "err") };
  }

  // The files the run left in the folder, besides the inputs and the console logs.
  std::vector<std::string>
  NewFiles(const std::vector<std::string> & inputs) const
  {
    std::vector<std::string> files;
    // Looks at the top level, in no fixed order. The callers expect at most one new file, so the
    // names need no sorting.
    for (const fs::directory_entry & entry : fs::directory_iterator(m_Folder))
    {
      const std::string name = entry.path().filename().string();
      if (name != "logs" && std::find(inputs.begin(), inputs.end(), name) == inputs.end())
      {
        files.push_back(name);
      }
    }
    return files;
  }

  fs::path m_Folder;
  fs::path m_Logs;
};

void
ExpectSameMap(const FloatScalarImage * written, const FloatScalarImage * expected)
{
  // A fatal failure leaves this helper, not the test that called it. Equal regions are required
  // for the two iterators to stay in step.
  ASSERT_EQ(written->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
  for (unsigned int i = 0; i < 3; ++i)
  {
    // The geometry gets a tolerance because some formats, NIfTI among them, store it in single
    // precision.
    EXPECT_NEAR(written->GetSpacing()[i], expected->GetSpacing()[i], 1e-6);
    EXPECT_NEAR(written->GetOrigin()[i], expected->GetOrigin()[i], 1e-6);
  }
  itk::ImageRegionConstIterator<FloatScalarImage> a(written, written->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<FloatScalarImage> b(expected, expected->GetLargestPossibleRegion());
  double                                          largest = 0.0;
  for (; !a.IsAtEnd(); ++a, ++b)
  {
    // Exact equality: the map is made of floats and is stored as floats, so nothing may be lost on
    // the way. Stopping at the first difference avoids up to 20 * 18 * 16 = 5760 messages, and a
    // NaN fails as well.
    ASSERT_EQ(a.Get(), b.Get());
    largest = std::max(largest, std::abs(static_cast<double>(b.Get())));
  }
  EXPECT_GT(largest, 0.01); // a map worth comparing
}
} // namespace

TEST(FerrowCommandLine, OptionsFillTheRecord)
{
  struct Case
  {
    const char *             name;
    std::vector<std::string> arguments;
    std::string              input;
    std::string              output;
    std::string              mask;
    float                    factor;
    bool                     forwardEuler;
  };
  // Any scheme number other than 0 selects forward Euler. The case 0.5 shows that it is not cut to
  // an integer first, which would give 0, and -1 that a value may start with a dash. An empty mask
  // text stays empty and does not become "null".
  const Case cases[] = {
    { "defaults", { "-i", "v.mha" }, "v.mha", "LogJacobian.mha", "null", 1.0f, false },
    { "long names",
      { "--input-svf",
        "a.nii",
        "--output-svf",
        "b.nrrd",
        "--mask",
        "m.mha",
        "--scaling-factor",
        "0.1",
        "--numerical-scheme",
        "1" },
      "a.nii",
      "b.nrrd",
      "m.mha",
      0.1f,
      true },
    { "scheme 0", { "-i", "v", "-z", "0" }, "v", "LogJacobian.mha", "null", 1.0f, false },
    { "scheme 2", { "-i", "v", "-z", "2" }, "v", "LogJacobian.mha", "null", 1.0f, true },
    { "scheme 0.5", { "-i", "v", "-z", "0.5" }, "v", "LogJacobian.mha", "null", 1.0f, true },
    { "scheme -1", { "-i", "v", "-z", "-1" }, "v", "LogJacobian.mha", "null", 1.0f, true },
    { "empty mask text", { "-i", "v", "-m", "" }, "v", "LogJacobian.mha", "", 1.0f, false },
    { "factor -1", { "-s", "-1", "-i", "v" }, "v", "LogJacobian.mha", "null", -1.0f, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const ferrow::Param param = Parse(c.arguments);
    EXPECT_EQ(param.inputVelocityFieldPath, c.input);
    EXPECT_EQ(param.outputImagePath, c.output);
    EXPECT_EQ(param.maskImagePath, c.mask);
    EXPECT_EQ(param.scalingFactor, c.factor);
    EXPECT_EQ(param.numericalScheme, c.forwardEuler);
  }
}

TEST(FerrowCommandLine, MaskTextNullMeansNoMaskAndAnythingElseIsAPath)
{
  // This test does not use the FerrowProgram fixture, so it registers the formats itself.
  zem::registerImageFormats();
  EXPECT_EQ(ferrow::readMask("null"), nullptr);
  // The match is on the whole text and its case: "NULL" and "null.mha" are looked up as files, and
  // so is the empty text.
  for (const char * path : { "", "NULL", "null.mha" })
  {
    SCOPED_TRACE(path);
    try
    {
      ferrow::readMask(path);
      // Reached when readMask returns normally. The failure is not fatal, so the remaining paths
      // are still tried.
      ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error & error)
    {
      EXPECT_EQ(std::string(error.what()), std::string("Could not read the mask \"") + path + "\": no such file.");
    }
  }
}

TEST(FerrowCommandLine, MaskOnAnotherGridIsRefused)
{
  const zemtest::Grid             grid  = FieldGrid();
  const FloatVectorField::Pointer field = zemtest::MakeImage<FloatVectorField>(
    grid, [](const FloatVectorField::PointType &) { return FloatVectorField::PixelType(0.0f); });
  // The matching grid must pass first; otherwise a check that refused every mask would satisfy the
  // rest of the test.
  EXPECT_NO_THROW(ferrow::checkMaskGrid(field, ConstantImage(grid, 1.0f)));

  zemtest::Grid smaller = grid;
  smaller.size[2]       = 15;
  zemtest::Grid finer   = grid;
  finer.spacing[0]      = 1.1;
  zemtest::Grid shifted = grid;
  shifted.origin[1] += 0.5;
  zemtest::Grid rotated = grid;
  rotated.rotated       = true;
  // Each grid departs from the field's in one property: size (15 slices for 16), spacing (1.1 for
  // 1.2), origin (half a voxel) or direction. A check that skipped one of them would let its grid
  // through.
  for (const zemtest::Grid & other : { smaller, finer, shifted, rotated })
  {
    EXPECT_THROW(ferrow::checkMaskGrid(field, ConstantImage(other, 1.0f)), std::runtime_error);
  }
}

TEST_F(FerrowProgram, HelpAndVersion)
{
  const Result help = Run("--help");
  EXPECT_EQ(help.status, 0);
  for (const char * text : { "-i <string>,  --input-svf <string>",
                             "-o <string>,  --output-svf <string>",
                             "-m <string>,  --mask <string>",
                             "-s <double>,  --scaling-factor <double>",
                             "-z <bool>,  --numerical-scheme <bool>",
                             "(required)  Path to the input stationary velocity field",
                             "\b\b\bDESCRIPTION\nIterative Log Jacobian Map Computation" })
  {
    // The texts are searched one by one, so their order and the layout between them are free. The
    // three backspaces before DESCRIPTION are real bytes of the redirected output and are matched
    // as such.
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }

  const Result version = Run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("version: 1.0"), std::string::npos);
  EXPECT_TRUE(NewFiles({}).empty());
}

TEST_F(FerrowProgram, ParseErrorsEndWithStatusOne)
{
  struct Case
  {
    const char * arguments;
    const char * error;
  };
  // In turn: a required option left out, an unknown option, a value that is not a number, and an
  // option without its value.
  const Case cases[] = {
    { "-o map.mha", "Required argument missing: input-svf" },
    { "-i v.mha --unknown 1", "--unknown" },
    { "-i v.mha -s abc", "abc" },
    { "-i v.mha -z", "Missing a value for this argument!" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.arguments);
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 1);
    // The 12 characters of the prefix tell a parse error from a failure of the run itself, which
    // also ends with status 1 but starts with "Error: ".
    EXPECT_EQ(result.err.compare(0, 12, "PARSE ERROR:"), 0) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_TRUE(NewFiles({}).empty());
  }
}

TEST_F(FerrowProgram, WritesTheMapOfADoubleVectorField)
{
  const VectorField::Pointer velocity = SmoothField(2.5);
  Write(velocity.GetPointer(), m_Folder / "velocity.mha");
  // Read back through the program's own reader, so the expected maps start from the same
  // single-precision vectors as the program's.
  const FloatVectorField::Pointer single = ferrow::readVelocityField((m_Folder / "velocity.mha").string());

  const Result result = Run("-i velocity.mha");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(NewFiles({ "velocity.mha" }), std::vector<std::string>{ "LogJacobian.mha" });

  // Opens the header without a reader, which would hide the stored type by converting it.
  const itk::ImageIOBase::Pointer io = itk::ImageIOFactory::CreateImageIO((m_Folder / "LogJacobian.mha").c_str(),
                                                                          itk::ImageIOFactory::FileModeEnum::ReadMode);
  ASSERT_NE(io, nullptr);
  io->SetFileName((m_Folder / "LogJacobian.mha").string());
  io->ReadImageInformation();
  EXPECT_EQ(io->GetNumberOfDimensions(), 3u);
  EXPECT_EQ(io->GetNumberOfComponents(), 1u);
  EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::FLOAT);
  // The defaults are no mask, factor 1 and scaling and squaring.
  ExpectSameMap(ReadMap(m_Folder / "LogJacobian.mha"), ferrow::computeLogJacobian(single, nullptr, 1.0f, false));

  // The options reach the computation; "null" is no mask; the format follows the extension.
  const FloatScalarImage::Pointer mask = zemtest::MakeImage<FloatScalarImage>(
    FieldGrid(), [](const FloatScalarImage::PointType & p) { return p[0] < 3.0 ? 1.0f : 0.0f; });
  // With origin -4 and spacing 1.2 the mask covers the indices 0 to 5 of axis 0: index 5 lies at
  // 2.0 and index 6 at 3.2. The bump still reaches these voxels, so the masked map is not flat.
  Write(mask.GetPointer(), m_Folder / "mask.nii.gz");
  struct Case
  {
    const char *              arguments;
    const char *              output;
    // Null when the run gets no mask; otherwise the image stored in the mask file.
    FloatScalarImage::Pointer mask;
    float                     factor;
    bool                      forwardEuler;
  };
  const Case cases[] = {
    { "-i velocity.mha -o euler.nii.gz -z 1 -s 0.5 -m mask.nii.gz", "euler.nii.gz", mask, 0.5f, true },
    { "-i velocity.mha -o squaring.nrrd -m null -s -1", "squaring.nrrd", nullptr, -1.0f, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.arguments);
    const Result run = Run(c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Stops here when the file is missing, since ReadMap would throw on it.
    ASSERT_TRUE(fs::exists(m_Folder / c.output));
    ExpectSameMap(ReadMap(m_Folder / c.output), ferrow::computeLogJacobian(single, c.mask, c.factor, c.forwardEuler));
  }
}

TEST_F(FerrowProgram, FailuresEndWithOneErrorLineAndNoMap)
{
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // program runs.
  std::ofstream(m_Folder / "garbage.mha") << "not an image\n";
  Write(SmoothField(0.0).GetPointer(), m_Folder / "zero.mha");
  Write(SmoothField(2.0).GetPointer(), m_Folder / "velocity.mha");
  Write(ConstantImage(FieldGrid(), 1.0f).GetPointer(), m_Folder / "scalar.mha");
  zemtest::Grid otherGrid = FieldGrid();
  otherGrid.size[0]       = 10;
  Write(ConstantImage(otherGrid, 1.0f).GetPointer(), m_Folder / "small-mask.mha");
  // Files that exist before the runs; whatever else NewFiles finds was left by the program.
  const std::vector<std::string> inputs{ "garbage.mha", "zero.mha", "velocity.mha", "scalar.mha", "small-mask.mha" };

  struct Case
  {
    const char * arguments;
    const char * error;
  };
  const Case cases[] = {
    // Reading the inputs.
    { "-i missing.mha", "Could not read the velocity field \"missing.mha\": no such file." },
    { "-i logs", "Could not read the velocity field \"logs\": it is a folder." },
    { "-i garbage.mha",
      "Could not read the velocity field \"garbage.mha\": no registered image format handles this file name." },
    { "-i scalar.mha",
      "Could not read the velocity field \"scalar.mha\": it holds 1 component(s) per voxel instead of 3." },
    { "-i velocity.mha -m missing.mha", "Could not read the mask \"missing.mha\": no such file." },
    { "-i velocity.mha -m ''", "Could not read the mask \"\": no such file." },
    { "-i velocity.mha -m velocity.mha",
      "Could not read the mask \"velocity.mha\": it holds 3 component(s) per voxel instead of 1." },
    { "-i velocity.mha -m small-mask.mha",
      "The mask does not lie on the velocity field's voxel grid (size, origin, spacing and direction must be the "
      "same)." },
    // After reading: the zero divisor of forward Euler, the write.
    { "-i zero.mha -z 1", "ITK ERROR: The constant value used as denominator should not be set to zero" },
    { "-i velocity.mha -s 0 -z 1", "ITK ERROR: The constant value used as denominator should not be set to zero" },
    { "-i velocity.mha -o no-such-folder/map.mha",
      "Could not write the map no-such-folder/map.mha: No such file or directory." },
    { "-i velocity.mha -o map.unknown-format",
      "Could not write the map \"map.unknown-format\": no registered image format handles this file name." },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.arguments);
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 1);
    // The whole error stream is compared, so a warning or a second line fails the case too.
    EXPECT_EQ(result.err, std::string("Error: ") + c.error + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(NewFiles(inputs), std::vector<std::string>{});
  }
}

// Inputs that would give a map from missing data, a NaN map or a run without end, and
// outputs that would destroy an input or leave a broken file: each refused with one line,
// nothing written, no input changed.
TEST_F(FerrowProgram, FaultsAreRefusedAndInputsKept)
{
  Write(SmoothField(2.0).GetPointer(), m_Folder / "velocity.mha");
  const std::string whole = ReadText(m_Folder / "velocity.mha");
  // Half of the file keeps the header whole and cuts the voxel data, which takes 20 * 18 * 16 * 3
  // * 8 = 138240 bytes, far more than the header.
  std::ofstream(m_Folder / "truncated.mha", std::ios::binary) << whole.substr(0, whole.size() / 2);
  // A valid header that announces 300 * 300 * 300 * 3 * 4 = 324000000 bytes of data in the same
  // file, with none following.
  std::ofstream(m_Folder / "header.mha") << "ObjectType = Image\nNDims = 3\nDimSize = 300 300 300\n"
                                            "ElementNumberOfChannels = 3\nElementType = MET_FLOAT\n"
                                            "ElementDataFile = LOCAL\n";
  VectorField::Pointer withNaN                           = SmoothField(2.0);
  // One component of the eighth voxel, so the program must count exactly 1 vector that is not
  // finite.
  withNaN->GetPixelContainer()->GetBufferPointer()[7][1] = std::nan("");
  Write(withNaN.GetPointer(), m_Folder / "nan.mha");
  // A wavy field: scaled far beyond its grid, its exponential folds everywhere.
  Write(zemtest::MakeField(FieldGrid(),
                           [](const VectorField::PointType & p) {
                             // No component exceeds 1 in size, so the field itself is finite and
                             // passes the check of the input. Scaled by 1e5, its vectors are
                             // thousands of times longer than the grid, and the fault shows up in
                             // the finished map.
                             return zemtest::Vec(
                               std::sin(1.3 * p[0] + 0.7 * p[1]), std::cos(1.1 * p[1]), std::sin(0.9 * p[2] + p[0]));
                           })
          .GetPointer(),
        m_Folder / "wavy.mha");
  Write(ConstantImage(FieldGrid(), 0.0f).GetPointer(), m_Folder / "zero-mask.mha");
  // A NaN is not greater than 0, so this mask is as empty as the zero one.
  Write(ConstantImage(FieldGrid(), std::nanf("")).GetPointer(), m_Folder / "nan-mask.mha");
  const std::vector<std::string>     inputs{ "velocity.mha", "truncated.mha", "header.mha",  "nan.mha",
                                         "wavy.mha",     "zero-mask.mha", "nan-mask.mha" };
  std::map<std::string, std::string> before;
  for (const std::string & input : inputs)
  {
    // Taken before the first run, as the reference for the comparison after each case.
    before[input] = ReadText(m_Folder / input);
  }

  struct Case
  {
    const char * arguments;
    std::string  error; // the start of the message
  };
  // The empty mask named as its own output must be refused for the overwrite and not for being
  // empty, so the paths have to be compared before the mask's content is judged.
  const Case cases[] = {
    { "-i truncated.mha",
      "Could not read the velocity field \"truncated.mha\": it holds less data than its header "
      "announces." },
    { "-i header.mha",
      "Could not read the velocity field \"header.mha\": it holds less data than its header "
      "announces." },
    { "-i nan.mha", "The velocity field \"nan.mha\" holds 1 vectors that are not finite." },
    { "-i velocity.mha -m zero-mask.mha", "The mask \"zero-mask.mha\" holds no voxel above 0." },
    { "-i velocity.mha -m nan-mask.mha", "The mask \"nan-mask.mha\" holds no voxel above 0." },
    { "-i velocity.mha -o velocity.mha", "The map \"velocity.mha\" would overwrite the input \"velocity.mha\"." },
    { "-i velocity.mha -m zero-mask.mha -o zero-mask.mha",
      "The map \"zero-mask.mha\" would overwrite the input \"zero-mask.mha\"." },
    { "-i velocity.mha -o map.png", "Could not write the map \"map.png\": " },
    { "-i velocity.mha -z 1 -s 1e6", "Forward Euler would take " },
    { "-i wavy.mha -s 1e5", "The log-Jacobian map is not finite in " },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.arguments);
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.status, 1);
    // rfind from position 0 tests for a prefix, which leaves the end of the message, with its
    // counts or reasons, open.
    EXPECT_EQ(result.err.rfind("Error: " + c.error, 0), 0u) << result.err;
    // The prefix alone would accept further lines after the message; the single newline rules them
    // out.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(NewFiles(inputs), std::vector<std::string>{});
    for (const std::string & input : inputs)
    {
      // NewFiles leaves out the inputs by name and cannot see that one was overwritten, so their
      // content is compared as well.
      EXPECT_EQ(ReadText(m_Folder / input), before[input]) << input;
    }
  }
}
