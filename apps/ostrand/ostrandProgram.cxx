#include "ostrandProgram.h"

#include "framework/zemFieldExponential.h"
#include "framework/zemImageDataCheck.h"
#include "framework/zemImageIO.h"
#include "framework/zemLinearLogarithm.h"
#include "framework/zemResampling.h"
#include "framework/zemStagedOutputs.h"
#include "framework/zemStringHelpers.h"

#include "itkGaussianOperator.h"
#include "itkImageIOFactory.h"
#include "itkImageRegionConstIterator.h"
#include "transform/itkStationaryVelocityFieldTransform.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace
{
// The options that take a value, by flag and name as parseParameters declares them: the
// walk over the command line must know which words are values.
struct ValueOption
{
  // Empty for an option that has only a long name. findValueOption tests for this, since "-" plus
  // an empty flag would otherwise match a lone "-".
  const char * flag;
  const char * name;
  // True where a minus sign must be refused. Entries with false are listed all the same, so that
  // the walk can step over their values.
  bool         isUnsigned;
};
const ValueOption valueOptions[] = {
  { "", "interpolator-type", true },
  { "", "bch-expansion", true },
  { "d", "velocity-field-sigma", false },
  { "u", "update-field-sigma", false },
  { "C", "Sim-Cr-sigma", false },
  { "g", "gradient-type", true },
  { "l", "max-step-length", false },
  { "r", "update-rule", true },
  { "a", "iterations", false },
  { "", "initial-linear-transform", false },
  { "", "initial-transform", false },
  { "T", "true-field", false },
  { "i", "output-image", false },
  { "", "output-displacement-field", false },
  { "", "output-inverse-displacement-field", false },
  { "", "max-memory", false },
  { "t", "output-transform", false },
  { "m", "moving-image", false },
  { "f", "fixed-image", false },
  { "M", "mask-image", false },
  { "S", "sigma-I", false },
  { "R", "regularization", true },
  { "x", "Harmonic-weight", false },
  { "b", "bending-weight", false },
  { "", "preset", false },
  { "", "sigma-I-per-level", false },
  { "", "standardize-intensities", false },
  { "", "level-smoothing", false },
  { "", "centred-moments", false },
  { "", "squaring-margin", false },
  { "", "half-resolution-exponentials", false },
};

// Compares whole words, so "-r" and "--update-rule" both find the same entry. The pointer refers
// to the static table and stays valid; nullptr stands for a word not listed there, such as a
// switch without a value.
const ValueOption *
findValueOption(const std::string & word)
{
  for (const ValueOption & option : valueOptions)
  {
    if ((option.flag[0] != '\0' && word == std::string("-") + option.flag) || word == std::string("--") + option.name)
    {
      return &option;
    }
  }
  return nullptr;
}

// A minus sign before a non-zero number, after the blanks the stream extraction skips.
bool
isNegative(const std::string & value)
{
  // For " -2" the sign is found at position 1 and the 2 after it, so the result is true. "-0"
  // holds no digit from 1 to 9 and gives false. An empty or blank value gives npos, and the test
  // for it comes first so that value[sign] is not evaluated.
  const std::string::size_type sign = value.find_first_not_of(" \t\n\v\f\r");
  return sign != std::string::npos && value[sign] == '-' && value.find_first_of("123456789", sign) != std::string::npos;
}

const char *
toText(bool value)
{
  return value ? "true" : "false";
}

const char *
interpolatorName(zem::ImageInterpolatorType interpolator)
{
  switch (interpolator)
  {
    case zem::INTERPOLATOR_NEAREST_NEIGHBOR:
      return "nearest neighbor";
    case zem::INTERPOLATOR_LINEAR:
      return "linear";
    case zem::INTERPOLATOR_BSPLINE:
      return "b-spline";
    case zem::INTERPOLATOR_SINC:
      return "sinus cardinal";
  }
  // Reached when the value is none of the four enumerators, which a cast from a number can
  // produce. With no default label in the switch, compilers can warn about an enumerator added
  // later without a name here.
  throw std::runtime_error("Image interpolator not supported.");
}

// Pairs a path with its wording in the error message. The path is a reference into Param, so an
// entry must not outlive the record it was built from.
struct InputFile
{
  const char *        what;
  const std::string & path;
};

struct OutputFile
{
  const char *        option;
  const std::string & path;
  bool                optional{}; // empty: not asked for
};

// "Message." becomes "Message (--option path).", and "Message: reason." becomes
// "Message (--option path): reason.".
std::string
withSource(const std::string & message, const char * option, const std::string & path)
{
  std::string::size_type at = message.find(": ");
  if (at == std::string::npos)
  {
    at = message.size() - (!message.empty() && message.back() == '.' ? 1 : 0);
  }
  return message.substr(0, at) + " (" + option + " " + path + ")" + message.substr(at);
}

// A reader's failure, with the option and the file it was given.
template<typename TRead>
auto
readNamed(const char * option, const std::string & path, TRead read)
{
  try
  {
    const zem::QuietErrorStream quiet;
    return read(path);
  }
  catch (const std::exception & e)
  {
    throw std::runtime_error(withSource(e.what(), option, path));
  }
}

// A tiny image of the output's type, written where the output will be written: the format
// must hold the pixel type and the file system must take the name, which otherwise shows
// only when the registration is over.
template<typename TImage>
void
tryWriting(const std::string & named, const std::string & path)
{
  zem::StagedOutputs        trial;
  const std::string         staged = trial.Stage(path, named);
  auto                      image  = TImage::New();
  typename TImage::SizeType size;
  size.Fill(2);
  image->SetRegions(size);
  image->Allocate(true);
  try
  {
    const zem::QuietErrorStream quiet;
    zem::writeImage<TImage>(image, staged);
  }
  catch (const std::exception & e)
  {
    const std::string message = e.what();
    const std::string prefix  = "Could not write the file " + staged;
    throw std::runtime_error(
      "Could not write " + named +
      (message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : ": " + message));
  }
}

// An output that cannot be written would only fail once the registration is over, and
// one that names an input or another output would destroy it: all are refused before
// any work.
void
checkOutputPaths(const Param & param)
{
  namespace fs             = std::filesystem;
  const InputFile inputs[] = {
    { "the fixed image", param.fixedImagePath },
    { "the moving image", param.movingImagePath },
    { "the mask image", param.maskImagePath },
    { "the true field", param.trueFieldPath },
    { "the initial stationary velocity field", param.initialTransformPath },
    { "the initial linear transformation", param.initialLinearTransformPath },
  };
  const OutputFile outputs[] = {
    { "--output-transform", param.outputTransformPath },
    { "--output-displacement-field", param.outputDisplacementFieldPath },
    { "--output-inverse-displacement-field", param.outputInverseDisplacementFieldPath, true },
    { "--output-image", param.outputImagePath },
  };
  std::vector<std::pair<std::string, std::string>> resolved;
  for (const OutputFile & output : outputs)
  {
    if (output.optional && output.path.empty())
    {
      continue;
    }
    const std::string named = std::string(output.option) + " " + output.path;
    std::error_code   error;
    for (const InputFile & input : inputs)
    {
      // Same file, also through a link; false when either does not exist.
      if (!input.path.empty() && fs::equivalent(input.path, output.path, error))
      {
        throw std::runtime_error(named + " would overwrite " + input.what + ".");
      }
    }
    // Two outputs on one file: the second would replace the first.
    const std::string target = fs::weakly_canonical(zem::resolveOutputPath(output.path), error).string();
    for (const auto & other : resolved)
    {
      if (other.second == target)
      {
        throw std::runtime_error(other.first + " and " + named + " name the same file.");
      }
    }
    resolved.emplace_back(named, target);
    fs::path folder = fs::path(output.path).parent_path();
    if (folder.empty())
    {
      folder = ".";
    }
    if (!fs::is_directory(folder, error))
    {
      throw std::runtime_error("The folder of " + named + " does not exist.");
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0)
    {
      throw std::runtime_error("The folder of " + named + " is not writable.");
    }
    if (fs::is_directory(output.path, error))
    {
      throw std::runtime_error(named + " is a folder.");
    }
    if (fs::exists(output.path, error) && access(output.path.c_str(), W_OK) != 0)
    {
      throw std::runtime_error(named + " is not writable.");
    }
    // A device or a pipe would be replaced by the renamed file, and is no place for one.
    if (fs::exists(target, error) && !fs::is_regular_file(target, error))
    {
      throw std::runtime_error(named + " is not a regular file.");
    }
    if (itk::ImageIOFactory::CreateImageIO(output.path.c_str(), itk::IOFileModeEnum::WriteMode).IsNull())
    {
      throw std::runtime_error("No image format writes " + named + ".");
    }
  }
  // Every output but the image is a vector field.
  for (const OutputFile & output : outputs)
  {
    if (output.optional && output.path.empty())
    {
      continue;
    }
    const std::string named = std::string(output.option) + " " + output.path;
    if (&output.path == &param.outputImagePath)
    {
      tryWriting<ScalarImage>(named, output.path);
    }
    else
    {
      tryWriting<VectorField>(named, output.path);
    }
  }
}

// Non-finite voxels would be read as numbers by every filter, values beyond single
// precision overflow the squares of the metrics, and an image of one value gives no force
// (the LCC rule divides by its zero variance).
void
checkImageValues(const ScalarImage * image, const char * what, const char * option, const std::string & path)
{
  std::size_t nonFinite = 0;
  double      smallest  = std::numeric_limits<double>::infinity();
  double      largest   = -std::numeric_limits<double>::infinity();
  for (itk::ImageRegionConstIterator<ScalarImage> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    const double v = it.Get();
    if (!std::isfinite(v))
    {
      ++nonFinite;
      continue;
    }
    smallest = std::min(smallest, v);
    largest  = std::max(largest, v);
  }
  const std::string named = std::string(what) + " (" + option + " " + path + ")";
  // The NIfTI reader has already made them 0.
  nonFinite += static_cast<std::size_t>(zem::storedNonFiniteCount(path));
  if (nonFinite > 0)
  {
    throw std::runtime_error("The " + named + " holds " + std::to_string(nonFinite) +
                             " voxels that are not finite (NaN or infinite).");
  }
  if (smallest < -FLT_MAX || largest > FLT_MAX)
  {
    std::ostringstream range;
    range << "The " << named << " holds values beyond +-" << FLT_MAX << " (from " << smallest << " to " << largest
          << ").";
    throw std::runtime_error(range.str());
  }
  if (!(largest > smallest))
  {
    std::ostringstream flat;
    flat << "The " << named << " has no contrast (all its voxels are " << largest << ").";
    throw std::runtime_error(flat.str());
  }
}

// The pyramid halves the fixed image once per level below the finest; a level of one
// voxel along an axis has no gradient, and its fields come out NaN.
void
checkNumberOfLevels(const std::string & iterations, std::size_t levels, const ScalarImage * fixed)
{
  const auto   size      = fixed->GetLargestPossibleRegion().GetSize();
  unsigned int supported = 1;
  while (supported < 32 &&
         std::all_of(size.begin(), size.end(), [supported](itk::SizeValueType n) { return (n >> supported) >= 2; }))
  {
    ++supported;
  }
  if (levels > 1 && levels > supported)
  {
    throw std::runtime_error("--iterations " + iterations + " asks for " + std::to_string(levels) +
                             " levels: the fixed image (" + std::to_string(size[0]) + " x " + std::to_string(size[1]) +
                             " x " + std::to_string(size[2]) + " voxels) can be halved for at most " +
                             std::to_string(supported) + ".");
  }
}

// The registration filters smooth with the library's discrete Gaussian kernel, truncation
// error 0.1 and maximum width 30, in voxels of the finest level. The library cuts a kernel
// of radius 30 or more (61 taps) to 31 taps, which smooths less than asked, and the
// coefficients of a still wider one are NaN.
constexpr double       kernelMaximumError = 0.1;
constexpr unsigned int kernelMaximumTaps  = 59;

bool
kernelFits(double sigmaInVoxels)
{
  itk::GaussianOperator<double, 3> kernel;
  kernel.SetDirection(0);
  kernel.SetVariance(sigmaInVoxels * sigmaInVoxels);
  kernel.SetMaximumError(kernelMaximumError);
  kernel.SetMaximumKernelWidth(4 * kernelMaximumTaps);
  kernel.CreateDirectional();
  return kernel.Size() <= kernelMaximumTaps &&
         std::all_of(kernel.Begin(), kernel.End(), [](double c) { return std::isfinite(c); });
}

void
checkSmoothing(double sigma, const char * option, const ScalarImage * fixed)
{
  // A standard deviation below 0.1 switches the smoothing off.
  if (!(sigma >= 0.1))
  {
    return;
  }
  const auto   spacing  = fixed->GetSpacing();
  const double smallest = *std::min_element(spacing.Begin(), spacing.End());
  if (kernelFits(sigma / smallest))
  {
    return;
  }
  double fits = 0.0;
  double wide = sigma / smallest;
  for (int step = 0; step < 40; ++step)
  {
    const double middle                = 0.5 * (fits + wide);
    (kernelFits(middle) ? fits : wide) = middle;
  }
  std::ostringstream message;
  message << "The smoothing of " << option << " " << sigma << " (" << sigma / smallest
          << " voxels) is wider than the registration's Gaussian kernel of " << kernelMaximumTaps << " voxels: at most "
          << std::floor(fits * smallest * 100.0) / 100.0 << " on this grid.";
  throw std::runtime_error(message.str());
}

// The tolerances of the image library's own check that two inputs share a grid.
bool
sameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b)
{
  // The tolerance scales with the spacing along the first axis: a spacing of 2 gives 2e-6 for
  // origin and spacing. The direction matrix holds unitless cosines and is compared with a fixed
  // 1e-6, while the regions must match exactly in start index and size.
  const double coordinateTolerance = 1e-6 * a->GetSpacing()[0];
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() &&
         a->GetOrigin().GetVnlVector().is_equal(b->GetOrigin().GetVnlVector(), coordinateTolerance) &&
         a->GetSpacing().GetVnlVector().is_equal(b->GetSpacing().GetVnlVector(), coordinateTolerance) &&
         a->GetDirection().GetVnlMatrix().as_ref().is_equal(b->GetDirection().GetVnlMatrix().as_ref(), 1e-6);
}

