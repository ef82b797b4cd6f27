// The reference of the benchmark: the image library's own diffeomorphic demons
// (itk::DiffeomorphicDemonsRegistrationFilter, symmetric ESM forces) over its own
// multi-resolution driver, with the settings ostrand uses by default: 3 levels of 30, 20
// and 10 iterations, Gaussian smoothing of the deformation field with a standard
// deviation of 1.5 voxels, no update-field smoothing, update steps of at most 2 mm.
// It prints one line per iteration and a separator per level in ostrand's formats, so
// that the benchmark times both with the same reader, and writes the displacement field.
//
// usage: itkDemonsReference -f FIXED -m MOVING [-o FIELD] [-a 30x20x10] [-d 1.5] [-l 2.0]

#include "framework/zemFileFormats.h"
#include "field/zemSharedTypes.h"

#include "itkCommand.h"
#include "itkDiffeomorphicDemonsRegistrationFilter.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMultiResolutionPDEDeformableRegistration.h"

#include <tclap/CmdLine.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using FilterType = itk::DiffeomorphicDemonsRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using DriverType = itk::MultiResolutionPDEDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;

/** Prints "<iteration>: Metric <value>" after each filter iteration and the level separator
 * after each level. Nothing else is computed, so the observer costs nothing measurable. */
class ProgressPrinter : public itk::Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ProgressPrinter);
  using Self    = ProgressPrinter;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void
  Execute(itk::Object * caller, const itk::EventObject & event) override
  {
    this->Execute(static_cast<const itk::Object *>(caller), event);
  }

  void
  Execute(const itk::Object * caller, const itk::EventObject & event) override
  {
    if (const auto * driver = dynamic_cast<const DriverType *>(caller))
    {
      if (itk::MultiResolutionIterationEvent().CheckEvent(&event))
      {
        std::cout << "Finished Multi-resolution iteration :" << driver->GetCurrentLevel() - 1 << std::endl;
        std::cout << "==============================" << std::endl << std::endl;
      }
    }
    else if (const auto * filter = dynamic_cast<const FilterType *>(caller))
    {
      if (itk::IterationEvent().CheckEvent(&event))
      {
        std::cout << filter->GetElapsedIterations() - 1 << ": Metric " << filter->GetMetric() << std::endl;
      }
    }
  }

protected:
  ProgressPrinter() = default;
};

bool
ParseIterations(const std::string & text, std::vector<unsigned int> & iterations)
{
  iterations.clear();
  std::istringstream in(text);
  std::string        item;
  while (std::getline(in, item, 'x'))
  {
    std::istringstream number(item);
    unsigned int       value = 0;
    if (!(number >> value) || !number.eof())
    {
      return false;
    }
    iterations.push_back(value);
  }
  return !iterations.empty();
}

ScalarImage::Pointer
Read(const std::string & path)
{
  auto reader = itk::ImageFileReader<ScalarImage>::New();
  reader->SetFileName(path);
  reader->Update();
  ScalarImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}
} // namespace

int
main(int argc, char ** argv)
{
  zem::registerImageFormats();

  std::string fixedPath;
  std::string movingPath;
  std::string outputPath;
  std::string iterationsText;
  double      sigma   = 1.5;
  double      maxStep = 2.0;
  try
  {
    TCLAP::CmdLine cmd("Diffeomorphic demons of the image library, the benchmark's reference", ' ', "1.0");
    TCLAP::ValueArg<std::string> fixedArg("f", "fixed-image", "Fixed image", true, "", "path", cmd);
    TCLAP::ValueArg<std::string> movingArg("m", "moving-image", "Moving image", true, "", "path", cmd);
    TCLAP::ValueArg<std::string> outputArg(
      "o", "output-displacement-field", "Displacement field", false, "reference_displacement_field.mha", "path", cmd);
    TCLAP::ValueArg<std::string> iterationsArg(
      "a", "iterations", "Iterations per level, coarse to fine", false, "30x20x10", "NxNxN", cmd);
    TCLAP::ValueArg<double> sigmaArg(
      "d", "field-sigma", "Standard deviation of the field smoothing, in voxels", false, 1.5, "double", cmd);
    TCLAP::ValueArg<double> stepArg("l", "max-step-length", "Longest update vector", false, 2.0, "double", cmd);
    cmd.parse(argc, argv);
    fixedPath      = fixedArg.getValue();
    movingPath     = movingArg.getValue();
    outputPath     = outputArg.getValue();
    iterationsText = iterationsArg.getValue();
    sigma          = sigmaArg.getValue();
    maxStep        = stepArg.getValue();
  }
  catch (const TCLAP::ArgException & e)
  {
    std::cerr << "Error: " << e.error() << " for argument " << e.argId() << std::endl;
    return 1;
  }
  std::vector<unsigned int> iterations;
  if (!ParseIterations(iterationsText, iterations))
  {
    std::cerr << "Error: the iterations must read like 30x20x10" << std::endl;
    return 1;
  }

  try
  {
    std::cout << "Reading images" << std::endl;
    const ScalarImage::Pointer fixed  = Read(fixedPath);
    const ScalarImage::Pointer moving = Read(movingPath);

    auto filter = FilterType::New();
    filter->SetUseGradientType(FilterType::GradientType::Symmetric);
    filter->SetMaximumUpdateStepLength(maxStep);
    filter->SmoothDisplacementFieldOn();
    filter->SetStandardDeviations(sigma);
    filter->SmoothUpdateFieldOff();

    auto driver = DriverType::New();
    driver->SetRegistrationFilter(filter);
    driver->SetFixedImage(fixed);
    driver->SetMovingImage(moving);
    driver->SetNumberOfLevels(static_cast<unsigned int>(iterations.size()));
    driver->SetNumberOfIterations(iterations.data());

    auto printer = ProgressPrinter::New();
    filter->AddObserver(itk::IterationEvent(), printer);
    driver->AddObserver(itk::MultiResolutionIterationEvent(), printer);

    std::cout << "Registering images" << std::endl;
    driver->Update();

    std::cout << "Writing displacement field" << std::endl;
    auto writer = itk::ImageFileWriter<VectorField>::New();
    writer->SetInput(driver->GetOutput());
    writer->SetFileName(outputPath);
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << "Error: " << e.GetDescription() << std::endl;
    return 1;
  }
  return 0;
}
