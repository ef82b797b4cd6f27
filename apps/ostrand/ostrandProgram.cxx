#include "ostrandProgram.h"

#include "framework/zemImageIO.h"
#include "framework/zemResampling.h"
#include "framework/zemStringHelpers.h"

#include "itkImageIOFactory.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
// The options that take a value, by flag and name as parseParameters declares them: the
// walk over the command line must know which words are values.
struct ValueOption
{
  const char * flag;
  const char * name;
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
  { "t", "output-transform", false },
  { "m", "moving-image", false },
  { "f", "fixed-image", false },
  { "M", "mask-image", false },
  { "S", "sigma-I", false },
  { "R", "regularization", true },
  { "x", "Harmonic-weight", false },
  { "b", "bending-weight", false },
};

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
  throw std::runtime_error("Image interpolator not supported.");
}

struct InputFile
{
  const char *        what;
  const std::string & path;
};

struct OutputFile
{
  const char *        option;
  const std::string & path;
};

// An output that cannot be written would only fail once the registration is over, and
// one that names an input would destroy it: both are refused before any work.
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
    { "--output-image", param.outputImagePath },
  };
  for (const OutputFile & output : outputs)
  {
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
    if (itk::ImageIOFactory::CreateImageIO(output.path.c_str(), itk::IOFileModeEnum::WriteMode).IsNull())
    {
      throw std::runtime_error("No image format writes " + named + ".");
    }
  }
}

// The tolerances of the image library's own check that two inputs share a grid.
bool
sameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b)
{
  const double coordinateTolerance = 1e-6 * a->GetSpacing()[0];
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() &&
         a->GetOrigin().GetVnlVector().is_equal(b->GetOrigin().GetVnlVector(), coordinateTolerance) &&
         a->GetSpacing().GetVnlVector().is_equal(b->GetSpacing().GetVnlVector(), coordinateTolerance) &&
         a->GetDirection().GetVnlMatrix().as_ref().is_equal(b->GetDirection().GetVnlMatrix().as_ref(), 1e-6);
}

void
writeStage(const char * label)
{
  std::cout << label << std::flush;
}

void
stageDone()
{
  std::cout << "OK" << std::endl;
}
} // namespace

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
    if (blank != std::string::npos && blank > 1)
    {
      value = word.substr(blank + 1);
      word  = word.substr(0, blank);
    }
    const ValueOption * option = findValueOption(word);
    if (option == nullptr)
    {
      continue;
    }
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
                const zem::LCCzedEzadiz<TFixedImage, TMovingImage, double> * method)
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
  }
  if (regularizationType == 0 || regularizationType == 1)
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
  try
  {
    checkOutputPaths(param);

    // Held for the whole run: the moving image as read is the one resampled at the end.
    const typename TFixedImage::Pointer  fixedImage  = zem::readImage<TFixedImage>(param.fixedImagePath);
    const typename TMovingImage::Pointer movingImage = zem::readImage<TMovingImage>(param.movingImagePath);

    if (!param.maskImagePath.empty())
    {
      method->SetUseMask(true);
      method->SetMaskImage(zem::readImage<TFixedImage>(param.maskImagePath));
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
    method->SetNumberOfIterations(iterations);

    // Written as negated comparisons so that NaN is refused too.
    if (!(param.maximumStepLength >= 0.0))
    {
      throw std::runtime_error("Maximum step length must be greater than or equal to 0.");
    }
    method->SetMaximumUpdateStepLength(param.maximumStepLength);
    if (!(param.similarityCriteriaSigma >= 0.0))
    {
      throw std::runtime_error("Standard deviation must be greater than or equal to 0.");
    }
    method->SetSimilarityCriteriaStandardDeviation(param.similarityCriteriaSigma);
    if (!(param.sigmaI > 0.0))
    {
      throw std::runtime_error("Sigma_i must be greater than 0.");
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
      method->SetTrueField(zem::readDisplacementField<double>(param.trueFieldPath));
    }

    if (param.updateRule == 2)
    {
      method->SetUpdateRule(2);
    }
    else if (param.updateRule == 0 || param.updateRule == 1)
    {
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
      const auto initial = zem::readDisplacementField<double>(param.initialTransformPath);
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
      const auto linear = zem::readLinearTransformation<double>(param.initialLinearTransformPath);
      method->SetInitialTransformation(
        zem::linearToDisplacementFieldTransformation<double, double, TFixedImage>(fixedImage, linear));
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
                                               method.get());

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

    writeStage("  Writing stationary velocity field     : ");
    zem::writeStationaryVelocityFieldTransformation(method->GetTransformation(), param.outputTransformPath);
    stageDone();

    writeStage("  Writing displacement field            : ");
    zem::writeDisplacementFieldTransformation(method->GetDisplacementFieldTransformation(),
                                              param.outputDisplacementFieldPath);
    stageDone();

    writeStage("  Writing image                        : ");
    zem::writeImage<TMovingImage>(resampled.get(), param.outputImagePath);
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
                                          const zem::LCCzedEzadiz<ScalarImage, ScalarImage, double> *);
template int
StartMainProgram<ScalarImage, ScalarImage>(Param param);