// The label ends without a newline, so it is flushed explicitly; otherwise it might not appear
// until the stage is over.
void
writeStage(const char * label)
{
  std::cout << label << std::flush;
}

// Completes the line begun by writeStage. Call it only after the work has succeeded: when a stage
// throws, its line is left without the OK.
void
stageDone()
{
  std::cout << "OK" << std::endl;
}
} // namespace

// Walks the words in pairs of option and value, so that a value which looks like an option is not
// taken for one. In "-l -1" the -1 is consumed as the value of -l and, as that option is not
// unsigned, accepted here. The first offending value ends the walk with an exception.
void
refuseNegativeUnsignedValues(int argc, char ** argv)
{
  for (int i = 1; i < argc; ++i)
  {
    std::string word = argv[i];
    if (word == "--" || word == "--ignore_rest")
    {
      // The command-line library ignores everything after it.
      return;
    }
    // The library splits "-r 2", given as one word, at its blank.
    std::string                  value;
    const std::string::size_type blank = word.find(' ');
    // For "-r 2" the blank is at position 2, which gives the word "-r" and the value "2". A blank
    // at position 0 or 1 leaves no room for a dash and a name before it, so such a word is kept
    // whole.
    if (blank != std::string::npos && blank > 1)
    {
      value = word.substr(blank + 1);
      word  = word.substr(0, blank);
    }
    const ValueOption * option = findValueOption(word);
    // Switches and other words that take no value are passed over one at a time.
    if (option == nullptr)
    {
      continue;
    }
    // Empty when the word had no blank, or nothing after it. The value is then the next word, and
    // advancing i here keeps the loop from examining that word again as an option.
    if (value.empty())
    {
      if (++i >= argc)
      {
        return;
      }
      value = argv[i];
    }
    if (option->isUnsigned && isNegative(value))
    {
      throw std::runtime_error(std::string("The value of --") + option->name + " must not be negative (" + value +
                               " given).");
    }
  }
}

