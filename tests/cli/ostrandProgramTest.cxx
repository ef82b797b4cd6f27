/*
 * Runs the ostrand command line on small image pairs and checks what a user gets from it: exit
 * status, both text streams and the files written. The end-to-end tests start from a fresh folder,
 * run the program there with relative file names, and then read the outputs back through the same
 * image library. Option handling is covered by one table of cases that share a single checking
 * loop. The last two tests skip the program and call its summary printer directly on a method
 * object, catching std::cout in a buffer. That capture swaps a process-wide stream buffer, so it
 * has to end before anything else relies on the stream.
 */
#include "ostrandProgram.h"
#include "ostrandTestRun.h"

#include "framework/zemImageIO.h"
#include "framework/zemMemoryBudget.h"
#include "framework/zemResampling.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using zemtest::RunFolder;
using zemtest::RunOstrandIn;
using zemtest::RunResult;

using MethodType = zem::LCCzedEzadiz<ScalarImage, ScalarImage, double>;

// Everything written to the standard output stream while it lives.
class StdoutCapture
{
public:
  // rdbuf with an argument installs the new buffer and returns the old one, so a single call both
  // starts the capture and keeps what is needed to undo it.
  StdoutCapture()
    : m_Saved(std::cout.rdbuf(m_Text.rdbuf()))
  {
  }
  // The body runs before the members are destroyed, so std::cout is already off m_Text's buffer
  // when that buffer goes away. Leaving a scope early, through a failed ASSERT or an exception,
  // restores the stream the same way.
  ~StdoutCapture() { std::cout.rdbuf(m_Saved); }
  // A copy would put the saved buffer back a second time, possibly in the middle of another
  // capture, so one object stands for one redirection.
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &
  operator=(const StdoutCapture &) = delete;

  // The text so far, returned by value, so it stays valid after the capture has ended. Reading
  // does not clear the buffer: a later call returns the earlier text again with whatever followed
  // it.
  std::string
  Text() const
  {
    return m_Text.str();
  }

private:
  // Must stay declared before m_Saved: members are initialised in declaration order, and the
  // initialiser of m_Saved already uses this stream's buffer.
  std::ostringstream m_Text;
  // The buffer std::cout had before the capture. It is borrowed, to be put back and not deleted
  // here.
  std::streambuf *   m_Saved;
};

// The output file holds a 3-D image of double components, components per voxel, on the
// grid of the fixed image file.
void
ExpectOnFixedGrid(const std::string & path, const std::string & fixedPath, unsigned int components)
{
  // The helper is called for several files in a row; the trace adds the path to a failure that
  // would otherwise show only a line of this function.
  SCOPED_TRACE(path);
  // A failed ASSERT leaves this helper but not the calling test, so the caller goes on to its
  // other files. It also requires the helper to return void.
  ASSERT_TRUE(std::filesystem::exists(path));
  // Only the header information is requested, which is enough for the checks on size, type and
  // geometry below.
  const itk::ImageIOBase::Pointer io    = zem::readImageInformation(path);
  const itk::ImageIOBase::Pointer fixed = zem::readImageInformation(fixedPath);
  // The loop below indexes axes 0 to 2, so a file of another dimension has to stop here.
  ASSERT_EQ(io->GetNumberOfDimensions(), 3u);
  EXPECT_EQ(io->GetNumberOfComponents(), components);
  EXPECT_EQ(io->GetComponentType(), itk::IOComponentEnum::DOUBLE);
  // Voxel counts must match exactly. Spacing, origin and direction get a tolerance of 1e-6,
  // because a NIfTI header holds its geometry in single precision and the fields are written in
  // another format.
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_EQ(io->GetDimensions(d), fixed->GetDimensions(d));
    EXPECT_NEAR(io->GetSpacing(d), fixed->GetSpacing(d), 1e-6);
    EXPECT_NEAR(io->GetOrigin(d), fixed->GetOrigin(d), 1e-6);
    for (unsigned int e = 0; e < 3; ++e)
    {
      // GetDirection(d) is the direction vector of axis d and e runs over its components, so the
      // two loops compare all nine direction cosines.
      EXPECT_NEAR(io->GetDirection(d)[e], fixed->GetDirection(d)[e], 1e-6);
    }
  }
}

