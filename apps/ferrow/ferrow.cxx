// ferrow: the log-Jacobian map of the exponential of a stationary velocity field.

#include "ferrowCommandLine.h"
#include "framework/zemFileFormats.h"
#include "ferrowLogJacobian.h"
#include "framework/zemStagedOutputs.h"

namespace
{
// The image formats are in place before main runs.
const bool formatsRegistered = (zem::registerImageFormats(), true);
} // namespace

int
main(int argc, char ** argv)
{
  static_cast<void>(formatsRegistered);
  // Before any thread exists: an interruption removes the map not put in place yet.
  zem::installStagedOutputCleanup();
  ferrow::Param param;
  ferrow::parseParameters(argc, argv, param);
  return ferrow::run(param);
}