MemoryBudget
memoryBudget(const Param & param, const std::array<std::uint64_t, 3> & size)
{
  zem::RunShape shape;
  shape.size       = size;
  shape.updateRule = param.updateRule;
  // The list is converted, and refused when malformed, only once the images are read.
  shape.levels       = 1 + static_cast<unsigned int>(std::count(param.iterations.begin(), param.iterations.end(), 'x'));
  shape.verbosity    = param.verbosity;
  shape.centredMoments = param.centredMoments;
  shape.mask         = !param.maskImagePath.empty();
  shape.trueField    = !param.trueFieldPath.empty();
  shape.initialField = !param.initialTransformPath.empty() || !param.initialLinearTransformPath.empty();
  MemoryBudget budget;
  budget.estimate = zem::estimatePeakMemory(shape);
  if (param.maxMemory > 0)
  {
    budget.limit.bytes  = param.maxMemory;
    budget.limit.source = "--max-memory";
  }
  else
  {
    budget.limit = zem::availableMemory();
  }
  return budget;
}

void
refuseBeyondMemory(const Param & param, const std::array<std::uint64_t, 3> & size)
{
  const MemoryBudget budget = memoryBudget(param, size);
  if (budget.estimate > budget.limit.bytes)
  {
    throw std::runtime_error("The run would need about " + zem::formatMemorySize(budget.estimate) +
                             " (--update-rule " + std::to_string(param.updateRule) + " on " +
                             std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " +
                             std::to_string(size[2]) + " voxels), more than the " +
                             zem::formatMemorySize(budget.limit.bytes) + " it may use (" + budget.limit.source + ").");
  }
}

