// Bad input: one line on the error stream naming the option and the path, status 1, and
// nothing written.

#include "ostrandApplyTestSupport.h"

#include "framework/zemFileFormats.h"

#include "itkAffineTransform.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
using namespace zemtest;

/** The inputs of the bad-input runs, written once; every run works on a fresh copy. */
class BadInputs
{
public:
  // A function-local static: the constructor runs on the first call and the same folder then
  // serves later calls in this process. The reference is const, so a test can copy from the folder
  // but gets no way to write into it through this class.
  static const BadInputs &
  Get()
  {
    static const BadInputs inputs;
    return inputs;
  }

  void
  CopyInto(const std::string & folder) const
  {
    // Puts the contents of the source folder straight into the given one. The recursive option is
    // what brings the subfolder "sub" along; with the default options files alone are copied and
    // OutputIsAFolder would find no folder at its output path.
    std::filesystem::copy(m_Folder.Path(), folder, std::filesystem::copy_options::recursive);
  }

private:
  // Registers the formats before the first write, then writes sound inputs next to the faulty
  // ones. The file names are repeated as plain strings in the case table, so renaming one here
  // means renaming it there.
  BadInputs()
  {
    zem::registerImageFormats();
    zem::registerTransformFormats();
    const Grid g = ApplyGrid(12);
    zem::writeImage<ScalarImage>(MakePhantom(g), m_Folder.File("ref.nii.gz"));
    zem::writeImage<ScalarImage>(MakeWarpedPhantom(g, 1.0), m_Folder.File("in.nii.gz"));
    zem::writeImage<VectorField>(MakeKnownDisplacement(g, 1.0), m_Folder.File("v.mha"));
    // x -> x - 2 (x - c) along the first axis: a reflection, which no map undoes smoothly.
    const PhantomFrame frame(g);
    // With the centre at 5, a point at 7 gets the vector -4 and lands on 3. The derivative along
    // that axis is 1 - 2 = -1 everywhere, so the field reads as well-formed vectors and fails only
    // once its inverse is asked for.
    zem::writeImage<VectorField>(
      MakeField(g, [&frame](const VectorField::PointType & p) { return Vec(-2.0 * (p[0] - frame.centre[0]), 0, 0); }),
      m_Folder.File("folded.mha"));
    // A new affine transform is the identity. Its values do not matter: LinearFileAsField needs a
    // readable linear file to which the keyword "velocity" cannot apply.
    auto linear = itk::AffineTransform<double, 3>::New();
    WriteTransform(linear, m_Folder.File("lin.tfm"));
    auto singular = itk::AffineTransform<double, 3>::New();
    auto matrix   = singular->GetMatrix();
    // A zero third row makes the determinant 0, so distinct points land on the same image point
    // and no inverse exists. The matrix here is a copy, hence the SetMatrix call that puts it
    // back.
    matrix(2, 0)  = 0.0;
    matrix(2, 1)  = 0.0;
    matrix(2, 2)  = 0.0;
    singular->SetMatrix(matrix);
    WriteTransform(singular, m_Folder.File("singular.tfm"));
    // A readable image whose one fault is its dimension; Allocate(true) sets its pixels to zero,
    // so the file holds defined values.
    auto slice = itk::Image<double, 2>::New();
    slice->SetRegions(itk::Image<double, 2>::SizeType{ { 8, 8 } });
    slice->Allocate(true);
    WriteAny<itk::Image<double, 2>>(slice, m_Folder.File("slice2d.nii.gz"));
    WriteText(m_Folder.File("garbage.txt"), "not a transformation\n");
    WriteText(m_Folder.File("points.csv"), "x,y,z\n1,2,3\n");
    WriteText(m_Folder.File("bad.csv"), "x,y,z\n1,2,3\n4,five,6\n");
    std::filesystem::create_directory(m_Folder.File("sub"));
  }

  // Has to live as long as the instance, because CopyInto reads from it again for each run.
  TempFolder m_Folder;
};

