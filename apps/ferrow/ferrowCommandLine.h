#ifndef ferrowCommandLine_h
#define ferrowCommandLine_h

#include <string>

namespace ferrow
{
/** The options of one run, filled from the command line; the defaults are the options' defaults. */
struct Param
{
  std::string inputVelocityFieldPath;               // stationary velocity field to read
  std::string maskImagePath{ "null" };              // "null" means the whole image
  std::string outputImagePath{ "LogJacobian.mha" }; // map to write, format from the extension
  float       scalingFactor{ 1.0f };                // applied to the velocity field
  bool        numericalScheme{ false };             // false: scaling and squaring, true: forward Euler
};

/** Declares the five options, parses them and fills param. The command-line library ends the
 * process itself after the help or version output (status 0) and on a parse error (status 1). */
void
parseParameters(int argc, char ** argv, Param & param);
} // namespace ferrow

#endif
