/*
 * Maps the command line onto a Param by way of TCLAP. Each option object registers itself with the
 * command object when it is built, the parse fills them together, and their values are then copied
 * into the caller's Param.
 */
#include "ferrowCommandLine.h"

#include <tclap/CmdLine.h>

namespace ferrow
{
void
parseParameters(int argc, char ** argv, Param & param)
{
  // The three backspaces pull the description back over the usage listing's indentation.
  const std::string message = std::string("\b\b\bDESCRIPTION\n") + "Iterative Log Jacobian Map Computation";
  TCLAP::CmdLine    cmd(message, ' ', ZEM_VERSION, true);
  // A default-constructed Param supplies the option defaults, so changing one in the struct also
  // changes what the parser falls back to. The defaults quoted in the help texts are plain strings
  // and have to be edited by hand.
  const Param       defaults;

  TCLAP::ValueArg<std::string> inputArg(
    "i", "input-svf", "Path to the input stationary velocity field", true, "", "string", cmd);
  TCLAP::ValueArg<std::string> outputArg("o",
                                         "output-svf",
                                         "Path of the output LogJacobian map (default LogJacobian.mha).",
                                         false,
                                         defaults.outputImagePath,
                                         "string",
                                         cmd);
  TCLAP::ValueArg<std::string> maskArg(
    "m", "mask", "Path to the mask (default whole image)", false, defaults.maskImagePath, "string", cmd);
  TCLAP::ValueArg<double> scalingArg("s",
                                     "scaling-factor",
                                     "Scaling factor for the input velocity field (default 1)",
                                     false,
                                     defaults.scalingFactor,
                                     "double",
                                     cmd);
  // Parsed as a number although the usage text calls it a bool, so 0, 1 and 0.0 are all accepted.
  TCLAP::ValueArg<double> schemeArg(
    "z",
    "numerical-scheme",
    "Numerical scheme for the exponential: 0 Scaling and squarings (default), 1 Forward Euler",
    false,
    defaults.numericalScheme ? 1.0 : 0.0,
    "bool",
    cmd);

  // Has to follow the construction of all five options and precede the first getValue.
  cmd.parse(argc, argv);

  param.inputVelocityFieldPath = inputArg.getValue();
  param.outputImagePath        = outputArg.getValue();
  param.maskImagePath          = maskArg.getValue();
  // Parsed in double and narrowed here, so 0.1 becomes the nearest float.
  param.scalingFactor          = static_cast<float>(scalingArg.getValue());
  // Any value other than 0 (a NaN included) selects forward Euler.
  param.numericalScheme = (schemeArg.getValue() != 0.0);
}
} // namespace ferrow