// One row of the case table: a command line with a single fault and the text its message must
// contain.
struct BadCase
{
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *             name;
  // The words after the program name. Paths are relative to the folder of the run, which lets the
  // expected message be written out in full.
  std::vector<std::string> args;
  std::string              named; // option and path, as the message must name them
  std::string              says;  // more of the message; empty: nothing more required
};

class ApplyBadInput : public ::testing::TestWithParam<BadCase>
{
};

// Takes a snapshot of a fresh copy, runs the program once in it and checks the status, the message
// and the folder. The message is added to the checks so that a failing case shows what was
// printed.
TEST_P(ApplyBadInput, OneLineNamingOptionAndPathStatusOneNothingWritten)
{
  const BadCase & c = GetParam();
  TempFolder      folder;
  BadInputs::Get().CopyInto(folder.Path());
  // Taken after the copy and before the run, so that any difference found at the end comes from
  // the program.
  const auto      before = FolderContents(folder.Path());
  const RunResult run    = RunApplyIn(folder.Path(), c.args);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  // An empty string is found at position 0, so a case that leaves this field empty passes here
  // without a special branch.
  EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  // Guards the next check: for an empty string find returns npos and size() - 1 wraps round to
  // that same value, so silence would count as one line.
  ASSERT_FALSE(run.err.empty());
  // The first newline must be the last character. "a\nb\n" fails with 1 against 3, and a message
  // without a closing newline fails because find returns npos.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(FolderContents(folder.Path()), before);
}

// A complete and valid resampling call. Cases built on it add one faulty option, so the error can
// be put down to that option.
const std::vector<std::string> grid{ "-r", "ref.nii.gz", "-i", "in.nii.gz", "-o", "out.nii.gz" };

// Takes the first list by value, so the shared base list stays as it is. Adding "-t" and
// "missing.mha" to its six words gives eight.
std::vector<std::string>
With(std::vector<std::string> args, const std::vector<std::string> & more)
{
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The expected text uses the long option name even where the short one is typed: "-i" is reported
// as "--input" and the second word of "--points" as "--points-output". A chain element is reported
// as "-t" with its keywords still attached. Where two options conflict or one is lacking, the last
// field names the other one.
INSTANTIATE_TEST_SUITE_P(
  Cases,
  ApplyBadInput,
  ::testing::Values(
    BadCase{ "MissingInput",
             { "-r", "ref.nii.gz", "-i", "missing.nii.gz", "-o", "out.nii.gz" },
             "--input missing.nii.gz",
             "" },
    BadCase{ "MissingReference",
             { "-r", "missing.nii.gz", "-i", "in.nii.gz", "-o", "out.nii.gz" },
             "--reference missing.nii.gz",
             "" },
    BadCase{ "MissingTransform", With(grid, { "-t", "missing.mha" }), "-t missing.mha", "does not exist" },
    BadCase{ "GarbageTransform", With(grid, { "-t", "garbage.txt" }), "-t garbage.txt", "" },
    BadCase{ "ScalarImageAsField", With(grid, { "-t", "ref.nii.gz" }), "-t ref.nii.gz", "3-vectors" },
    BadCase{ "LinearFileAsField", With(grid, { "-t", "lin.tfm,velocity" }), "-t lin.tfm,velocity", "" },
    BadCase{ "SingularInverse",
             With(grid, { "-t", "singular.tfm,inverse" }),
             "-t singular.tfm,inverse",
             "cannot be inverted" },
    BadCase{ "FoldedInverse",
             With(grid, { "-t", "folded.mha,displacement,inverse" }),
             "-t folded.mha,displacement,inverse",
             "cannot be inverted" },
    BadCase{ "MisspeltKeyword", With(grid, { "-t", "v.mha,inversed" }), "-t v.mha,inversed", "inversed" },
    BadCase{ "TwoDimensionalInput",
             { "-r", "ref.nii.gz", "-i", "slice2d.nii.gz", "-o", "out.nii.gz" },
             "--input slice2d.nii.gz",
             "" },
    BadCase{ "TwoDimensionalReference",
             { "-r", "slice2d.nii.gz", "-i", "in.nii.gz", "-o", "out.nii.gz" },
             "--reference slice2d.nii.gz",
             "" },
    BadCase{ "OutputFolderMissing",
             { "-r", "ref.nii.gz", "-i", "in.nii.gz", "-o", "none/out.nii.gz" },
             "--output none/out.nii.gz",
             "folder" },
    BadCase{ "OutputIsAFolder", { "-r", "ref.nii.gz", "-i", "in.nii.gz", "-o", "sub" }, "--output sub", "folder" },
    BadCase{ "OutputOverwritesInput",
             { "-r", "ref.nii.gz", "-i", "in.nii.gz", "-o", "in.nii.gz" },
             "--output in.nii.gz",
             "overwrite" },
    BadCase{ "OutputOverwritesTransform",
             With(grid, { "-t", "v.mha", "--write-field", "v.mha" }),
             "--write-field v.mha",
             "overwrite" },
    BadCase{ "FieldOfUnknownFormat",
             With(grid, { "--write-field", "field.unknown" }),
             "--write-field field.unknown",
             "format" },
    BadCase{ "SameOutputTwice", With(grid, { "--write-field", "out.nii.gz" }), "--write-field out.nii.gz", "--output" },
    BadCase{ "PointsOutputFolderMissing",
             { "--points", "points.csv", "none/out.csv" },
             "--points-output none/out.csv",
             "folder" },
    BadCase{ "MalformedPoints", { "--points", "bad.csv", "out.csv" }, "--points bad.csv", "line 3" },
    BadCase{ "MissingPoints", { "--points", "missing.csv", "out.csv" }, "--points missing.csv", "" },
    BadCase{ "UnknownInterpolation", With(grid, { "-n", "cubic" }), "--interpolation cubic", "" },
    BadCase{ "BadLabelSigma", With(grid, { "--label-sigma", "2cm" }), "--label-sigma 2cm", "" },
    BadCase{ "InputWithoutOutput", { "-r", "ref.nii.gz", "-i", "in.nii.gz" }, "--input in.nii.gz", "--output" },
    BadCase{ "FieldWithoutReference", { "--write-field", "field.mha" }, "--write-field field.mha", "--reference" },
    BadCase{ "LabelModeOnAnIntensityImage", With(grid, { "-n", "label" }), "--input in.nii.gz", "label" }),
  [](const ::testing::TestParamInfo<BadCase> & info) { return std::string(info.param.name); });
} // namespace

