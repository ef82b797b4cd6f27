#include "ostrandCommandLine.h"
#include "zemFileFormats.h"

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
  Param param;
  try
  {
    parseParameters(argc, argv, param);
  }
  catch (const std::exception & e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  std::cerr << "Registration is not available in this build." << std::endl;
  return 1;
}