template<typename TFixedImage, typename TMovingImage>
void
PrintParameters(std::string                                                  fixedImagePath,
                std::string                                                  movingImagePath,
                std::string                                                  outputImagePath,
                std::string                                                  maskImagePath,
                std::string                                                  outputTransformPath,
                std::string                                                  outputDisplacementFieldPath,
                std::string                                                  initialLinearTransformPath,
                std::string                                                  initialTransformPath,
                unsigned int                                                 regularizationType,
                zem::ImageInterpolatorType                                   interpolatorType,
                const zem::LCCzedEzadiz<TFixedImage, TMovingImage, double> * method,
                const std::string &                                          preset)
{
  std::ostream & out = std::cout;
  out << std::endl << "I/O PARAMETERS" << std::endl;
  out << "  Fixed image path                             : " << fixedImagePath << std::endl;
  out << "  Moving image path                            : " << movingImagePath << std::endl;
  out << "  Output image path                            : " << outputImagePath << std::endl;
  out << "  Mask image path                            : " << maskImagePath << std::endl;
  out << "  Output transformation path                   : " << outputTransformPath << std::endl;
  out << "  Output displacement field path               : " << outputDisplacementFieldPath << std::endl;
  if (!initialLinearTransformPath.empty())
  {
    out << "  Initial linear transform                     : " << initialLinearTransformPath << std::endl;
  }
  if (!initialTransformPath.empty())
  {
    out << "  Initial displacement field transform         : " << initialTransformPath << std::endl;
  }

  out << std::endl << "METHOD PARAMETERS" << std::endl;
  // The classic summary stays as it always was.
  if (preset != "classic")
  {
    out << "  Preset                                       : " << preset << std::endl;
  }
  out << "  Iterations                                   : "
      << zem::VectorToString<unsigned int>(method->GetNumberOfIterations()) << std::endl;
  out << "  Similarity metric:                           : ";
  if (method->GetUpdateRule() == 2)
  {
    out << "LCC" << std::endl;
    out << "  Similarity Criterion standard deviation      : " << method->GetSimilarityCriteriaStandardDeviation()
        << " (world unit)" << std::endl;
    out << "  Trade-off parameter                          : " << method->GetSigmaI() << std::endl;
    out << "  Boundary Checking                            : " << toText(method->GetBoundaryCheck()) << std::endl;
    if (method->GetLCCMaximumUpdateStepLength() > 0.0 || method->GetScaleSigmaIToLevelSpacing() ||
        method->GetStandardizeIntensities() || method->GetSmoothingFollowsLevel() || method->GetCentredMoments() ||
        method->GetIterationSquaringMargin() != presetValues("classic").squaringMargin ||
        method->GetHalfResolutionExponentials())
    {
      out << "  Maximum step length                          : " << method->GetLCCMaximumUpdateStepLength()
          << " (voxel unit)" << std::endl;
      out << "  Sigma_i per level spacing                    : " << toText(method->GetScaleSigmaIToLevelSpacing())
          << std::endl;
      out << "  Standardized intensities                     : " << toText(method->GetStandardizeIntensities())
          << std::endl;
      out << "  Smoothing follows the level                  : " << toText(method->GetSmoothingFollowsLevel())
          << std::endl;
      out << "  Centred moments                              : " << toText(method->GetCentredMoments()) << std::endl;
      out << "  Squaring margin of the iterations            : " << method->GetIterationSquaringMargin() << std::endl;
      out << "  Half-resolution exponentials                 : " << toText(method->GetHalfResolutionExponentials())
          << std::endl;
    }
  }
  else
  {
    out << "SSD" << std::endl;
    out << "  Maximum step length                          : " << method->GetMaximumUpdateStepLength()
        << " (voxel unit)" << std::endl;
    out << "  Gradient type                                : " << method->GetGradientType() << std::endl;
    out << "  Use histogram matching?                      : " << toText(method->GetUseHistogramMatching())
        << std::endl;
  }
  if (regularizationType == 1)
  {
    out << "WARNING: This option is currently not available (requires fftw)" << std::endl;
    // Nothing smooths the fields in this mode; the standard deviations are unused.
    out << "Regularizer: none (the fields are not smoothed)" << std::endl;
  }
  else if (regularizationType == 0)
  {
    out << "Regularizer: Gaussian Convolution " << std::endl;
    out << "  Stationary velocity field standard deviation : " << method->GetStationaryVelocityFieldStandardDeviation()
        << " (world unit)" << std::endl;
    out << "  Update field standard deviation              : " << method->GetUpdateFieldStandardDeviation()
        << " (world unit)" << std::endl;
  }
  out << "  Terms in BCH expansion                       : " << method->GetNumberOfTermsBCHExpansion() << std::endl
      << std::endl;
  out << "  Interpolator type                     : " << interpolatorName(interpolatorType) << std::endl;
}

