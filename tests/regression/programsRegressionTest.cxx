// Both programs, run as a user would on a small synthetic pair, against outputs recorded
// from an earlier build: the registration rules and the log-Jacobian map must not change
// while their code is made faster. See README.md in this folder for the tolerances and the
// recording.

#include "framework/zemFileFormats.h"
#include "zemPhantom.h"
#include "zemProgramRuns.h"

#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace zemtest;

const bool formatsRegistered = (zem::registerImageFormats(), zem::registerTransformFormats(), true);

// The largest difference allowed, as README.md derives it: displacements and velocities in
// voxels of their grid, scalar images relative to the reference's range. A few roundings
// of difference (another order of a sum, a fused multiply-add) grow to below 1e-12 over
// the runs; a change of behaviour moves results by far more than 1e-9.
constexpr double doubleTolerance = 1e-9;
// Single-precision outputs (the log-Jacobian maps) round each value to 24 bits: a
// difference of a few roundings in double may move a value by one unit of its last bit.
constexpr double floatTolerance = 1e-6;
// Numbers of the console output and the table, relative, besides one unit of the sixth
// significant digit they are printed with.
constexpr double relativeTolerance = 1e-9;

// With ZEM_REGRESSION_RECORD=1 in the environment the tests write the references instead
// of comparing against them.
bool
Recording()
{
  const char * value = std::getenv("ZEM_REGRESSION_RECORD");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Same grid, same pixel layout, NaNs at the same places, and every other value within
// the tolerance of its kind: a vector image (a field) in voxels, component by component,
// a scalar image relative to the reference's range.
void
ExpectSameImage(const std::string & referencePath, const std::string & actualPath)
{
  SCOPED_TRACE(referencePath);
  ASSERT_TRUE(fs::exists(actualPath)) << actualPath << " was not written";
  const RawImage ref = ReadRaw(referencePath);
  const RawImage act = ReadRaw(actualPath);
  const unsigned int dimensions = ref.io->GetNumberOfDimensions();
  ASSERT_EQ(act.io->GetNumberOfDimensions(), dimensions);
  ASSERT_EQ(act.io->GetComponentType(), ref.io->GetComponentType());
  ASSERT_EQ(act.io->GetNumberOfComponents(), ref.io->GetNumberOfComponents());
  for (unsigned int d = 0; d < dimensions; ++d)
  {
    ASSERT_EQ(act.io->GetDimensions(d), ref.io->GetDimensions(d));
    // The grid is copied from the input, never computed.
    EXPECT_EQ(act.io->GetSpacing(d), ref.io->GetSpacing(d));
    EXPECT_EQ(act.io->GetOrigin(d), ref.io->GetOrigin(d));
    EXPECT_EQ(act.io->GetDirection(d), ref.io->GetDirection(d));
  }
  const std::vector<double> a = Values(ref);
  const std::vector<double> b = Values(act);
  ASSERT_EQ(a.size(), b.size());
  const unsigned int components = ref.io->GetNumberOfComponents();
  const bool         field      = components == dimensions;
  // The unit of component c: the voxel spacing along its axis for a field, else the range.
  std::vector<double> unit(components, 1.0);
  if (field)
  {
    for (unsigned int c = 0; c < components; ++c)
    {
      unit[c] = ref.io->GetSpacing(c);
    }
  }
  else
  {
    double low  = DBL_MAX;
    double high = -DBL_MAX;
    for (const double v : a)
    {
      if (std::isfinite(v))
      {
        low  = std::min(low, v);
        high = std::max(high, v);
      }
    }
    std::fill(unit.begin(), unit.end(), high > low ? high - low : 1.0);
  }
  double      largest       = 0.0;
  std::size_t worst         = 0;
  std::size_t nanMismatches = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    if (std::isnan(a[i]) || std::isnan(b[i]))
    {
      nanMismatches += (std::isnan(a[i]) != std::isnan(b[i])) ? 1 : 0;
      continue;
    }
    const double difference = a[i] == b[i] ? 0.0 : std::abs(a[i] - b[i]) / unit[i % components];
    if (!(difference <= largest))
    {
      largest = difference;
      worst   = i;
    }
  }
  EXPECT_EQ(nanMismatches, 0u);
  const double tolerance = ref.io->GetComponentType() == itk::IOComponentEnum::FLOAT ? floatTolerance : doubleTolerance;
  EXPECT_LE(largest, tolerance) << "largest difference " << largest << (field ? " voxels" : " of the range")
                                << " at value " << worst << " (reference " << a[worst] << ", now " << b[worst] << ")";
}

// A line cut into text and numbers: the text must match exactly, the numbers within the
// tolerance plus one unit of the sixth significant digit, since the programs print six
// significant digits and a value next to a rounding boundary may print either way.
struct Token
{
  bool        isNumber;
  std::string text;
  double      value;
};

std::vector<Token>
Tokenise(const std::string & line)
{
  static const std::regex number(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?|[-+]?(nan|inf))");
  std::vector<Token>      tokens;
  auto                    begin = std::sregex_iterator(line.begin(), line.end(), number);
  std::size_t             last  = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it)
  {
    const auto position = static_cast<std::size_t>(it->position());
    if (position > last)
    {
      tokens.push_back(Token{ false, line.substr(last, position - last), 0.0 });
    }
    tokens.push_back(Token{ true, it->str(), std::strtod(it->str().c_str(), nullptr) });
    last = position + static_cast<std::size_t>(it->length());
  }
  if (last < line.size())
  {
    tokens.push_back(Token{ false, line.substr(last), 0.0 });
  }
  return tokens;
}

std::vector<std::string>
Lines(const std::string & text)
{
  std::vector<std::string> lines;
  std::istringstream       in(text);
  for (std::string line; std::getline(in, line);)
  {
    lines.push_back(line);
  }
  return lines;
}

