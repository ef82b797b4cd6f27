#include "ostrandCommandLine.h"
#include "ostrandTestRun.h"
#include "framework/zemStringHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// The documented defaults of every option.
Param
DefaultParam()
{
  Param p;
  p.outputImagePath             = "output_image.nii.gz";
  p.outputTransformPath         = "output_stationary_velocity_field.mha";
  p.outputDisplacementFieldPath = "output_displacement_field.mha";
  p.iterations                  = "30x20x10";
  p.updateRule                  = 1;
  p.gradientType                = 0;
  p.maximumStepLength           = 2.0;
  p.updateFieldSigma            = 0.0;
  p.velocityFieldSigma          = 1.5;
  p.similarityCriteriaSigma     = 3.0;
  p.sigmaI                      = 0.15;
  p.useHistogramMatching        = false;
  p.regularizationType          = 0;
  p.harmonicWeight              = 0.0;
  p.bendingWeight               = 1.0;
  p.verbosity                   = false;
  p.bchExpansion                = 2;
  p.interpolatorType            = zem::INTERPOLATOR_LINEAR;
  p.boundaryCheck               = true;
  p.preset                      = "classic";
  p.sigmaIPerLevel              = false;
  p.standardizeIntensities      = false;
  p.levelSmoothing              = false;
  p.centredMoments              = false;
  p.lccMaximumStepLength        = 0.0;
  p.squaringMargin              = 3;
  p.halfResolutionExponentials  = false;
  return p;
}

void
ExpectSameParam(const Param & actual, const Param & expected)
{
  EXPECT_EQ(actual.fixedImagePath, expected.fixedImagePath);
  EXPECT_EQ(actual.movingImagePath, expected.movingImagePath);
  EXPECT_EQ(actual.outputImagePath, expected.outputImagePath);
  EXPECT_EQ(actual.outputTransformPath, expected.outputTransformPath);
  EXPECT_EQ(actual.maskImagePath, expected.maskImagePath);
  EXPECT_EQ(actual.trueFieldPath, expected.trueFieldPath);
  EXPECT_EQ(actual.outputDisplacementFieldPath, expected.outputDisplacementFieldPath);
  EXPECT_EQ(actual.initialLinearTransformPath, expected.initialLinearTransformPath);
  EXPECT_EQ(actual.initialTransformPath, expected.initialTransformPath);
  EXPECT_EQ(actual.iterations, expected.iterations);
  EXPECT_EQ(actual.updateRule, expected.updateRule);
  EXPECT_EQ(actual.gradientType, expected.gradientType);
  EXPECT_EQ(actual.maximumStepLength, expected.maximumStepLength);
  EXPECT_EQ(actual.updateFieldSigma, expected.updateFieldSigma);
  EXPECT_EQ(actual.velocityFieldSigma, expected.velocityFieldSigma);
  EXPECT_EQ(actual.similarityCriteriaSigma, expected.similarityCriteriaSigma);
  EXPECT_EQ(actual.sigmaI, expected.sigmaI);
  EXPECT_EQ(actual.useHistogramMatching, expected.useHistogramMatching);
  EXPECT_EQ(actual.regularizationType, expected.regularizationType);
  EXPECT_EQ(actual.harmonicWeight, expected.harmonicWeight);
  EXPECT_EQ(actual.bendingWeight, expected.bendingWeight);
  EXPECT_EQ(actual.verbosity, expected.verbosity);
  EXPECT_EQ(actual.bchExpansion, expected.bchExpansion);
  EXPECT_EQ(actual.interpolatorType, expected.interpolatorType);
  EXPECT_EQ(actual.boundaryCheck, expected.boundaryCheck);
  EXPECT_EQ(actual.preset, expected.preset);
  EXPECT_EQ(actual.sigmaIPerLevel, expected.sigmaIPerLevel);
  EXPECT_EQ(actual.standardizeIntensities, expected.standardizeIntensities);
  EXPECT_EQ(actual.levelSmoothing, expected.levelSmoothing);
  EXPECT_EQ(actual.centredMoments, expected.centredMoments);
  EXPECT_EQ(actual.lccMaximumStepLength, expected.lccMaximumStepLength);
  EXPECT_EQ(actual.squaringMargin, expected.squaringMargin);
  EXPECT_EQ(actual.halfResolutionExponentials, expected.halfResolutionExponentials);
}

