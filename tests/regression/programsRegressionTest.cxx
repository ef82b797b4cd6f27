// Both programs, run as a user would on a small synthetic pair, against outputs recorded
// from an earlier build: the registration rules and the log-Jacobian map must not change
// while their code is made faster. See README.md in this folder for the recording.

#include "framework/zemFileFormats.h"
#include "zemPhantom.h"
#include "zemTestFiles.h"

#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkMetaImageIO.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

const bool formatsRegistered = (zem::registerImageFormats(), zem::registerTransformFormats(), true);

// Largest |a - b| / (largest |ref| + DBL_MIN) allowed over a field or image: room for sums
// taken in another order, nothing more.
constexpr double relativeTolerance = 1e-9;

// With ZEM_REGRESSION_RECORD=1 in the environment the tests write the references instead
// of comparing against them.
bool
Recording()
{
  const char * value = std::getenv("ZEM_REGRESSION_RECORD");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string
DataPath(const std::string & name)
{
  return std::string(ZEM_REGRESSION_DATA) + "/" + name;
}

std::string
ReadText(const std::string & path)
{
  std::ifstream     in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void
WriteText(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out)
  {
    throw std::runtime_error("cannot write " + path);
  }
}

struct RunResult
{
  int         status; // -1 when the program did not exit by itself
  std::string out;
};

// Runs exe with folder as its working folder, without a shell; stdout is captured outside
// the folder and stderr is dropped.
RunResult
Run(const std::string & folder, const std::string & exe, const std::vector<std::string> & args)
{
  const zemtest::TempFolder capture;
  const std::string         outPath = capture.File("stdout.txt");
  std::vector<std::string>  storage{ exe };
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string & s : storage)
  {
    argv.push_back(&s[0]);
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0)
  {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("/dev/null", O_WRONLY);
    if (out < 0 || err < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
    {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return RunResult{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(outPath) };
}

// An image file as written: its grid, pixel layout and raw buffer.
struct RawImage
{
  itk::ImageIOBase::Pointer io;
  std::vector<char>         buffer;
};

RawImage
ReadRaw(const std::string & path)
{
  RawImage image;
  image.io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::IOFileModeEnum::ReadMode);
  if (image.io.IsNull())
  {
    throw std::runtime_error("no reader for " + path);
  }
  image.io->SetFileName(path);
  image.io->ReadImageInformation();
  itk::ImageIORegion region(image.io->GetNumberOfDimensions());
  for (unsigned int d = 0; d < image.io->GetNumberOfDimensions(); ++d)
  {
    region.SetIndex(d, 0);
    region.SetSize(d, image.io->GetDimensions(d));
  }
  image.io->SetIORegion(region);
  image.buffer.resize(image.io->GetImageSizeInBytes());
  image.io->Read(image.buffer.data());
  return image;
}

// The same bytes, grid and pixel type, as a compressed MetaImage.
void
WriteCompressed(const RawImage & image, const std::string & path)
{
  auto                     io    = itk::MetaImageIO::New();
  const itk::ImageIOBase * in    = image.io;
  const unsigned int       nDims = in->GetNumberOfDimensions();
  io->SetNumberOfDimensions(nDims);
  itk::ImageIORegion region(nDims);
  for (unsigned int d = 0; d < nDims; ++d)
  {
    io->SetDimensions(d, in->GetDimensions(d));
    io->SetSpacing(d, in->GetSpacing(d));
    io->SetOrigin(d, in->GetOrigin(d));
    io->SetDirection(d, in->GetDirection(d));
    region.SetIndex(d, 0);
    region.SetSize(d, in->GetDimensions(d));
  }
  io->SetIORegion(region);
  io->SetPixelType(in->GetPixelType());
  io->SetComponentType(in->GetComponentType());
  io->SetNumberOfComponents(in->GetNumberOfComponents());
  io->SetUseCompression(true);
  io->SetFileName(path);
  io->Write(image.buffer.data());
}

template<typename T>
void
AppendAsDouble(const std::vector<char> & buffer, std::vector<double> & values)
{
  const std::size_t count = buffer.size() / sizeof(T);
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
  {
    T v;
    std::memcpy(&v, buffer.data() + i * sizeof(T), sizeof(T));
    values.push_back(static_cast<double>(v));
  }
}

std::vector<double>
Values(const RawImage & image)
{
  using C = itk::IOComponentEnum;
  std::vector<double> values;
  switch (image.io->GetComponentType())
  {
    case C::UCHAR:
      AppendAsDouble<unsigned char>(image.buffer, values);
      break;
    case C::CHAR:
      AppendAsDouble<signed char>(image.buffer, values);
      break;
    case C::USHORT:
      AppendAsDouble<unsigned short>(image.buffer, values);
      break;
    case C::SHORT:
      AppendAsDouble<short>(image.buffer, values);
      break;
    case C::UINT:
      AppendAsDouble<unsigned int>(image.buffer, values);
      break;
    case C::INT:
      AppendAsDouble<int>(image.buffer, values);
      break;
    case C::FLOAT:
      AppendAsDouble<float>(image.buffer, values);
      break;
    case C::DOUBLE:
      AppendAsDouble<double>(image.buffer, values);
      break;
    default:
      throw std::runtime_error("component type not handled");
  }
  return values;
}

// Same grid, same pixel layout, and values within the relative tolerance.
void
ExpectSameImage(const std::string & referencePath, const std::string & actualPath)
{
  SCOPED_TRACE(referencePath);
  ASSERT_TRUE(fs::exists(actualPath)) << actualPath << " was not written";
  const RawImage ref = ReadRaw(referencePath);
  const RawImage act = ReadRaw(actualPath);
  ASSERT_EQ(act.io->GetNumberOfDimensions(), ref.io->GetNumberOfDimensions());
  ASSERT_EQ(act.io->GetComponentType(), ref.io->GetComponentType());
  ASSERT_EQ(act.io->GetNumberOfComponents(), ref.io->GetNumberOfComponents());
  for (unsigned int d = 0; d < ref.io->GetNumberOfDimensions(); ++d)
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
  double      largestDifference = 0.0;
  double      largestReference  = 0.0;
  std::size_t worst             = 0;
  std::size_t nanMismatches     = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
  {
    if (std::isnan(a[i]) || std::isnan(b[i]))
    {
      nanMismatches += (std::isnan(a[i]) != std::isnan(b[i])) ? 1 : 0;
      continue;
    }
    largestReference = std::max(largestReference, std::abs(a[i]));
    if (std::abs(a[i] - b[i]) > largestDifference)
    {
      largestDifference = std::abs(a[i] - b[i]);
      worst             = i;
    }
  }
  EXPECT_EQ(nanMismatches, 0u);
  const double relative = largestDifference / (largestReference + DBL_MIN);
  EXPECT_LE(relative, relativeTolerance) << "largest difference " << largestDifference << " at value " << worst
                                         << " (reference " << a[worst] << ", now " << b[worst]
                                         << "), largest |reference| " << largestReference;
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

// One program run: its arguments (in a fresh folder holding the inputs), the images it
// writes, and the text files it writes besides its console output.
struct Case
{
  std::string              name; // also the folder of its references
  std::string              exe;
  std::vector<std::string> inputs; // reference files copied into the folder first
  std::vector<std::string> args;
  std::vector<std::string> images;
  std::vector<std::string> texts;
};

const std::vector<std::string> ostrandImages{ "velocity.mha", "displacement.mha", "image.mha" };

std::vector<std::string>
OstrandArgs(const std::string & rule, bool verbose)
{
  std::vector<std::string> args{ "-f",
                                 "fixed.mha",
                                 "-m",
                                 "moving.mha",
                                 "-r",
                                 rule,
                                 "-a",
                                 "4x3x2",
                                 "-t",
                                 "velocity.mha",
                                 "--output-displacement-field",
                                 "displacement.mha",
                                 "-i",
                                 "image.mha" };
  if (verbose)
  {
    args.push_back("-V");
  }
  return args;
}

// The pair: the phantom with its finer texture, and the same phantom moved by the known
// displacement of up to 2 voxels, under a 10 % bias; 32 x 28 x 24 voxels of 1.2 x 1 x 1.5.
void
RecordInputs()
{
  zemtest::Grid g;
  g.size                   = { { 32, 28, 24 } };
  g.spacing                = { { 1.2, 1.0, 1.5 } };
  g.origin                 = { { -10.0, 4.0, 2.5 } };
  const double detail      = 15.0;
  auto         fixedWriter = itk::ImageFileWriter<ScalarImage>::New();
  fixedWriter->SetInput(zemtest::MakePhantom(g, detail));
  fixedWriter->SetFileName(DataPath("fixed.mha"));
  fixedWriter->UseCompressionOn();
  fixedWriter->Update();
  auto movingWriter = itk::ImageFileWriter<ScalarImage>::New();
  movingWriter->SetInput(zemtest::MakeWarpedPhantom(g, 2.0, 0.1, detail));
  movingWriter->SetFileName(DataPath("moving.mha"));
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
// so that the log-Jacobian maps read the velocity field just recorded.
TEST(ProgramsRegression, Inputs)
{
  if (Recording())
  {
    RecordInputs();
  }
  ASSERT_TRUE(fs::exists(DataPath("fixed.mha")));
  ASSERT_TRUE(fs::exists(DataPath("moving.mha")));
}

TEST(ProgramsRegression, OstrandSSD)
{
  RunCase(Case{ "r0", OSTRAND_EXE, { "fixed.mha", "moving.mha" }, OstrandArgs("0", false), ostrandImages, {} });
}

TEST(ProgramsRegression, OstrandSymmetricSSD)
{
  RunCase(Case{ "r1", OSTRAND_EXE, { "fixed.mha", "moving.mha" }, OstrandArgs("1", false), ostrandImages, {} });
}

TEST(ProgramsRegression, OstrandLCCVerbose)
{
  RunCase(Case{
    "r2", OSTRAND_EXE, { "fixed.mha", "moving.mha" }, OstrandArgs("2", true), ostrandImages, { "metricvalues.csv" } });
}

TEST(ProgramsRegression, FerrowScalingAndSquaring)
{
  RunCase(Case{ "ferrow_z0",
                FERROW_EXE,
                { "r2/velocity.mha" },
                { "-i", "velocity.mha", "-o", "logjacobian.mha", "-z", "0" },
                { "logjacobian.mha" },
                {} });
}

TEST(ProgramsRegression, FerrowForwardEuler)
{
  RunCase(Case{ "ferrow_z1",
                FERROW_EXE,
                { "r2/velocity.mha" },
                { "-i", "velocity.mha", "-o", "logjacobian.mha", "-z", "1" },
                { "logjacobian.mha" },
                {} });
}
} // namespace