bool
SameNumber(double reference, double actual)
{
  if (std::isnan(reference) || std::isnan(actual))
  {
    return std::isnan(reference) && std::isnan(actual);
  }
  if (reference == 0.0 || std::isinf(reference))
  {
    return actual == reference;
  }
  const double sixthDigit = std::pow(10.0, std::floor(std::log10(std::abs(reference))) - 5.0);
  return std::abs(actual - reference) <= relativeTolerance * std::abs(reference) + sixthDigit;
}

void
ExpectSameText(const std::string & what, const std::string & reference, const std::string & actual)
{
  SCOPED_TRACE(what);
  const std::vector<std::string> a = Lines(reference);
  const std::vector<std::string> b = Lines(actual);
  ASSERT_EQ(a.size(), b.size()) << "now:\n" << actual;
  for (std::size_t l = 0; l < a.size(); ++l)
  {
    const std::vector<Token> ta   = Tokenise(a[l]);
    const std::vector<Token> tb   = Tokenise(b[l]);
    bool                     same = ta.size() == tb.size();
    for (std::size_t t = 0; same && t < ta.size(); ++t)
    {
      same = ta[t].isNumber == tb[t].isNumber &&
             (ta[t].isNumber ? SameNumber(ta[t].value, tb[t].value) : ta[t].text == tb[t].text);
    }
    EXPECT_TRUE(same) << "line " << l + 1 << "\nreference: " << a[l] << "\nnow:       " << b[l];
  }
}

// The pair: the phantom with its finer texture, and the same phantom moved by the known
// displacement of up to 2 voxels, under a 10 % bias; 32 x 28 x 24 voxels of 1.2 x 1 x 1.5.
void
WriteInputs(const std::string & folder)
{
  zemtest::Grid g;
  g.size                   = { { 32, 28, 24 } };
  g.spacing                = { { 1.2, 1.0, 1.5 } };
  g.origin                 = { { -10.0, 4.0, 2.5 } };
  const double detail      = 15.0;
  auto         fixedWriter = itk::ImageFileWriter<ScalarImage>::New();
  fixedWriter->SetInput(zemtest::MakePhantom(g, detail));
  fixedWriter->SetFileName(folder + "/fixed.mha");
  fixedWriter->UseCompressionOn();
  fixedWriter->Update();
  auto movingWriter = itk::ImageFileWriter<ScalarImage>::New();
  movingWriter->SetInput(zemtest::MakeWarpedPhantom(g, 2.0, 0.1, detail));
  movingWriter->SetFileName(folder + "/moving.mha");
  movingWriter->UseCompressionOn();
  movingWriter->Update();
}

void
RunCase(const Case & c)
{
  const zemtest::TempFolder folder;
  for (const std::string & input : c.inputs)
  {
    fs::copy_file(DataPath(input), folder.File(fs::path(input).filename().string()));
  }
  const RunResult result = Run(folder.Path(), c.exe, c.args);
  ASSERT_EQ(result.status, 0) << result.out;

  const std::string references = DataPath(c.name);
  if (Recording())
  {
    fs::create_directories(references);
    WriteText(references + "/stdout.txt", result.out);
    for (const std::string & image : c.images)
    {
      WriteCompressed(ReadRaw(folder.File(image)), references + "/" + image);
    }
    for (const std::string & text : c.texts)
    {
      WriteText(references + "/" + text, ReadText(folder.File(text)));
    }
    return;
  }
  ExpectSameText("console", ReadText(references + "/stdout.txt"), result.out);
  for (const std::string & image : c.images)
  {
    ExpectSameImage(references + "/" + image, folder.File(image));
  }
  for (const std::string & text : c.texts)
  {
    ASSERT_TRUE(fs::exists(folder.File(text))) << text << " was not written";
    ExpectSameText(text, ReadText(references + "/" + text), ReadText(folder.File(text)));
  }
}

// In the recording mode the inputs are written first; the tests then run in this order,
// so that the log-Jacobian maps read the velocity field just recorded. Otherwise the
// inputs are made again and must be the recorded ones: a change of the phantom would
// change every result below without a word.
// The case of that name: each test names its own, whatever the order of the list.
Case
CaseNamed(const std::string & name)
{
  for (const Case & c : RegressionCases())
  {
    if (c.name == name)
    {
      return c;
    }
  }
  ADD_FAILURE() << "no regression case " << name;
  return RegressionCases().front();
}

TEST(ProgramsRegression, Inputs)
{
  if (Recording())
  {
    WriteInputs(ZEM_REGRESSION_DATA);
  }
  const zemtest::TempFolder today;
  WriteInputs(today.Path());
  for (const char * input : { "fixed.mha", "moving.mha" })
  {
    ASSERT_TRUE(fs::exists(DataPath(input))) << input;
    ExpectSameImage(DataPath(input), today.File(input));
  }
}

TEST(ProgramsRegression, OstrandSSD)
{
  RunCase(CaseNamed("r0"));
}

TEST(ProgramsRegression, OstrandSymmetricSSD)
{
  RunCase(CaseNamed("r1"));
}

TEST(ProgramsRegression, OstrandLCCVerbose)
{
  RunCase(CaseNamed("r2"));
}

TEST(ProgramsRegression, FerrowScalingAndSquaring)
{
  RunCase(CaseNamed("ferrow_z0"));
}

TEST(ProgramsRegression, FerrowForwardEuler)
{
  RunCase(CaseNamed("ferrow_z1"));
}

TEST(ProgramsRegression, OstrandLCCAccuratePreset)
{
  RunCase(CaseNamed("r2_accurate"));
}
} // namespace