// The values of the accurate preset over the documented defaults.
Param
AccurateParam()
{
  const PresetValues & a    = presetValues("accurate");
  Param                p    = DefaultParam();
  p.preset                  = "accurate";
  p.updateRule              = a.updateRule;
  p.iterations              = a.iterations;
  p.updateFieldSigma        = a.updateFieldSigma;
  p.velocityFieldSigma      = a.velocityFieldSigma;
  p.similarityCriteriaSigma = a.similarityCriteriaSigma;
  p.sigmaI                  = a.sigmaI;
  p.sigmaIPerLevel          = a.sigmaIPerLevel;
  p.standardizeIntensities  = a.standardizeIntensities;
  p.levelSmoothing          = a.levelSmoothing;
  p.centredMoments          = a.centredMoments;
  p.maximumStepLength       = a.maximumStepLength;
  p.lccMaximumStepLength    = a.limitLCCStep ? a.maximumStepLength : 0.0;
  p.squaringMargin          = a.squaringMargin;
  p.halfResolutionExponentials = a.halfResolutionExponentials;
  return p;
}

// parseParameters takes a mutable argv, as main receives it.
Param
Parse(const std::vector<std::string> & args)
{
  // Element 0 is the program name, as main receives it; the options start at 1.
  std::vector<std::string> storage{ "ostrand" };
  storage.insert(storage.end(), args.begin(), args.end());
  // Filled only after storage is complete. Growing storage later could move its strings and leave
  // these pointers dangling.
  std::vector<char *> argv;
  for (std::string & s : storage)
  {
    argv.push_back(&s[0]);
  }
  // The C convention wants argv[argc] to be null. The entry is not part of the count: four options
  // give argc = 5 and six pointers.
  argv.push_back(nullptr);
  Param p;
  // A std::runtime_error thrown for a refused type passes through to the caller, which
  // RefusedTypesThrow depends on.
  parseParameters(static_cast<int>(storage.size()), argv.data(), p);
  return p;
}

using zemtest::RunOstrand;
using zemtest::RunResult;

// One command line and its effect. Since change edits a copy of the defaults, a row names only the
// fields its options touch, and each remaining field is checked to have kept its default.
struct ParseCase
{
  const char *                 name;
  std::vector<std::string>     args;
  std::function<void(Param &)> change; // from the defaults
};