// The length of the longest vector in a field file, found by visiting every voxel; a vector (3, 4,
// 0) counts as 5. The search starts at 0, so a field of zeros gives exactly 0 and a test for more
// than 0 means that at least one voxel moved.
double
LargestVector(const std::string & path)
{
  // The next line takes a plain pointer out of this transform, so the transform is kept in a
  // variable of its own for as long as the loop reads the field.
  const auto          transform = zem::readDisplacementField<double>(path);
  const VectorField * field     = transform->GetParametersAsVectorField();
  double              largest   = 0.0;
  for (itk::ImageRegionConstIterator<VectorField> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    // The norm is taken in the units of the stored components; the voxel spacing plays no part.
    largest = std::max(largest, it.Get().GetNorm());
  }
  return largest;
}

// Pins the complete standard output of a plain LCC run, character for character, and then looks at
// the three files. Any change to a label, its padding or the order of the lines has to be made
// here as well.
TEST(ostrandProgram, SuccessfulRunPrintsSummaryStagesAndWritesOutputs)
{
  const RunFolder folder;
  // 2x2 asks for two levels of two iterations, enough to pass through a change of level in a short
  // run. The limit of 1 GiB is 1024 * 1024 * 1024 = 1073741824 bytes, which the summary shows in
  // powers of ten as 1.07 GB.
  const RunResult r =
    RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "2", "-a", "2x2", "--max-memory", "1GiB" });
  EXPECT_EQ(r.status, 0);
  // Compared before the long text, so a warning on the error stream is reported by itself even
  // though the run returned 0.
  EXPECT_EQ(r.err, "");
  // The estimate of this run's shape, against the limit given.
  zem::RunShape shape;
  // The shape has to repeat what the run used: the grid of the fixed image, rule 2 from -r and two
  // levels from 2x2. The expected line is built from the same estimate, so a new memory model does
  // not break this test, but a program that passes a different shape does.
  shape.size       = { 24, 24, 24 };
  shape.updateRule = 2;
  shape.levels     = 2;
  // The defaults, the two iteration levels aside; the LCC rule without verbosity reports
  // no progress, so the registering stage holds only its closing line.
  EXPECT_EQ(r.out,
            "\n"
            "I/O PARAMETERS\n"
            "  Fixed image path                             : fixed.nii.gz\n"
            "  Moving image path                            : moving.nii.gz\n"
            "  Output image path                            : output_image.nii.gz\n"
            "  Mask image path                            : \n"
            "  Output transformation path                   : output_stationary_velocity_field.mha\n"
            "  Output displacement field path               : output_displacement_field.mha\n"
            "\n"
            "METHOD PARAMETERS\n"
            "  Iterations                                   : [ 2, 2 ]\n"
            "  Similarity metric:                           : LCC\n"
            "  Similarity Criterion standard deviation      : 3 (world unit)\n"
            "  Trade-off parameter                          : 0.15\n"
            "  Boundary Checking                            : true\n"
            "Regularizer: Gaussian Convolution \n"
            "  Stationary velocity field standard deviation : 1.5 (world unit)\n"
            "  Update field standard deviation              : 0 (world unit)\n"
            "  Terms in BCH expansion                       : 2\n"
            "\n"
            "  Interpolator type                     : linear\n"
            "  Estimated peak memory                 : " +
              zem::formatMemorySize(zem::estimatePeakMemory(shape)) +
              " (of 1.07 GB, --max-memory)\n"
              "STARTING MAIN PROGRAM\n"
              "  Registering images                    : Creating images\n"
            "OK\n"
            "  Writing stationary velocity field     : OK\n"
            "  Writing displacement field            : OK\n"
            "  Writing image                        : OK\n"
            "\n");

  // The fixed image defines the output grid. The two fields carry three components per voxel and
  // the resampled image one.
  const std::string fixed = folder.File("fixed.nii.gz");
  ExpectOnFixedGrid(folder.File("output_stationary_velocity_field.mha"), fixed, 3);
  ExpectOnFixedGrid(folder.File("output_displacement_field.mha"), fixed, 3);
  ExpectOnFixedGrid(folder.File("output_image.nii.gz"), fixed, 1);
  // The pair differs, so the registration moved something.
  EXPECT_GT(LargestVector(folder.File("output_stationary_velocity_field.mha")), 0.0);
  EXPECT_GT(LargestVector(folder.File("output_displacement_field.mha")), 0.0);
}

