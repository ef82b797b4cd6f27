#ifndef zemProgramRuns_h
#define zemProgramRuns_h

// Runs of the programs in fresh folders, and the files they write read back as raw
// buffers: shared by the regression and the determinism tests.

#include "zemTestFiles.h"

#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "itkMetaImageIO.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char ** environ;

namespace zemtest
{
inline std::string
DataPath(const std::string & name)
{
  return std::string(ZEM_REGRESSION_DATA) + "/" + name;
}

inline std::string
ReadText(const std::string & path)
{
  std::ifstream     in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult
{
  int         status; // -1 when the program did not exit by itself
  std::string out;
};

// Runs exe with folder as its working folder, without a shell; stdout is captured outside
// the folder and stderr is dropped. With threads > 0 the image library's default number of
// threads is set to it through the environment.
inline RunResult
Run(const std::string & folder, const std::string & exe, const std::vector<std::string> & args, int threads = 0)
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
  // The environment is put together before the fork: the child only calls what is safe there.
  const std::string        threadsVariable = "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=";
  std::vector<std::string> environment;
  for (char ** e = environ; *e != nullptr; ++e)
  {
    if (threads <= 0 || std::strncmp(*e, threadsVariable.c_str(), threadsVariable.size()) != 0)
    {
      environment.emplace_back(*e);
    }
  }
  if (threads > 0)
  {
    environment.push_back(threadsVariable + std::to_string(threads));
  }
  std::vector<char *> envp;
  for (std::string & s : environment)
  {
    envp.push_back(&s[0]);
  }
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0)
  {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("/dev/null", O_WRONLY);
    if (out < 0 || err < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
    {
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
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

inline RawImage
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
inline void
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
inline void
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

inline std::vector<double>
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

inline const std::vector<std::string> ostrandImages{ "velocity.mha", "displacement.mha", "image.mha" };

inline std::vector<std::string>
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
                                 "image.mha",
                                 // The summary's estimate names the limit: the same on every machine.
                                 "--max-memory",
                                 "4G" };
  if (verbose)
  {
    args.push_back("-V");
  }
  return args;
}

// The LCC rule under --preset accurate, with the schedule of the other cases.
inline std::vector<std::string>
AccurateArgs()
{
  std::vector<std::string> args = OstrandArgs("2", false);
  args.insert(args.end(), { "--preset", "accurate" });
  return args;
}

// A case by its name in the test's messages.
inline void
PrintTo(const Case & c, std::ostream * os)
{
  *os << c.name;
}

// The regression cases, in the order they must be recorded: the log-Jacobian maps read the
// velocity field of the LCC run.
inline std::vector<Case>
RegressionCases()
{
  const std::vector<std::string> pair{ "fixed.mha", "moving.mha" };
  const auto ferrow = [](const std::string & name, const std::string & scheme)
  {
    return Case{ name,
                 FERROW_EXE,
                 { "r2/velocity.mha" },
                 { "-i", "velocity.mha", "-o", "logjacobian.mha", "-z", scheme },
                 { "logjacobian.mha" },
                 {} };
  };
  return { Case{ "r0", OSTRAND_EXE, pair, OstrandArgs("0", false), ostrandImages, {} },
           Case{ "r1", OSTRAND_EXE, pair, OstrandArgs("1", false), ostrandImages, {} },
           Case{ "r2", OSTRAND_EXE, pair, OstrandArgs("2", true), ostrandImages, { "metricvalues.csv" } },
           ferrow("ferrow_z0", "0"),
           ferrow("ferrow_z1", "1"),
           // Every lever of the accurate preset, on the table's short schedule.
           Case{ "r2_accurate", OSTRAND_EXE, pair, AccurateArgs(), ostrandImages, {} } };
}
} // namespace zemtest

#endif