TEST(ostrandCommandLine, FillsParamFromOptions)
{
  // The first row gives nothing but the required images and so tests the defaults themselves.
  const ParseCase cases[] = {
    { "required only",
      { "-f", "a.nii", "-m", "b.nii" },
      [](Param & p)
      {
        p.fixedImagePath  = "a.nii";
        p.movingImagePath = "b.nii";
      } },
    { "every option by long name",
      { "--fixed-image",
        "f.nii",
        "--moving-image",
        "m.nii",
        "--output-image",
        "o.nii",
        "--output-transform",
        "v.mha",
        "--mask-image",
        "mask.nii",
        "--true-field",
        "true.mha",
        "--output-displacement-field",
        "d.mha",
        "--initial-linear-transform",
        "lin.tfm",
        "--initial-transform",
        "init.mha",
        "--iterations",
        "5x4",
        "--update-rule",
        "2",
        "--gradient-type",
        "3",
        "--max-step-length",
        "0.5",
        "--update-field-sigma",
        "0.25",
        "--velocity-field-sigma",
        "2.5",
        "--Sim-Cr-sigma",
        "4",
        "--sigma-I",
        "0.3",
        "--use-histogram-matching",
        "--regularization",
        "1",
        "--Harmonic-weight",
        "5",
        "--bending-weight",
        "2",
        "--verbosity",
        "--bch-expansion",
        "3",
        "--interpolator-type",
        "3",
        "--boundary-check" },
      [](Param & p)
      {
        // This row sets every compared field to something other than its default, so an option
        // that is parsed but never stored shows up as a difference.
        p.fixedImagePath              = "f.nii";
        p.movingImagePath             = "m.nii";
        p.outputImagePath             = "o.nii";
        p.outputTransformPath         = "v.mha";
        p.maskImagePath               = "mask.nii";
        p.trueFieldPath               = "true.mha";
        p.outputDisplacementFieldPath = "d.mha";
        p.initialLinearTransformPath  = "lin.tfm";
        p.initialTransformPath        = "init.mha";
        p.iterations                  = "5x4";
        p.updateRule                  = 2;
        p.gradientType                = 3;
        p.maximumStepLength           = 0.5;
        p.updateFieldSigma            = 0.25;
        p.velocityFieldSigma          = 2.5;
        p.similarityCriteriaSigma     = 4.0;
        p.sigmaI                      = 0.3;
        p.useHistogramMatching        = true;
        p.regularizationType          = 1;
        p.harmonicWeight              = 5.0;
        p.bendingWeight               = 2.0;
        p.verbosity                   = true;
        p.bchExpansion                = 3;
        // The number 3 selects sinc and 0, in a later row, nearest neighbour; RefusedTypesThrow
        // covers 4 and 7, which are refused.
        p.interpolatorType            = zem::INTERPOLATOR_SINC;
        p.boundaryCheck               = false;
      } },
    { "short flags",
      { "-f", "f.nii", "-m", "m.nii", "-i", "o.nii", "-t", "v.mha", "-M", "mask.nii", "-T", "true.mha",
        "-a", "7",     "-r", "0",     "-g", "2",     "-l", "0",     "-u", "1",        "-d", "0",
        "-C", "0",     "-S", "1",     "-R", "1",     "-x", "0.5",   "-b", "3",        "-V" },
      [](Param & p)
      {
        p.fixedImagePath          = "f.nii";
        p.movingImagePath         = "m.nii";
        p.outputImagePath         = "o.nii";
        p.outputTransformPath     = "v.mha";
        p.maskImagePath           = "mask.nii";
        p.trueFieldPath           = "true.mha";
        p.iterations              = "7";
        p.updateRule              = 0;
        p.gradientType            = 2;
        // Zero is a value like any other here: it must replace the default of 2.0 and not be taken
        // for "option not given". The two sigmas set to 0 below test the same.
        p.maximumStepLength       = 0.0;
        p.updateFieldSigma        = 1.0;
        p.velocityFieldSigma      = 0.0;
        p.similarityCriteriaSigma = 0.0;
        p.sigmaI                  = 1.0;
        p.regularizationType      = 1;
        p.harmonicWeight          = 0.5;
        p.bendingWeight           = 3.0;
        p.verbosity               = true;
      } },
    { "boundary check switched off",
      { "-f", "a.nii", "-m", "b.nii", "-B" },
      [](Param & p)
      {
        p.fixedImagePath  = "a.nii";
        p.movingImagePath = "b.nii";
        // The short flag must do the same as the long name in the row with every option.
        p.boundaryCheck   = false;
      } },
    { "nearest neighbour with the energy regularisation",
      { "-f", "a.nii", "-m", "b.nii", "--interpolator-type", "0", "-R", "1" },
      [](Param & p)
      {
        p.fixedImagePath     = "a.nii";
        p.movingImagePath    = "b.nii";
        p.interpolatorType   = zem::INTERPOLATOR_NEAREST_NEIGHBOR;
        p.regularizationType = 1;
      } },
    { "iteration text kept as typed",
      { "-f", "a.nii", "-m", "b.nii", "-a", "010x5" },
      [](Param & p)
      {
        p.fixedImagePath  = "a.nii";
        p.movingImagePath = "b.nii";
        // The text is not normalised while parsing. Its leading zero matters later, as
        // IterationTextGivesLevels shows.
        p.iterations      = "010x5";
      } },
  };
  for (const ParseCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new set of defaults for each row, so changes do not add up from one row to the next.
    Param expected = DefaultParam();
    c.change(expected);
    ExpectSameParam(Parse(c.args), expected);
  }
}