namespace
{
using namespace zemtest;

// The table's tests run under the suite name "Cases/ApplyBadInput", so this plain test can use the
// bare name without a clash of fixtures. A filter on "ApplyBadInput.*" selects this test alone.
TEST(ApplyBadInput, UnwritableOutputFolder)
{
  TempFolder folder;
  BadInputs::Get().CopyInto(folder.Path());
  std::filesystem::create_directory(folder.File("locked"));
  // Replaces the whole mode: the owner may list and enter the folder but not create a file in it,
  // and group and others get nothing.
  std::filesystem::permissions(folder.File("locked"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root writes into a read-only folder: under root the program runs as an unprivileged user.
  User         unprivileged{};
  // Stays null unless the test runs as root. The object it may point to is declared outside the
  // branch so that it is still alive when the program is started.
  const User * user = nullptr;
  if (RunningAsRoot())
  {
    unprivileged = UnprivilegedUser();
    // Comes after the copy and the locked folder, so that both exist when the folder changes
    // hands.
    GiveTo(unprivileged, folder.Path());
    user = &unprivileged;
  }
  // Taken after the test's own last change, so the locked folder is part of the baseline.
  const auto      before = FolderContents(folder.Path());
  const RunResult run =
    RunProgramIn(OSTRAND_APPLY_EXE, folder.Path(), { "-r", "ref.nii.gz", "-i", "in.nii.gz", "-o", "locked/out.nii.gz" }, user);
  // Stops here, because the remaining checks say nothing about the program if it did not run as
  // the intended user.
  ASSERT_NE(run.status, 126) << "root could not be given up";
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--output locked/out.nii.gz"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("not writable"), std::string::npos) << run.err;
  EXPECT_EQ(FolderContents(folder.Path()), before);
}
} // namespace
