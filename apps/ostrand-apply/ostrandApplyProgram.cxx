/*
 * Runs one application of a transform chain to an image, a displacement field, a set of points, or
 * several of these. The paths are collected with the option that gave them and checked first; then
 * the reference grid and the chain are read and the results computed. Each result waits in a list
 * as a writer that owns its data, and the list is written at the end through temporary files that
 * are renamed into place. Helpers report failure by throwing, and run turns the exception into one
 * message and the exit code.
 */
#include "ostrandApplyProgram.h"

#include "ostrandApplyChain.h"
#include "ostrandApplyImage.h"
#include "ostrandApplyPoints.h"

#include "framework/zemImageIO.h"
#include "framework/zemResampling.h"

#include "itkImageIOFactory.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace apply
{
namespace
{
namespace fs = std::filesystem;

struct NamedPath
{
  std::string option;
  std::string path;
  bool        image; // written through an image format chosen by the extension
};

// An output that cannot be written would only fail once the work is done, and one that
// names an input would destroy it: both are refused before any work.
void
checkOutputPaths(const std::vector<NamedPath> & outputs, const std::vector<NamedPath> & inputs)
{
  for (std::size_t o = 0; o < outputs.size(); ++o)
  {
    const NamedPath & output = outputs[o];
    const std::string named  = "Error: " + output.option + " " + output.path + ": ";
    // With an error_code, the filesystem calls below answer false on a failed lookup instead of
    // throwing, so a path that does not exist yet is no error.
    std::error_code   error;
    for (const NamedPath & input : inputs)
    {
      // Same file, also through a link; false when either does not exist.
      if (input.path == output.path || fs::equivalent(input.path, output.path, error))
      {
        throw std::runtime_error(named + "would overwrite the input " + input.option + " " + input.path + ".");
      }
    }
    for (std::size_t other = 0; other < o; ++other)
    {
      // Paths are compared as text. Two outputs of one path would also share one temporary name,
      // and the second would replace the first.
      if (outputs[other].path == output.path)
      {
        throw std::runtime_error(named + "also given as " + outputs[other].option + ".");
      }
    }
    fs::path folder = fs::path(output.path).parent_path();
    // A bare file name such as "out.nii" has an empty parent path, which stands for the current
    // folder.
    if (folder.empty())
    {
      folder = ".";
    }
    if (!fs::is_directory(folder, error))
    {
      throw std::runtime_error(named + "the folder does not exist.");
    }
    // Creating the temporary file and renaming it both change entries of the folder, which takes
    // write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
    {
      throw std::runtime_error(named + "the folder is not writable.");
    }
    if (fs::is_directory(output.path, error))
    {
      throw std::runtime_error(named + "is a folder.");
    }
    // The final rename needs permission on the folder and not on the file, so without this test a
    // write-protected output would be replaced.
    if (fs::exists(output.path, error) && access(output.path.c_str(), W_OK) != 0)
    {
      throw std::runtime_error(named + "the file is not writable.");
    }
    // The format is chosen from the name, so an extension that no registered format writes is
    // found before the computation.
    if (output.image &&
        itk::ImageIOFactory::CreateImageIO(output.path.c_str(), itk::IOFileModeEnum::WriteMode).IsNull())
    {
      throw std::runtime_error(named + "no image format writes a file of this name.");
    }
  }
}

// A computed result waiting to be written. temporary is empty until its writing starts and again
// once it is renamed, and the cleanup in writeAll skips empty ones.
struct PendingOutput
{
  NamedPath   output;
  Writer      write;
  std::string temporary;
};

// Beside the output, so that the rename stays on one file system, and ending as the
// output does, so that the format is the same.
std::string
temporaryPath(const std::string & path)
{
  // The prefix goes in front of the file name: for process 4242, "out/warp.nii.gz" becomes
  // "out/.ostrand-apply-4242-warp.nii.gz", which keeps the whole ending.
  const fs::path target(path);
  return (target.parent_path() / (".ostrand-apply-" + std::to_string(getpid()) + "-" + target.filename().string()))
    .string();
}

// Works in two passes: the renames start after the last writer has succeeded, so a writer that
// fails leaves the existing outputs as they were.
void
writeAll(std::vector<PendingOutput> & pending)
{
  const auto removeTemporaries = [&pending]()
  {
    for (const PendingOutput & p : pending)
    {
      std::error_code ignored;
      if (!p.temporary.empty())
      {
        fs::remove(p.temporary, ignored);
      }
    }
  };
  for (PendingOutput & p : pending)
  {
    // Recorded before the write, so that a file left half written by a failing writer is removed
    // too.
    p.temporary = temporaryPath(p.output.path);
    try
    {
      p.write(p.temporary);
    }
    catch (const std::exception &)
    {
      removeTemporaries();
      // The writer's own message could name the temporary file; this one names the option and path
      // the user gave.
      throw std::runtime_error("Error: " + p.output.option + " " + p.output.path + ": the file could not be written.");
    }
  }
  for (PendingOutput & p : pending)
  {
    std::error_code error;
    fs::rename(p.temporary, p.output.path, error);
    if (error)
    {
      removeTemporaries();
      throw std::runtime_error("Error: " + p.output.option + " " + p.output.path + ": the file could not be written.");
    }
    p.temporary.clear();
  }
}

ScalarImage::Pointer
readReference(const std::string & path)
{
  try
  {
    // The dimension is checked on the image information, before the voxels are read into the 3-D
    // image type.
    const itk::ImageIOBase::Pointer information = zem::readImageInformation(path);
    if (information->GetNumberOfDimensions() != 3)
    {
      // Caught by the handler below, which puts the option and the path in front of it.
      throw std::runtime_error("the reference image must be 3-D.");
    }
    return zem::readImage<ScalarImage>(path);
  }
  catch (const std::exception & e)
  {
    throw std::runtime_error("Error: --reference " + path + ": " + e.what());
  }
}

void
stage(const char * label)
{
  // The label has no line end, so it is flushed to be visible while the stage runs; stageDone
  // completes the line.
  std::cout << label << std::flush;
}

void
stageDone()
{
  std::cout << "OK" << std::endl;
}
} // namespace

int
run(const Param & param)
{
  try
  {
    std::vector<ChainElement> chain;
    std::vector<NamedPath>    inputs;
    for (const std::string & text : param.transforms)
    {
      chain.push_back(parseChainElement(text));
      inputs.push_back({ "-t", chain.back().path, false });
    }
    inputs.push_back({ "--reference", param.referenceImagePath, false });
    inputs.push_back({ "--input", param.inputImagePath, false });
    inputs.push_back({ "--points", param.inputPointsPath, false });
    std::vector<NamedPath> outputs;
    // The image must stay the first output pushed: the resampling stage below takes
    // outputs.front() as its entry.
    if (!param.outputImagePath.empty())
    {
      outputs.push_back({ "--output", param.outputImagePath, true });
    }
    if (!param.outputFieldPath.empty())
    {
      outputs.push_back({ "--write-field", param.outputFieldPath, true });
    }
    if (!param.outputPointsPath.empty())
    {
      outputs.push_back({ "--points-output", param.outputPointsPath, false });
    }
    std::vector<NamedPath> givenInputs;
    // An option that was not given has an empty path and takes no part in the checks.
    for (const NamedPath & input : inputs)
    {
      if (!input.path.empty())
      {
        givenInputs.push_back(input);
      }
    }
    checkOutputPaths(outputs, givenInputs);
    std::error_code error;
    // Tested here so that a wrong path fails before the reference and the chain are read, and not
    // at the mapping stage near the end.
    if (!param.inputPointsPath.empty() && !fs::is_regular_file(param.inputPointsPath, error))
    {
      throw std::runtime_error("Error: --points " + param.inputPointsPath + ": no such file.");
    }

    std::vector<PendingOutput> pending;
    ScalarImage::Pointer       reference;
    if (!param.referenceImagePath.empty())
    {
      stage("  Reading reference image              : ");
      reference = readReference(param.referenceImagePath);
      stageDone();
    }
    if (!param.outputImagePath.empty() || !param.outputFieldPath.empty())
    {
      stage("  Reading transformations              : ");
      const ChainTransform::Pointer transform = loadChain(chain);
      stageDone();
      if (!param.outputImagePath.empty())
      {
        stage("  Resampling image                     : ");
        // The resampling happens in this call; what is stored is the writer of its result, run
        // later by writeAll.
        pending.push_back({ outputs.front(), resampleInputImage(param, reference, transform), {} });
        stageDone();
      }
      if (!param.outputFieldPath.empty())
      {
        stage("  Composing displacement field         : ");
        VectorField::Pointer field;
        try
        {
          field = const_cast<VectorField *>(
            zem::linearToDisplacementFieldTransformation<double, double, ScalarImage>(reference, transform)
              ->GetParametersAsVectorField());
        }
        catch (const std::exception &)
        {
          throw std::runtime_error("Error: --write-field " + param.outputFieldPath +
                                   ": could not sample the chain on the reference grid.");
        }
        // The lambda holds its own smart pointer to the field, which keeps it alive after this
        // block ends and until it is written.
        pending.push_back({ NamedPath{ "--write-field", param.outputFieldPath, true },
                            [field](const std::string & path) { zem::writeImage<VectorField>(field, path); },
                            {} });
        stageDone();
      }
    }
    if (!param.outputPointsPath.empty())
    {
      // Points on the input's anatomy go where the image path puts that anatomy: through
      // the inverse of the chain that maps reference points into the input.
      stage("  Reading inverse transformations      : ");
      const ChainTransform::Pointer inverse = loadChain(invertChain(chain));
      stageDone();
      stage("  Mapping points                       : ");
      const std::string text = mapPoints(param.inputPointsPath, inverse);
      pending.push_back({ NamedPath{ "--points-output", param.outputPointsPath, false },
                          [text](const std::string & path)
                          {
                            std::ofstream out(path, std::ios::binary);
                            out << text;
                            // Closed before the test because buffered text may reach the disk at
                            // this point, and a full disk would otherwise go unnoticed.
                            out.close();
                            if (!out)
                            {
                              throw std::runtime_error("Could not write the file " + path + ".");
                            }
                          },
                          {} });
      stageDone();
    }
    stage("  Writing outputs                      : ");
    // Nothing has been written to an output path before this call, so an exception from a stage
    // above leaves existing files untouched.
    writeAll(pending);
    stageDone();
  }
  catch (const std::exception & e)
  {
    // The stage line whose OK is missing ends first.
    std::cout << std::endl;
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
} // namespace apply