TEST(ostrandCommandLine, PresetFillsOnlyTheOptionsNotGiven)
{
  // No preset and the classic one are the documented defaults; the accurate one takes
  // the LCC rule and the values of its row.
  const Param classic  = DefaultParam();
  const Param accurate = AccurateParam();
  EXPECT_EQ(accurate.updateRule, 2u);
  EXPECT_TRUE(accurate.sigmaIPerLevel);
  EXPECT_TRUE(accurate.standardizeIntensities);
  EXPECT_NE(accurate.iterations, classic.iterations);
  EXPECT_GT(accurate.lccMaximumStepLength, 0.0);
  EXPECT_LT(accurate.squaringMargin, classic.squaringMargin);
  EXPECT_TRUE(accurate.halfResolutionExponentials);

  struct Case
  {
    const char *                 name;
    std::vector<std::string>     args; // after -f a.nii -m b.nii
    Param                        start;
    std::function<void(Param &)> change;
  };
  const auto none    = [](Param &) {};
  const Case cases[] = {
    { "no preset", {}, classic, none },
    { "classic", { "--preset", "classic" }, classic, none },
    { "accurate", { "--preset", "accurate" }, accurate, none },
    { "accurate, option before the preset",
      { "-a", "5x3", "--preset", "accurate" },
      accurate,
      [](Param & p) { p.iterations = "5x3"; } },
    { "accurate, every value given",
      { "--preset",
        "accurate",
        "-r",
        "2",
        "-a",
        "7",
        "-u",
        "0",
        "-d",
        "1.5",
        "-C",
        "2",
        "-S",
        "0.3",
        "-l",
        "0",
        "--sigma-I-per-level",
        "off",
        "--standardize-intensities",
        "off",
        "--level-smoothing",
        "on",
        "--centred-moments",
        "off",
        "--squaring-margin",
        "3" },
      accurate,
      [](Param & p)
      {
        p.squaringMargin= 3;
        p.iterations = "7";
        p.updateFieldSigma= 0.0;
        p.velocityFieldSigma= 1.5;
        p.similarityCriteriaSigma= 2.0;
        p.sigmaI     = 0.3;
        p.maximumStepLength= 0.0;
        p.lccMaximumStepLength= 0.0;
        p.sigmaIPerLevel= false;
        p.standardizeIntensities= false;
        p.levelSmoothing= true;
        p.centredMoments= false;
      } },
    { "accurate, step limit given",
      { "--preset", "accurate", "-l", "0.5" },
      accurate,
      [](Param & p)
      {
        p.maximumStepLength= 0.5;
        p.lccMaximumStepLength= 0.5;
      } },
    // Under classic the LCC rule keeps its unlimited steps whatever -l says.
    { "classic, step limit given",
      { "-r", "2", "-l", "0.5" },
      classic,
      [](Param & p)
      {
        p.updateRule = 2;
        p.maximumStepLength= 0.5;
      } },
    { "classic with two levers on",
      { "--sigma-I-per-level", "on", "--standardize-intensities", "on" },
      classic,
      [](Param & p)
      {
        p.sigmaIPerLevel= true;
        p.standardizeIntensities= true;
      } },
    { "classic, centred moments on",
      { "--centred-moments", "on" },
      classic,
      [](Param & p) { p.centredMoments= true; } },
    { "accurate, centred moments off",
      { "--preset", "accurate", "--centred-moments", "off" },
      accurate,
      [](Param & p) { p.centredMoments= false; } },
    { "accurate, rule given", { "--preset", "accurate", "-r", "1" }, accurate, [](Param & p) { p.updateRule= 1; } },
    { "classic, squaring margin given",
      { "--squaring-margin", "1" },
      classic,
      [](Param & p) { p.squaringMargin= 1; } },
    { "classic, half-resolution exponentials on",
      { "--half-resolution-exponentials", "on" },
      classic,
      [](Param & p) { p.halfResolutionExponentials= true; } },
    { "accurate, half-resolution exponentials off",
      { "--preset", "accurate", "--half-resolution-exponentials", "off" },
      accurate,
      [](Param & p) { p.halfResolutionExponentials= false; } },
    { "accurate, squaring margin given",
      { "--preset", "accurate", "--squaring-margin", "0" },
      accurate,
      [](Param & p) { p.squaringMargin= 0; } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{ "-f", "a.nii", "-m", "b.nii" };
    args.insert(args.end(), c.args.begin(), c.args.end());
    Param expected           = c.start;
    expected.fixedImagePath  = "a.nii";
    expected.movingImagePath = "b.nii";
    c.change(expected);
    ExpectSameParam(Parse(args), expected);
  }
}

TEST(ostrandCommandLine, IterationTextGivesLevels)
{
  struct Case
  {
    const char *              text;
    std::vector<unsigned int> levels;
  };
  // The text is split at each x before the numbers are read, and a leading zero makes a number
  // octal. So "010x5" gives 8 and 5, and "0x10x5" gives the three levels 0, 10 and 5, not
  // hexadecimal 10 (16) followed by 5.
  const Case cases[] = {
    { "30x20x10", { 30, 20, 10 } }, { "10", { 10 } }, { "010x5", { 8, 5 } }, { "0x10x5", { 0, 10, 5 } }
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.text);
    const Param p = Parse({ "-f", "a.nii", "-m", "b.nii", "-a", c.text });
    // Converts the text stored in Param, not the row's own, so that parsing and conversion are
    // tested as they follow each other in use.
    EXPECT_EQ(zem::StringToVector<unsigned int>(p.iterations), c.levels);
  }
}