template<typename TFixedImage, typename TMovingImage>
int
StartMainProgram(Param param)
{
  using MethodType = zem::LCCzedEzadiz<TFixedImage, TMovingImage, double>;
  // Owned here and deleted on every way out, the process-ending checks aside.
  const std::unique_ptr<MethodType> method(new MethodType);
  // Every output of the run, the progress table included, is written under a temporary
  // name and put in place only once all are complete; whatever is left on a failure is
  // removed when this goes.
  zem::StagedOutputs outputs;
  try
  {
    checkOutputPaths(param);

    // Held for the whole run: the moving image as read is the one resampled at the end.
    const typename TFixedImage::Pointer fixedImage =
      readNamed("--fixed-image", param.fixedImagePath, zem::readImage<TFixedImage>);
    const typename TMovingImage::Pointer movingImage =
      readNamed("--moving-image", param.movingImagePath, zem::readImage<TMovingImage>);
    checkImageValues(fixedImage, "fixed image", "--fixed-image", param.fixedImagePath);
    checkImageValues(movingImage, "moving image", "--moving-image", param.movingImagePath);
    // Every rule compares the images voxel by voxel: the filters would refuse another grid
    // only after the run started, at a coarse level, and would take another direction as
    // the same. Within the tolerance the pair shares the fixed image's grid exactly.
    if (!sameGrid(fixedImage, movingImage))
    {
      throw std::runtime_error("The fixed and moving images must share a grid (size, origin, spacing and direction).");
    }
    movingImage->SetOrigin(fixedImage->GetOrigin());
    movingImage->SetSpacing(fixedImage->GetSpacing());
    movingImage->SetDirection(fixedImage->GetDirection());

    if (!param.maskImagePath.empty())
    {
      method->SetUseMask(true);
      method->SetMaskImage(readNamed("--mask-image", param.maskImagePath, zem::readImage<TFixedImage>));
    }
    else
    {
      method->SetUseMask(false);
    }
    method->SetFixedImage(fixedImage);
    method->SetMovingImage(movingImage);

    const std::vector<unsigned int> iterations = zem::StringToVector<unsigned int>(param.iterations);
    for (unsigned int count : iterations)
    {
      // The conversion refuses numbers beyond the int range, so these are wrapped
      // negative counts: about four billion iterations.
      if (count > static_cast<unsigned int>(INT_MAX))
      {
        throw std::runtime_error("The value of --iterations must not hold a negative count (" + param.iterations +
                                 " given).");
      }
    }
    checkNumberOfLevels(param.iterations, iterations.size(), fixedImage);
    method->SetNumberOfIterations(iterations);

    // Written as negated comparisons so that NaN is refused too.
    if (!(param.maximumStepLength >= 0.0))
    {
      throw std::runtime_error("Maximum step length must be greater than or equal to 0.");
    }
    // The demons force squares the limit: below about 1e-150 it would vanish and mean no
    // limit at all. Steps of less than a millionth of a voxel move nothing anyway.
    if (param.maximumStepLength > 0.0 && !(param.maximumStepLength >= 1e-6 && std::isfinite(param.maximumStepLength)))
    {
      throw std::runtime_error("Maximum step length must be 0 (no limit) or between 1e-06 and a finite number of "
                               "voxels.");
    }
    method->SetMaximumUpdateStepLength(param.maximumStepLength);
    if (!(param.similarityCriteriaSigma >= 0.0))
    {
      throw std::runtime_error("Standard deviation must be greater than or equal to 0.");
    }
    if (!std::isfinite(param.similarityCriteriaSigma))
    {
      throw std::runtime_error("The value of --Sim-Cr-sigma must be finite.");
    }
    method->SetSimilarityCriteriaStandardDeviation(param.similarityCriteriaSigma);
    if (!(param.sigmaI > 0.0))
    {
      throw std::runtime_error("Sigma_i must be greater than 0.");
    }
    // The LCC update divides by sigma_i (held in single precision) plus the squared force:
    // a tiny sigma_i lets a weak force make steps of any length.
    if (!(param.sigmaI >= 1e-4 && param.sigmaI <= 1e4))
    {
      throw std::runtime_error("Sigma_i must lie between 0.0001 and 10000.");
    }
    method->SetSigmaI(param.sigmaI);
    method->SetRegularizationType(static_cast<int>(param.regularizationType));
    method->SetBoundaryCheck(param.boundaryCheck);
    if (param.regularizationType == 0)
    {
      if (!(param.updateFieldSigma >= 0.0) || !(param.velocityFieldSigma >= 0.0))
      {
        throw std::runtime_error("Standard deviation must be greater than or equal to 0.");
      }
      checkSmoothing(param.velocityFieldSigma, "--velocity-field-sigma", fixedImage);
      checkSmoothing(param.updateFieldSigma, "--update-field-sigma", fixedImage);
      method->SetUpdateFieldStandardDeviation(param.updateFieldSigma);
      method->SetStationaryVelocityFieldStandardDeviation(param.velocityFieldSigma);
    }
    else if (param.regularizationType == 1)
    {
      // The weights are typed in units of 1e-3 and 1e-6; the smoothing keeps its defaults.
      method->SetHarmonicWeight(param.harmonicWeight * 0.001);
      method->SetBendingWeight(param.bendingWeight * 0.000001);
    }
    method->SetVerbosity(param.verbosity);
    method->SetNumberOfTermsBCHExpansion(param.bchExpansion);

    if (!param.trueFieldPath.empty())
    {
      const auto truth = readNamed("--true-field", param.trueFieldPath, zem::readDisplacementField<double>);
      // The distances are taken voxel by voxel, as if the field were on the fixed grid.
      if (!sameGrid(fixedImage, truth->GetParametersAsVectorField()))
      {
        throw std::runtime_error("The true field --true-field " + param.trueFieldPath +
                                 " is not on the grid of the fixed image.");
      }
      method->SetTrueField(truth);
    }

    if (param.updateRule == 2)
    {
      // The similarity criteria are smoothed by a recursive Gaussian, which refuses 0 only
      // once the run has started.
      if (!(param.similarityCriteriaSigma > 0.0))
      {
        throw std::runtime_error("The value of --Sim-Cr-sigma must be greater than 0 with --update-rule 2.");
      }
      method->SetUpdateRule(2);
      method->SetLCCMaximumUpdateStepLength(param.lccMaximumStepLength);
      method->SetScaleSigmaIToLevelSpacing(param.sigmaIPerLevel);
      method->SetStandardizeIntensities(param.standardizeIntensities);
      method->SetSmoothingFollowsLevel(param.levelSmoothing);
      method->SetCentredMoments(param.centredMoments);
      method->SetIterationSquaringMargin(param.squaringMargin);
      method->SetHalfResolutionExponentials(param.halfResolutionExponentials);
    }
    else if (param.updateRule == 0 || param.updateRule == 1)
    {
      // What the accurate preset changes was measured on the LCC rule only.
      if (param.preset == "accurate")
      {
        throw std::runtime_error("--preset accurate is made for the LCC rule: use it with --update-rule 2 (its "
                                 "default), or the SSD rules without it.");
      }
      if (param.sigmaIPerLevel || param.standardizeIntensities || param.levelSmoothing || param.centredMoments ||
          param.squaringMargin != presetValues("classic").squaringMargin || param.halfResolutionExponentials)
      {
        throw std::runtime_error("--sigma-I-per-level, --standardize-intensities, --level-smoothing, "
                                 "--centred-moments, --squaring-margin and --half-resolution-exponentials apply to "
                                 "--update-rule 2 only.");
      }
      method->SetUpdateRule(static_cast<int>(param.updateRule));
      method->SetUseHistogramMatching(param.useHistogramMatching);
      if (param.gradientType > 3)
      {
        throw std::runtime_error("Gradient type must fit in the range [0,3].");
      }
      method->SetGradientType(static_cast<int>(param.gradientType));
    }
    else
    {
      throw std::runtime_error("Update rule must fit in the range [0,2].");
    }

    if (!param.initialTransformPath.empty() && !param.initialLinearTransformPath.empty())
    {
      throw std::runtime_error("Cannot initialize with a stationary velocity field and a linear transformation.");
    }
    if (!param.initialTransformPath.empty())
    {
      const auto initial =
        readNamed("--initial-transform", param.initialTransformPath, zem::readDisplacementField<double>);
      // The drivers would resample a field of another grid without a word.
      if (!sameGrid(fixedImage, initial->GetParametersAsVectorField()))
      {
        throw std::runtime_error("The initial stationary velocity field --initial-transform " +
                                 param.initialTransformPath + " is not on the grid of the fixed image.");
      }
      method->SetInitialTransformation(initial);
    }
    else if (!param.initialLinearTransformPath.empty())
    {
      const auto linear = readNamed(
        "--initial-linear-transform", param.initialLinearTransformPath, zem::readLinearTransformation<double>);
      // The velocity field whose exponential is the transformation, not its displacement.
      try
      {
        method->SetInitialTransformation(zem::linearToVelocityFieldTransformation<TFixedImage>(fixedImage, linear));
      }
      catch (const std::exception & e)
      {
        throw std::runtime_error("The initial linear transformation --initial-linear-transform " +
                                 param.initialLinearTransformPath + " " + e.what() + ".");
      }
    }

    try
    {
      method->SetTablePath(outputs.Stage("metricvalues.csv", "the progress table metricvalues.csv"));
    }
    catch (const std::runtime_error &)
    {
      // As before: without a writable working folder only the console shows the progress.
      method->SetTablePath("");
    }

    // Once the fixed pyramid is built, only the fixed image's grid is used (the final
    // resampling's): its voxels are let go as the pyramid is done reading them. The
    // histogram matching reads them before the pyramid does.
    if (!method->GetUseHistogramMatching())
    {
      fixedImage->ReleaseDataFlagOn();
    }

    PrintParameters<TFixedImage, TMovingImage>(param.fixedImagePath,
                                               param.movingImagePath,
                                               param.outputImagePath,
                                               param.maskImagePath,
                                               param.outputTransformPath,
                                               param.outputDisplacementFieldPath,
                                               param.initialLinearTransformPath,
                                               param.initialTransformPath,
                                               param.regularizationType,
                                               param.interpolatorType,
                                               method.get(),
                                               param.preset);
    {
      const auto &       grid   = fixedImage->GetLargestPossibleRegion().GetSize();
      const MemoryBudget budget = memoryBudget(param, { grid[0], grid[1], grid[2] });
      std::cout << "  Estimated peak memory                 : " << zem::formatMemorySize(budget.estimate) << " (of "
                << zem::formatMemorySize(budget.limit.bytes) << ", " << budget.limit.source << ")" << std::endl;
    }

    std::cout << "STARTING MAIN PROGRAM" << std::endl;
    writeStage("  Registering images                    : ");
    method->StartRegistration();
    stageDone();

    // The output image needs nothing the writing of the fields does: it is resampled while
    // they are written, and written after them. Waited for on every way out.
    std::future<typename TMovingImage::Pointer> resampled =
      std::async(std::launch::async,
                 [&fixedImage, &movingImage, &param, transform = method->GetDisplacementFieldTransformation()]
                 {
                   return zem::resampleOntoImage<TFixedImage, TMovingImage, double>(
                     fixedImage, movingImage, transform, param.interpolatorType);
                 });

    // The library's own complaints would add lines to the one message of a failure.
    std::unique_ptr<zem::QuietErrorStream> quiet(new zem::QuietErrorStream);
    writeStage("  Writing stationary velocity field     : ");
    zem::writeStationaryVelocityFieldTransformation(
      method->GetTransformation(),
      outputs.Stage(param.outputTransformPath, "--output-transform " + param.outputTransformPath));
    stageDone();

    writeStage("  Writing displacement field            : ");
    zem::writeDisplacementFieldTransformation(
      method->GetDisplacementFieldTransformation(),
      outputs.Stage(param.outputDisplacementFieldPath,
                    "--output-displacement-field " + param.outputDisplacementFieldPath));
    stageDone();

    if (!param.outputInverseDisplacementFieldPath.empty())
    {
      writeStage("  Writing inverse displacement field    : ");
      // The method's result transformation holds the velocity field it wrote above.
      const auto & velocity =
        dynamic_cast<const itk::StationaryVelocityFieldTransform<double, 3> &>(*method->GetTransformation());
      zem::writeImage<VectorField>(
        zem::exponentialDisplacementField(velocity.GetParametersAsVectorField(), true),
        outputs.Stage(param.outputInverseDisplacementFieldPath,
                      "--output-inverse-displacement-field " + param.outputInverseDisplacementFieldPath));
      stageDone();
    }

    writeStage("  Writing image                        : ");
    zem::writeImage<TMovingImage>(resampled.get(),
                                  outputs.Stage(param.outputImagePath, "--output-image " + param.outputImagePath));
    outputs.Commit();
    quiet.reset();
    stageDone();
    std::cout << std::endl;
  }
  catch (const std::exception & e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

template void
PrintParameters<ScalarImage, ScalarImage>(std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          unsigned int,
                                          zem::ImageInterpolatorType,
                                          const zem::LCCzedEzadiz<ScalarImage, ScalarImage, double> *,
                                          const std::string &);
template int
StartMainProgram<ScalarImage, ScalarImage>(Param param);