// Repeats the last step of the program by hand: the moving file is resampled through the written
// displacement field and compared with the written image. If the program resampled the
// histogram-matched image instead, the intensities would differ.
TEST(ostrandProgram, ResampledImageIsTheMovingImageAsReadThroughTheField)
{
  // Histogram matching changes the intensities the registration sees, not the image
  // that is resampled at the end.
  const RunFolder folder;
  // No -r is given, so this is an SSD run, the metric that the table below expects by default. One
  // level of two iterations is enough, since the test is about the resampling and not about the
  // quality of the match.
  const RunResult r =
    RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-a", "2", "--use-histogram-matching" });
  // The rest reads the output files, so a failed run stops here with its error text instead of
  // failing later on a missing file.
  ASSERT_EQ(r.status, 0) << r.err;

  // Supplies only the grid for the resampling; its intensities are not used.
  const auto fixed     = zem::readImage<ScalarImage>(folder.File("fixed.nii.gz"));
  const auto moving    = zem::readImage<ScalarImage>(folder.File("moving.nii.gz"));
  const auto transform = zem::readDisplacementField<double>(folder.File("output_displacement_field.mha"));
  // Linear has to agree with the interpolator of the run, which was left at its default; the
  // summary test above expects that default to be linear.
  const auto expected  = zem::resampleImage<ScalarImage, double>(moving,
                                                                fixed->GetOrigin(),
                                                                fixed->GetSpacing(),
                                                                fixed->GetLargestPossibleRegion().GetSize(),
                                                                fixed->GetDirection(),
                                                                transform,
                                                                zem::INTERPOLATOR_LINEAR);
  const auto written   = zem::readImage<ScalarImage>(folder.File("output_image.nii.gz"));
  // The loop below ends on the first iterator alone, so equal sizes are what keeps the second one
  // inside its image.
  ASSERT_EQ(written->GetLargestPossibleRegion().GetSize(), expected->GetLargestPossibleRegion().GetSize());
  double worst = 0.0;
  // Both iterators walk their regions in the same order, so each step compares the same voxel of
  // the two images.
  for (itk::ImageRegionConstIterator<ScalarImage> a(written, written->GetLargestPossibleRegion()),
       b(expected, expected->GetLargestPossibleRegion());
       !a.IsAtEnd();
       ++a, ++b)
  {
    // Keeps the largest absolute difference, so one wrong voxel is enough to fail; an average
    // could hide it.
    worst = std::max(worst, std::abs(a.Get() - b.Get()));
  }
  EXPECT_LT(worst, 1e-6);
}