TEST(ostrandCommandLine, RefusedTypesThrow)
{
  struct Case
  {
    std::vector<std::string> args;
    const char *             message;
  };
  // The refused values lie just above accepted ones: interpolator 3 and regularization 1 pass in
  // FillsParamFromOptions, 4 and 2 do not. The last row has both wrong and so fixes which message
  // wins.
  const Case cases[] = {
    { { "-f", "a.nii", "-m", "b.nii", "--interpolator-type", "4" }, "Image interpolator not supported." },
    { { "-f", "a.nii", "-m", "b.nii", "-R", "2" }, "Regularization type not supported." },
    // The interpolator is checked first.
    { { "-f", "a.nii", "-m", "b.nii", "-R", "2", "--interpolator-type", "7" }, "Image interpolator not supported." },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.message);
    try
    {
      Parse(c.args);
      // Reached only when Parse returns normally. The failure is non-fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error & e)
    {
      // Another exception type is not caught here; it leaves the test body and googletest reports
      // the test as failed.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ostrandCommandLine, MaxMemoryTakesSizesWithUnits)
{
  struct Case
  {
    const char *  text;
    std::uint64_t bytes;
  };
  const Case cases[] = {
    { "1073741824", 1073741824ULL },
    { "800M", 800000000ULL },
    { "800MB", 800000000ULL },
    { "2G", 2000000000ULL },
    { "2g", 2000000000ULL },
    { "1.5GiB", 1610612736ULL },
    { "512KiB", 524288ULL },
    { "0.5T", 500000000000ULL },
    { "3kb", 3000ULL },
    { "12B", 12ULL },
    { "1.25MiB", 1310720ULL },
    { ".5G", 500000000ULL },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse({ "-f", "a.nii", "-m", "b.nii", "--max-memory", c.text }).maxMemory, c.bytes);
  }
  // Without the option the run takes the machine's limit.
  EXPECT_EQ(Parse({ "-f", "a.nii", "-m", "b.nii" }).maxMemory, 0u);
}

TEST(ostrandCommandLine, MalformedMaxMemoryIsRefusedNamingTheOption)
{
  for (const char * text : { "",
                             "G",
                             "-1G",
                             "0",
                             "0.0M",
                             "1.5",
                             "2 G",
                             " 2G",
                             "2GB ",
                             "2X",
                             "2Gi",
                             "2GiBB",
                             "1e9",
                             "1.2.3M",
                             "nan",
                             "inf",
                             "99999999999999999999",
                             "20000000000T" })
  {
    SCOPED_TRACE(text);
    try
    {
      Parse({ "-f", "a.nii", "-m", "b.nii", "--max-memory", text });
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_EQ(std::string(e.what()),
                std::string("The value of --max-memory must be a size such as 800M, 2G, 1.5GiB or a number of bytes "
                            "(\"") +
                  text + "\" given).");
    }
  }
}

TEST(ostrandCommandLine, ProgramReportsFailures)
{
  struct Case
  {
    const char *             name;
    std::vector<std::string> args;
    std::vector<std::string> errorParts; // each must appear on the error stream
  };
  const Case cases[] = {
    { "no options", {}, { "PARSE ERROR", "fixed-image", "moving-image" } },
    { "moving image missing", { "-f", "a.nii" }, { "PARSE ERROR", "moving-image" } },
    { "unknown option", { "-f", "a.nii", "-m", "b.nii", "--no-such-option" }, { "PARSE ERROR" } },
    { "value of the wrong type", { "-f", "a.nii", "-m", "b.nii", "-l", "long" }, { "PARSE ERROR", "max-step-length" } },
    { "interpolator",
      { "-f", "a.nii", "-m", "b.nii", "--interpolator-type", "4" },
      { "Image interpolator not supported.\n" } },
    { "regularisation", { "-f", "a.nii", "-m", "b.nii", "-R", "2" }, { "Regularization type not supported.\n" } },
    { "unknown preset", { "-f", "a.nii", "-m", "b.nii", "--preset", "fast" }, { "PARSE ERROR", "preset" } },
    { "lever neither on nor off",
      { "-f", "a.nii", "-m", "b.nii", "--sigma-I-per-level", "1" },
      { "PARSE ERROR", "sigma-I-per-level" } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const RunResult r = RunOstrand(c.args);
    EXPECT_EQ(r.status, 1);
    for (const std::string & part : c.errorParts)
    {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    // Nothing was read or run.
    EXPECT_EQ(r.out, "");
  }
}

TEST(ostrandCommandLine, HelpAndVersionExitZero)
{
  const RunResult version = RunOstrand({ "--version" });
  // Both switches end the program successfully although the required images are absent, and their
  // text goes to standard output, not to the error stream.
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("1.0"), std::string::npos) << version.out;

  const RunResult help = RunOstrand({ "--help" });
  EXPECT_EQ(help.status, 0);
  // The backspaces are literal characters of the output. A terminal moves the cursor back over
  // what precedes them, but the captured text still contains all three.
  EXPECT_NE(help.out.find("\b\b\bDESCRIPTION"), std::string::npos);
  // Most recently declared option first, the library's own switches last.
  const char * order[] = { "--boundary-check",
                           "--bending-weight <double>",
                           "--Harmonic-weight <double>",
                           "--regularization <uint>",
                           "--sigma-I <double>",
                           "--mask-image <string>",
                           "--fixed-image <string>",
                           "--moving-image <string>",
                           "--output-transform <string>",
                           "--output-displacement-field <string>",
                           "--output-image <string>",
                           "--true-field <string>",
                           "--initial-transform <string>",
                           "--initial-linear-transform <string>",
                           "--iterations <uintxuintx...xuint>",
                           "--update-rule <uint>",
                           "--max-step-length <double>",
                           "--gradient-type <uint>",
                           "--Sim-Cr-sigma <double>",
                           "--update-field-sigma <double>",
                           "--velocity-field-sigma <double>",
                           "--verbosity",
                           "--use-histogram-matching",
                           "--bch-expansion <uint>",
                           "--interpolator-type <int>",
                           "--ignore_rest",
                           "--version",
                           "--help" };
  // The listing follows the short synopsis; search from the first description.
  std::string::size_type at = help.out.find("Where:");
  // Fatal, because a search that starts from npos finds nothing and each name below would then
  // fail for the wrong reason.
  ASSERT_NE(at, std::string::npos) << help.out;
  for (const char * name : order)
  {
    SCOPED_TRACE(name);
    // Searching onward from the previous match is what tests the order: an option listed before
    // its predecessor in the table is not found. Reordering the declarations in the program
    // therefore means reordering the table.
    const std::string::size_type next = help.out.find(name, at);
    ASSERT_NE(next, std::string::npos) << help.out;
    at = next;
  }
}

TEST(ostrandCommandLine, ProgramGoesOnToTheImages)
{
  // A command line that parses leads to the images: absent here, so the fixed image's
  // header cannot be read.
  const RunResult r = RunOstrand({ "-f", "a.nii", "-m", "b.nii" });
  // The same status as for a bad command line, so only the message tells that parsing succeeded
  // and the program went on.
  EXPECT_EQ(r.status, 1);
  // An exact match, which also shows that parsing valid options prints nothing to the error
  // stream. It relies on there being no a.nii where the program runs.
  EXPECT_EQ(r.err, "Error: Could not read image a.nii.\n");
  EXPECT_EQ(r.out, "");
}
} // namespace
