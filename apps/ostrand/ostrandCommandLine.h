#ifndef ostrandCommandLine_h
#define ostrandCommandLine_h

#include "framework/zemImageInterpolatorType.h"

#include <cstdint>
#include <string>

/** Everything the registration program takes from its command line. The defaults live
 * in one place, the option declarations of parseParameters, which assigns every field;
 * a record that was never parsed holds empty strings and zeros. */
struct Param
{
  std::string                fixedImagePath;
  std::string                movingImagePath;
  std::string                outputImagePath;
  std::string                outputTransformPath; // output stationary velocity field
  std::string                maskImagePath;       // empty: no mask
  std::string                trueFieldPath;       // known displacement field to compare against; empty: none
  std::string                outputDisplacementFieldPath;
  std::string                initialLinearTransformPath; // empty: none
  std::string                initialTransformPath;       // initial stationary velocity field; empty: none
  std::string                iterations;                 // per-level counts, coarse to fine, "x"-separated, unchecked
  unsigned int               updateRule{};               // 0 log-domain SSD, 1 symmetric log-domain SSD, 2 LCC
  unsigned int               gradientType{}; // SSD force gradient: 0 symmetrized, 1 fixed, 2 warped, 3 mapped moving
  double                     maximumStepLength{};       // longest update vector; 0: unlimited
  double                     updateFieldSigma{};        // Gaussian sigma of the update field, world units
  double                     velocityFieldSigma{};      // Gaussian sigma of the velocity field, world units
  double                     similarityCriteriaSigma{}; // Gaussian sigma of the LCC window, world units
  double                     sigmaI{};                  // LCC trade-off between similarity and regularisation
  bool                       useHistogramMatching{};    // match the moving histogram to the fixed one first
  unsigned int               regularizationType{};      // 0 Gaussian convolution, 1 harmonic plus bending energy
  double                     harmonicWeight{};          // as typed, scaled later by 1e-3
  double                     bendingWeight{};           // as typed, scaled later by 1e-6
  bool                       verbosity{};               // progress observer in the LCC rule
  unsigned int               bchExpansion{};            // terms of the BCH expansion, only printed
  zem::ImageInterpolatorType interpolatorType{};        // interpolator of the final resampling
  bool                       boundaryCheck{};           // LCC boundary checking

  // Displacement field of exp(-v) on the fixed grid; empty: not written.
  std::string outputInverseDisplacementFieldPath;
  // Memory the run may use, bytes; 0: the control group's limit or the physical memory.
  std::uint64_t maxMemory{};

  // The set of values the options not given take: "classic" or "accurate".
  std::string preset;
  // LCC rule only.
  bool   sigmaIPerLevel{};         // sigma_i divided by each level's squared spacing
  bool   standardizeIntensities{}; // both images mapped by their robust range first
  bool   levelSmoothing{};         // -d and -u widened with each level, like the window
  bool   centredMoments{};         // local moments centred on the local means
  double lccMaximumStepLength{};   // longest LCC update in voxels; 0: unlimited
  // LCC rule: squarings of each iteration's exponentials beyond log2 of the largest velocity.
  unsigned int squaringMargin{};
  // LCC rule: each iteration's exponentials formed at half resolution where they may be.
  bool halfResolutionExponentials{};
};

/** The values a preset gives the options that are not on the command line. */
struct PresetValues
{
  const char * name;
  unsigned int updateRule;
  const char * iterations;
  double       updateFieldSigma;
  double       velocityFieldSigma;
  double       similarityCriteriaSigma;
  double       sigmaI;
  bool         sigmaIPerLevel;
  bool         standardizeIntensities;
  bool         levelSmoothing;
  bool         centredMoments;
  bool         limitLCCStep; // the LCC rule takes --max-step-length as its limit
  double       maximumStepLength;
  unsigned int squaringMargin;
  bool         halfResolutionExponentials;
};

/** The preset of that name; throws std::runtime_error for an unknown one. */
const PresetValues &
presetValues(const std::string & name);

/** Declares the options, parses the command line and fills every field of param: an
 * option not given takes the value of the preset (--preset, classic by default).
 * --help and --version end the process with status 0 inside the command-line library,
 * and syntax errors (unknown or missing options, values of the wrong type) with status 1.
 * An unsupported interpolator or regularisation type, a malformed --max-memory, or an
 * option that cannot be declared, throws std::runtime_error. */
void
parseParameters(int argc, char ** argv, Param & param);

#endif
