// ostrand-apply: applies a registration to other images, label maps and points.

#include "ostrandApplyCommandLine.h"
#include "ostrandApplyProgram.h"

#include "framework/zemFileFormats.h"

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
  static_cast<void>(formatsRegistered);
  apply::Param param;
  try
  {
    apply::parseParameters(argc, argv, param);
  }
  catch (const std::exception & e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return apply::run(param);
}
