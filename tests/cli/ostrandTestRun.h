#ifndef ostrandTestRun_h
#define ostrandTestRun_h

// Runs the registration program as a user would, and writes the small synthetic inputs
// the end-to-end tests give it.

#include "framework/zemFileFormats.h"
#include "framework/zemImageIO.h"
#include "zemPhantom.h"
#include "zemTestFiles.h"
#include "zemUnprivileged.h"

#include "itkAffineTransform.h"
#include "itkImageFileWriter.h"
#include "itkRGBPixel.h"
#include "itkTransformFileWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zemtest
{
inline std::string
ReadFile(const std::string & path)
{
  std::ifstream     in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult
{
  int         status; // exit status; -1 when the program did not exit (a crash)
  std::string out;
  std::string err;
};

/** Runs a program with folder as its working folder, without a shell, as the user
 * running the tests or, when given, as user (then status 126 says that root could not be
 * given up). Its console output is captured outside that folder, so the folder holds
 * only what the program writes there. */
inline RunResult
RunProgramIn(const std::string &              executable,
             const std::string &              folder,
             const std::vector<std::string> & args,
             const User *                     user = nullptr)
{
  const TempFolder  capture;
  const std::string outPath = capture.File("stdout.txt");
  const std::string errPath = capture.File("stderr.txt");

  // Another user runs a copy of the program: the build folder may be closed to them.
  const TempFolder programCopy;
  std::string      program = executable;
  if (user != nullptr)
  {
    program = programCopy.File(std::filesystem::path(executable).filename().string());
    std::filesystem::copy_file(executable, program);
    GiveTo(*user, programCopy.Path());
  }
  std::vector<std::string> storage{ program };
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
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
    {
      _exit(127);
    }
    if (user != nullptr && !BecomeUser(*user))
    {
      _exit(126);
    }
    if (chdir(folder.c_str()) != 0)
    {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return RunResult{ WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(outPath), ReadFile(errPath) };
}

/** The registration program, run as RunProgramIn does. */
inline RunResult
RunOstrandIn(const std::string & folder, const std::vector<std::string> & args, const User * user = nullptr)
{
  return RunProgramIn(OSTRAND_EXE, folder, args, user);
}

/** The same in a fresh temporary folder, removed afterwards. */
inline RunResult
RunOstrand(const std::vector<std::string> & args)
{
  const TempFolder folder;
  return RunOstrandIn(folder.Path(), args);
}

/** The grid of the synthetic inputs: small, with non-unit spacing (exact in single
 * precision, as NIfTI stores it) and a non-identity direction, so that a field or image
 * on another grid shows. */
inline Grid
PairGrid()
{
  Grid g    = PhantomGrid(24);
  g.spacing = { { 1.0, 1.25, 0.75 } };
  g.rotated = true;
  return g;
}

/** Every input the end-to-end tests give the program, written once into a folder of its
 * own; each run works on a fresh copy, so that no run sees what another one wrote.
 *   fixed.nii.gz, moving.nii.gz   the phantom pair on PairGrid
 *   mask.nii.gz                   a mask on the same grid
 *   init.mha, true.mha            the phantom's known displacement on the same grid
 *   lin.tfm                       an affine transformation (a 0.5 mm shift)
 *   moving_size.nii.gz            moving image one slice short along the first axis
 *   moving_origin.nii.gz          moving image of the same size, origin moved by 2 mm
 *   field_size.mha                a field one slice short along the first axis
 *   slice2d.nii.gz                a 2-D image
 *   rgb.nii.gz                    a 3-D colour image
 *   truncated.nii                 the fixed image cut to half its length
 *   garbage.nii                   a text file
 *   sub/                          an empty folder
 *   link.nii.gz                   a symbolic link to moving.nii.gz */
class InputFiles
{
public:
  static const InputFiles &
  Get()
  {
    static const InputFiles files;
    return files;
  }

  void
  CopyInto(const std::string & folder) const
  {
    namespace fs = std::filesystem;
    fs::copy(m_Folder.Path(), folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

private:
  InputFiles()
  {
    zem::registerImageFormats();
    zem::registerTransformFormats();
    const Grid g = PairGrid();
    zem::writeImage<ScalarImage>(MakePhantom(g), m_Folder.File("fixed.nii.gz"));
    zem::writeImage<ScalarImage>(MakeWarpedPhantom(g, 1.0), m_Folder.File("moving.nii.gz"));
    zem::writeImage<ScalarImage>(
      MakeScalar(g, [](const ScalarImage::PointType & p) { return p[2] > 10.0 ? 1.0 : 0.0; }),
      m_Folder.File("mask.nii.gz"));
    zem::writeImage<VectorField>(MakeKnownDisplacement(g, 1.0), m_Folder.File("init.mha"));
    zem::writeImage<VectorField>(MakeKnownDisplacement(g, 1.0), m_Folder.File("true.mha"));

    auto affine = itk::AffineTransform<double, 3>::New();
    auto shift  = affine->GetTranslation();
    shift[0]    = 0.5;
    affine->SetTranslation(shift);
    auto transformWriter = itk::TransformFileWriterTemplate<double>::New();
    transformWriter->SetFileName(m_Folder.File("lin.tfm"));
    transformWriter->AddTransform(affine);
    transformWriter->Update();

    Grid shorter    = g;
    shorter.size[0] = g.size[0] - 1;
    zem::writeImage<ScalarImage>(MakeWarpedPhantom(shorter, 1.0), m_Folder.File("moving_size.nii.gz"));
    zem::writeImage<VectorField>(MakeKnownDisplacement(shorter, 1.0), m_Folder.File("field_size.mha"));
    Grid moved      = g;
    moved.origin[0] = g.origin[0] + 2.0;
    zem::writeImage<ScalarImage>(MakeWarpedPhantom(moved, 1.0), m_Folder.File("moving_origin.nii.gz"));

    WriteOther<itk::Image<double, 2>>("slice2d.nii.gz");
    WriteOther<itk::Image<itk::RGBPixel<unsigned char>, 3>>("rgb.nii.gz");

    zem::writeImage<ScalarImage>(MakePhantom(g), m_Folder.File("truncated.nii"));
    const auto length = std::filesystem::file_size(m_Folder.File("truncated.nii"));
    std::filesystem::resize_file(m_Folder.File("truncated.nii"), length / 2);
    WriteText(m_Folder.File("garbage.nii"), "not an image\n");
    std::filesystem::create_directory(m_Folder.File("sub"));
    std::filesystem::create_symlink("moving.nii.gz", m_Folder.File("link.nii.gz"));
  }

  // A small image of another kind, zero-filled.
  template<typename TImage>
  void
  WriteOther(const std::string & name) const
  {
    auto                      image = TImage::New();
    typename TImage::SizeType size;
    size.Fill(16);
    image->SetRegions(size);
    image->Allocate(true);
    auto writer = itk::ImageFileWriter<TImage>::New();
    writer->SetInput(image);
    writer->SetFileName(m_Folder.File(name));
    writer->Update();
  }

  TempFolder m_Folder;
};

/** A fresh temporary folder holding a copy of the input files. */
class RunFolder : public TempFolder
{
public:
  RunFolder() { InputFiles::Get().CopyInto(Path()); }
};

} // namespace zemtest

#endif
