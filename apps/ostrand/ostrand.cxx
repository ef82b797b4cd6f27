/*
 * Starts the registration program and guards its entry. The image and transform formats are
 * registered before main, the command line fills one Param, and the information of both images is
 * checked for dimension, pixel type and expected memory. The first check that fails prints its
 * message and gives 1; otherwise Param goes to the main program, whose result becomes the exit
 * code.
 */
#include "ostrandCommandLine.h"
#include "ostrandProgram.h"

#include "framework/zemFileFormats.h"
#include "framework/zemImageIO.h"
#include "framework/zemStagedOutputs.h"

#include <exception>
#include <iostream>

namespace
{
// Before main: readers try the formats in the order they were registered.
const bool formatsRegistered = (zem::registerImageFormats(), zem::registerTransformFormats(), true);
} // namespace

int
main(int argc, char ** argv)
{
  // Before any thread exists, so that every thread leaves the signals to the one that
  // removes the outputs not put in place yet.
  zem::installStagedOutputCleanup();
  Param param;
  try
  {
    parseParameters(argc, argv, param);
    refuseNegativeUnsignedValues(argc, argv);
  }
  catch (const std::exception & e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  itk::ImageIOBase::Pointer fixedInformation;
  itk::ImageIOBase::Pointer movingInformation;
  try
  {
    // Local to the try block, so it is destroyed before the handler below prints to the error
    // stream.
    const zem::QuietErrorStream quiet;
    fixedInformation  = zem::readImageInformation(param.fixedImagePath);
    movingInformation = zem::readImageInformation(param.movingImagePath);
  }
  catch (const std::exception & e)
  {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  // This must come before the memory check, which reads three sizes of the fixed image by index.
  if (fixedInformation->GetNumberOfDimensions() != 3 || movingInformation->GetNumberOfDimensions() != 3)
  {
    std::cerr << "Error: Only images of dimension 3 are supported yet." << std::endl;
    return 1;
  }
  if (fixedInformation->GetPixelType() != itk::IOPixelEnum::SCALAR ||
      movingInformation->GetPixelType() != itk::IOPixelEnum::SCALAR)
  {
    std::cerr << "Error: Only scalar images are supported yet." << std::endl;
    return 1;
  }
  try
  {
    refuseBeyondMemory(param,
                       { fixedInformation->GetDimensions(0),
                         fixedInformation->GetDimensions(1),
                         fixedInformation->GetDimensions(2) });
  }
  catch (const std::exception & e)
  {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  return StartMainProgram<ScalarImage, ScalarImage>(param);
}