// One row per option or combination, each run as a complete program call. To cover a new option,
// add a row; the loop at the end needs no change.
TEST(ostrandProgram, OptionsAndTheirChecks)
{
  struct Case
  {
    // Shown in the trace of a failure, so it should tell the row apart from its neighbours.
    const char *             name;
    std::vector<std::string> args; // after -f fixed.nii.gz -m moving.nii.gz
    // The expected exit status, 0 or 1. It also decides whether the loop expects the output files
    // to exist.
    int                      status;
    // The whole of the error stream, not a part of it; rows that succeed expect it to be empty.
    std::string              err;
    // Matched as plain substrings. A part holding several lines also fixes their order and that
    // nothing is printed between them, while separate parts may appear anywhere.
    std::vector<std::string> outHas;   // each must appear on standard output
    std::vector<std::string> outLacks; // none may appear
  };
  // The heading of the summary. A refused row that lists it under outLacks shows that the option
  // was rejected before anything was printed; the row with a true field and three levels expects
  // it, because that run fails only once registering has begun.
  const std::string summary = "I/O PARAMETERS";
  // The closing lines of a complete run. Rows with status 0 ask for them, so stopping early with a
  // good status does not pass.
  const std::string done    = "  Writing image                        : OK\n\n";
  // Rows that run to the end pass a short -a list to stay quick. Neighbouring string literals join
  // into one expected block. The preset row takes its Sigma_i line from presetValues, since that
  // lever is the one it does not override, so a changed preset default does not break the row.
  const Case        cases[] = {
           { "negative step length",
             { "-l", "-1" },
             1,
             "Maximum step length must be greater than or equal to 0.\n",
             {},
             { summary } },
           { "unlimited step length",
             { "-l", "0", "-a", "2" },
             0,
             "",
             { "  Similarity metric:                           : SSD\n"
                      "  Maximum step length                          : 0 (voxel unit)\n",
               done },
             {} },
           { "mask",
             { "-M", "mask.nii.gz", "-r", "2", "-a", "2" },
             0,
             "",
             { "  Mask image path                            : mask.nii.gz\n", done },
             {} },
           { "zero sigma_i", { "-S", "0" }, 1, "Sigma_i must be greater than 0.\n", {}, { summary } },
           // The LCC engine's smoothing would refuse a zero window once the run started.
           { "zero similarity window",
             { "-C", "0", "-r", "2", "-a", "2" },
             1,
             "The value of --Sim-Cr-sigma must be greater than 0 with --update-rule 2.\n",
             {},
             { summary } },
           // The update field sigma is neither checked nor passed, and the method's own
           // deviations are shown whatever was typed.
           { "energy regularisation with a negative update sigma",
             { "-R", "1", "-u", "-1", "-d", "5", "-r", "2", "-a", "2" },
             0,
             "",
             { "  Boundary Checking                            : true\n"
                      "WARNING: This option is currently not available (requires fftw)\n"
                      "Regularizer: none (the fields are not smoothed)\n"
                      "  Terms in BCH expansion",
               done },
             { "Gaussian Convolution", "standard deviation :" } },
           { "negative update sigma with smoothing",
             { "-u", "-1" },
             1,
             "Standard deviation must be greater than or equal to 0.\n",
             {},
             { summary } },
           { "update rule 3", { "-r", "3" }, 1, "Update rule must fit in the range [0,2].\n", {}, { summary } },
           { "gradient type unused by the LCC rule", { "-r", "2", "-g", "7", "-a", "2" }, 0, "", { done }, {} },
           { "gradient type 4 with an SSD rule",
             { "-r", "0", "-g", "4" },
             1,
             "Gradient type must fit in the range [0,3].\n",
             {},
             { summary } },
           { "both initial transformations",
             { "--initial-transform", "init.mha", "--initial-linear-transform", "lin.tfm" },
             1,
             "Cannot initialize with a stationary velocity field and a linear transformation.\n",
             {},
             { summary } },
           { "initial velocity field",
             { "--initial-transform", "init.mha", "-r", "2", "-a", "2" },
             0,
             "",
             { "  Output displacement field path               : output_displacement_field.mha\n"
                      "  Initial displacement field transform         : init.mha\n\n",
               done },
             { "Initial linear transform" } },
           { "initial linear transformation",
             { "--initial-linear-transform", "lin.tfm", "-r", "2", "-a", "2" },
             0,
             "",
             { "  Output displacement field path               : output_displacement_field.mha\n"
                      "  Initial linear transform                     : lin.tfm\n\n",
               done },
             { "Initial displacement field transform" } },
           { "true field with three levels",
             { "-r", "2", "-V", "-T", "true.mha", "-a", "1x1x1" },
             1,
             "You cannot compare the results with a true field in a multiresolution setting yet.\n",
             { summary, "  Registering images                    : " },
             { "Writing" } },
           { "true field with one level",
             { "-r", "2", "-V", "-T", "true.mha", "-a", "2" },
             0,
             "",
             { "0: Metric ", "d(.,true) ", "d(.,Jac(true)) ", done },
             {} },
           { "iteration list ending in a separator",
             { "-a", "10x" },
             1,
             "Cannot parse integer. Contains non-digits or is empty.\n",
             {},
             { summary } },
           // The preset is named and the values in effect are those given over the preset's.
           { "accurate preset with values given",
             { "--preset",
               "accurate",
               "-a",
               "2x2",
               "-S",
               "0.25",
               "-C",
               "2.5",
               "-u",
               "3",
               "-d",
               "0.5",
               "-l",
               "1.5",
               "--standardize-intensities",
               "off",
               "--level-smoothing",
               "on",
               "--centred-moments",
               "off",
               "--squaring-margin",
               "2",
               "--half-resolution-exponentials",
               "off" },
             0,
             "",
             { "METHOD PARAMETERS\n"
                      "  Preset                                       : accurate\n"
                      "  Iterations                                   : [ 2, 2 ]\n"
                      "  Similarity metric:                           : LCC\n"
                      "  Similarity Criterion standard deviation      : 2.5 (world unit)\n"
                      "  Trade-off parameter                          : 0.25\n"
                      "  Boundary Checking                            : true\n"
                      "  Maximum step length                          : 1.5 (voxel unit)\n"
                      "  Sigma_i per level spacing                    : " +
                 std::string(presetValues("accurate").sigmaIPerLevel ? "true" : "false") +
                 "\n"
                        "  Standardized intensities                     : false\n"
                        "  Smoothing follows the level                  : true\n"
                        "  Centred moments                              : false\n"
                        "  Squaring margin of the iterations            : 2\n"
                        "  Half-resolution exponentials                 : false\n"
                        "Regularizer: Gaussian Convolution \n"
                        "  Stationary velocity field standard deviation : 0.5 (world unit)\n"
                        "  Update field standard deviation              : 3 (world unit)\n",
               done },
             {} },
           // A lever given under classic shows with the others, without a preset line.
           { "classic with one lever on",
             { "-r", "2", "-a", "2", "--sigma-I-per-level", "on" },
             0,
             "",
             { "  Boundary Checking                            : true\n"
                      "  Maximum step length                          : 0 (voxel unit)\n"
                      "  Sigma_i per level spacing                    : true\n"
                      "  Standardized intensities                     : false\n"
                      "  Smoothing follows the level                  : false\n"
                      "  Centred moments                              : false\n"
                      "  Squaring margin of the iterations            : 3\n"
                      "  Half-resolution exponentials                 : false\n",
               done },
             { "Preset" } },
           { "classic with centred moments",
             { "-r", "2", "-a", "2", "--centred-moments", "on" },
             0,
             "",
             { "  Smoothing follows the level                  : false\n"
                      "  Centred moments                              : true\n",
               done },
             { "Preset" } },
           { "accurate preset with an SSD rule",
             { "--preset", "accurate", "-r", "1" },
             1,
             "--preset accurate is made for the LCC rule: use it with --update-rule 2 (its default), or the SSD "
                    "rules without it.\n",
             {},
             { summary } },
           { "LCC lever with an SSD rule",
             { "-r", "0", "--standardize-intensities", "on" },
             1,
             "--sigma-I-per-level, --standardize-intensities, --level-smoothing, --centred-moments, "
                    "--squaring-margin and --half-resolution-exponentials apply to --update-rule 2 only.\n",
             {},
             { summary } },
           { "classic with a squaring margin",
             { "-r", "2", "-a", "2", "--squaring-margin", "0" },
             0,
             "",
             { "  Centred moments                              : false\n"
                      "  Squaring margin of the iterations            : 0\n",
               done },
             { "Preset" } },
           { "classic with half-resolution exponentials",
             { "-r", "2", "-a", "2", "--half-resolution-exponentials", "on" },
             0,
             "",
             { "  Squaring margin of the iterations            : 3\n"
                      "  Half-resolution exponentials                 : true\n",
               done },
             { "Preset" } },
           { "half-resolution exponentials with an SSD rule",
             { "-r", "1", "--half-resolution-exponentials", "on" },
             1,
             "--sigma-I-per-level, --standardize-intensities, --level-smoothing, --centred-moments, "
                    "--squaring-margin and --half-resolution-exponentials apply to --update-rule 2 only.\n",
             {},
             { summary } },
           { "squaring margin with an SSD rule",
             { "-r", "0", "--squaring-margin", "1" },
             1,
             "--sigma-I-per-level, --standardize-intensities, --level-smoothing, --centred-moments, "
                    "--squaring-margin and --half-resolution-exponentials apply to --update-rule 2 only.\n",
             {},
             { summary } },
           { "squaring margin out of its range",
             { "-r", "2", "--squaring-margin", "9" },
             1,
             "The value of --squaring-margin must be an integer from 0 to 8.\n",
             {},
             { summary } },
           { "negative squaring margin",
             { "-r", "2", "--squaring-margin", "-1" },
             1,
             "The value of --squaring-margin must be an integer from 0 to 8.\n",
             {},
             { summary } },
           { "centred moments with an SSD rule",
             { "-r", "1", "--centred-moments", "on" },
             1,
             "--sigma-I-per-level, --standardize-intensities, --level-smoothing, --centred-moments, "
                    "--squaring-margin and --half-resolution-exponentials apply to --update-rule 2 only.\n",
             {},
             { summary } },
  };
  for (const Case & c : cases)
  {
    // With it a failure names the row; all rows share the same check lines.
    SCOPED_TRACE(c.name);
    // A new folder for every row: outputs left by an earlier successful run would make the check
    // for missing files fail in a refused one.
    const RunFolder          folder;
    std::vector<std::string> args{ "-f", "fixed.nii.gz", "-m", "moving.nii.gz" };
    // The row's options follow the two inputs, so a row lists only what it is about.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunOstrandIn(folder.Path(), args);
    // EXPECT rather than ASSERT in this loop, so one failing row does not hide the result of those
    // after it.
    EXPECT_EQ(r.status, c.status);
    // An exact comparison also tells the streams apart: the fftw warning of the energy
    // regularisation row is expected on standard output, while its error stream must be empty.
    EXPECT_EQ(r.err, c.err);
    for (const std::string & part : c.outHas)
    {
      // The full output goes into the message, because a missing part is often a matter of padding
      // that only the real text shows.
      EXPECT_NE(r.out.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << r.out;
    }
    for (const std::string & part : c.outLacks)
    {
      EXPECT_EQ(r.out.find(part), std::string::npos) << "unexpected: " << part << "\nin:\n" << r.out;
    }
    // A run either writes all three outputs or, refused, none of them.
    for (const char * output :
         { "output_stationary_velocity_field.mha", "output_displacement_field.mha", "output_image.nii.gz" })
    {
      // Compares existence with the expected status, so it works in both directions. For the row
      // that fails after the summary it also shows that no partial result is left behind.
      EXPECT_EQ(std::filesystem::exists(folder.File(output)), c.status == 0) << output;
    }
  }
}

// Checks that the summary is read from the method object and not from the command line: the values
// are set through its setters, and the printed text must show them.
TEST(ostrandProgram, SummaryOfAnSSDRunReadsTheMethod)
{
  // Gets settings but no images and is never run; printing needs only the settings.
  MethodType method;
  // The two levels differ, 4 and 3, so a list printed in reverse would be noticed.
  method.SetNumberOfIterations({ 4, 3 });
  method.SetUpdateRule(0);
  method.SetMaximumUpdateStepLength(0.5);
  method.SetGradientType(3);
  method.SetUseHistogramMatching(true);
  // The two deviations, 2.25 and 0.125, are different, so swapped lines would fail. Both are exact
  // in binary and print without rounding digits.
  method.SetStationaryVelocityFieldStandardDeviation(2.25);
  method.SetUpdateFieldStandardDeviation(0.125);
  method.SetNumberOfTermsBCHExpansion(3);
  // Values of the LCC rule, which the SSD summary leaves out.
  method.SetSigmaI(0.75);
  // The comparison below covers the whole text, so a line showing 0.75 or 4.5 would fail the test.
  method.SetSimilarityCriteriaStandardDeviation(4.5);

  // Declared outside the block so that the text outlives the capture and the comparison runs with
  // std::cout restored.
  std::string text;
  {
    const StdoutCapture capture;
    // Every path is different, which shows up arguments passed in the wrong order. Both initial
    // transformations are given, a pair the command line refuses: that check is not part of the
    // printing, which lists both.
    PrintParameters<ScalarImage, ScalarImage>("f.nii",
                                              "m.nii",
                                              "o.nii",
                                              "mask.nii",
                                              "v.mha",
                                              "d.mha",
                                              "lin.tfm",
                                              "init.mha",
                                              0,
                                              zem::INTERPOLATOR_BSPLINE,
                                              &method);
    // Has to be read inside the block, while the capture still exists.
    text = capture.Text();
  }
  EXPECT_EQ(text,
            "\n"
            "I/O PARAMETERS\n"
            "  Fixed image path                             : f.nii\n"
            "  Moving image path                            : m.nii\n"
            "  Output image path                            : o.nii\n"
            "  Mask image path                            : mask.nii\n"
            "  Output transformation path                   : v.mha\n"
            "  Output displacement field path               : d.mha\n"
            "  Initial linear transform                     : lin.tfm\n"
            "  Initial displacement field transform         : init.mha\n"
            "\n"
            "METHOD PARAMETERS\n"
            "  Iterations                                   : [ 4, 3 ]\n"
            "  Similarity metric:                           : SSD\n"
            "  Maximum step length                          : 0.5 (voxel unit)\n"
            "  Gradient type                                : 3\n"
            "  Use histogram matching?                      : true\n"
            "Regularizer: Gaussian Convolution \n"
            "  Stationary velocity field standard deviation : 2.25 (world unit)\n"
            "  Update field standard deviation              : 0.125 (world unit)\n"
            "  Terms in BCH expansion                       : 3\n"
            "\n"
            "  Interpolator type                     : b-spline\n");
}

// Looks at the end of the summary only, since the interpolator is its last line here, and then at
// a value that must be refused.
TEST(ostrandProgram, SummaryNamesEachInterpolator)
{
  // Left at its defaults, because nothing that depends on the method is compared.
  const MethodType method;
  struct Case
  {
    zem::ImageInterpolatorType interpolator;
    const char *               lastLine;
  };
  const Case cases[] = {
    { zem::INTERPOLATOR_NEAREST_NEIGHBOR, "  Interpolator type                     : nearest neighbor\n" },
    { zem::INTERPOLATOR_LINEAR, "  Interpolator type                     : linear\n" },
    { zem::INTERPOLATOR_BSPLINE, "  Interpolator type                     : b-spline\n" },
    { zem::INTERPOLATOR_SINC, "  Interpolator type                     : sinus cardinal\n" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.lastLine);
    // Created anew in each pass, so the text holds one summary and the stream is restored before
    // the next pass.
    const StdoutCapture capture;
    PrintParameters<ScalarImage, ScalarImage>("f", "m", "o", "", "v", "d", "", "", 0, c.interpolator, &method);
    const std::string text = capture.Text();
    // Guards the subtraction below. The sizes are unsigned: with a text of 10 characters and a
    // line of 50 the difference would wrap to a huge position and substr would throw instead of
    // reporting a clear failure.
    ASSERT_GE(text.size(), std::string(c.lastLine).size());
    // Takes as many characters from the end as the expected line has, so anything printed after
    // the interpolator line fails too.
    EXPECT_EQ(text.substr(text.size() - std::string(c.lastLine).size()), c.lastLine);
  }

  // Keeps whatever is printed before the exception out of the test log. Its text is not examined,
  // and it lasts until the test ends.
  const StdoutCapture capture;
  // The call is wrapped in a lambda so that the helper can run it and hand back the message of the
  // error it raises. The cast is needed because 4 is passed as a plain number and not as one of
  // the named interpolators.
  EXPECT_EQ(zemtest::RuntimeErrorOf(
              [&]
              {
                PrintParameters<ScalarImage, ScalarImage>(
                  "f", "m", "o", "", "v", "d", "", "", 0, static_cast<zem::ImageInterpolatorType>(4), &method);
              }),
            "Image interpolator not supported.");
}
} // namespace
