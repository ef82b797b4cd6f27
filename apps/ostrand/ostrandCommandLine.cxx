/*
 * Turns the command line into the values of a Param. Options are declared to TCLAP, parsed, and
 * copied; those that belong to a preset take the value typed, or else the one in the row of the
 * preset table chosen by --preset. The same table supplies the accepted preset names and the help
 * text, so a new row shows up in both. Range checks follow the copy, and a refused value ends in a
 * std::runtime_error, possibly with param partly filled.
 */
#include "ostrandCommandLine.h"

#include "framework/zemMemoryBudget.h"

#include <tclap/CmdLine.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace
{
// classic is the behaviour of the LCC rule as it always was; accurate is the best
// combination of the accuracy study (bench/README.md), for the LCC rule only.
const PresetValues presets[] = {
  { "classic", 1, "30x20x10", 0.0, 1.5, 3.0, 0.15, false, false, false, false, false, 2.0, 3, false },
  { "accurate", 2, "30x50x30", 3.0, 0.5, 3.0, 1.5, true, true, true, true, true, 2.0, 1, true },
};

// Spelled as the on/off options accept it, so the preset description can be typed back as it
// reads.
const char *
onOff(bool value)
{
  return value ? "on" : "off";
}

// Builds the help of --preset from the table, so the values shown are the values applied. The row
// of classic starts "classic: -r 1 -a 30x20x10 -u 0 -d 1.5 -C 3 -S 0.15".
std::string
presetDescription()
{
  std::ostringstream text;
  text << "Set of values for the options not given on the command line; an option given keeps its value. ";
  for (const PresetValues & p : presets)
  {
    text << p.name << ": -r " << p.updateRule << " -a " << p.iterations << " -u " << p.updateFieldSigma << " -d "
         << p.velocityFieldSigma << " -C " << p.similarityCriteriaSigma << " -S " << p.sigmaI << " --sigma-I-per-level "
         << onOff(p.sigmaIPerLevel) << " --standardize-intensities " << onOff(p.standardizeIntensities)
         << " --level-smoothing " << onOff(p.levelSmoothing) << " --centred-moments " << onOff(p.centredMoments)
         << " --squaring-margin " << p.squaringMargin << " --half-resolution-exponentials "
         << onOff(p.halfResolutionExponentials) << " -l " << p.maximumStepLength
         << (p.limitLCCStep ? " (for the LCC rule too)" : " (SSD rules only)") << ". ";
  }
  text << "accurate is the recommended setting for new work; it runs the LCC rule only (default classic).";
  return text.str();
}

// An on/off option: its value, or the preset's when it is not given.
bool
onOffValue(const TCLAP::ValueArg<std::string> & option, bool presetValue)
{
  // isSet tells a typed "off" from the default "off": --preset accurate --level-smoothing off
  // gives false, while --preset accurate alone gives true. The constraint on these options admits
  // just "on" and "off", so one comparison is enough.
  return option.isSet() ? option.getValue() == "on" : presetValue;
}
} // namespace

// Returns a reference into the static table, valid for the whole run. parseParameters limits
// --preset to the names of the table, so the exception concerns callers that pass a name from
// elsewhere.
const PresetValues &
presetValues(const std::string & name)
{
  for (const PresetValues & p : presets)
  {
    if (name == p.name)
    {
      return p;
    }
  }
  throw std::runtime_error("Unknown preset " + name + ".");
}

// The steps depend on their order: options are registered, then parsed, then resolved against the
// preset, then checked. The options live on this stack frame and cmd refers to them, so their
// values are copied into param before returning.
void
parseParameters(int argc, char ** argv, Param & param)
{
  try
  {
    // The three backspaces pull the heading back over the library's indentation.
    TCLAP::CmdLine cmd("\b\b\bDESCRIPTION\n"
                       "Local correlation coefficient for the diffeomorphic demons registration method. ",
                       ' ',
                       ZEM_VERSION);

    // The library lists the most recently registered option first: this order is the
    // reverse of the usage listing.
    TCLAP::ValueArg<std::string> maxMemory(
      "",
      "max-memory",
      "Memory the run may use, such as 800M, 2G, 1.5GiB or a number of bytes (default: the memory limit of the "
      "control group, else the physical memory). A run whose estimated peak exceeds it stops before reading the "
      "images.",
      false,
      "",
      "size",
      cmd);
    // For an option that a preset covers, the default given to its constructor is not what param
    // receives: without the option, the value comes from the table. The 3 here repeats the classic
    // row, as the help text does, and the two should change together.
    TCLAP::ValueArg<unsigned int> squaringMargin(
      "",
      "squaring-margin",
      "LCC rule: squarings of the exponentials exp(v) and exp(-v) of each iteration beyond log2 of the largest "
      "velocity in voxels, from 0 to 8: each one fewer saves a squaring of both fields per iteration, the first "
      "step staying below 2^(1 - k) voxels; the written fields always take 3 (default 3; 1 with --preset "
      "accurate).",
      false,
      3,
      "k",
      cmd);
    // One constraint serves the on/off options below. They keep a pointer to it, so it must be
    // declared before them and outlive the parsing.
    std::vector<std::string>             onOffValues{ "on", "off" };
    TCLAP::ValuesConstraint<std::string> onOffConstraint(onOffValues);
    TCLAP::ValueArg<std::string>         halfResolutionExponentials(
      "",
      "half-resolution-exponentials",
      "LCC rule: form the exponentials exp(v) and exp(-v) of each iteration on a grid of twice the spacing and "
              "interpolate them back linearly, at the levels whose update field smoothing (-u) spans at least 2 voxels "
              "of every axis; the written fields are formed at full resolution (default off; on with --preset accurate).",
      false,
      "off",
      &onOffConstraint,
      cmd);
    TCLAP::ValueArg<std::string>         centredMoments(
      "",
      "centred-moments",
      "LCC rule: centre the local moments of the criterion on the local means (the local variances and "
      "covariance of the images), so that the criterion no longer depends on the local mean intensity (default "
      "off; on with --preset accurate).",
      false,
      "off",
      &onOffConstraint,
      cmd);
    TCLAP::ValueArg<std::string>         levelSmoothing(
      "",
      "level-smoothing",
      "LCC rule: widen the velocity and update field smoothing (-d, -u) with each level's downsampling, as the "
              "similarity window is, so that they keep their size in voxels of the level (default off; on with --preset "
              "accurate).",
      false,
      "off",
      &onOffConstraint,
      cmd);
    // Like the other on/off options, this is a string argument and not a switch, so that it can
    // also turn off what a preset turns on.
    TCLAP::ValueArg<std::string> standardizeIntensities(
      "",
      "standardize-intensities",
      "LCC rule: map each image by its robust intensity range (1st percentile, and 99th percentile of the voxels "
      "above it, inside the mask if one is given) onto [0, 1] before registering, so that adding a constant to "
      "an image or scaling it does not change the result (default off; on with --preset accurate).",
      false,
      "off",
      &onOffConstraint,
      cmd);
    TCLAP::ValueArg<std::string> sigmaIPerLevel(
      "",
      "sigma-I-per-level",
      "LCC rule: divide sigma_i (-S) by the squared voxel spacing (world units) of each level, so that the "
      "steps keep their size in voxels on the coarse levels (default off; on with --preset accurate).",
      false,
      "off",
      &onOffConstraint,
      cmd);
    // Taken from the table, so that a name is accepted exactly when presetValues can find it.
    std::vector<std::string> presetNames;
    for (const PresetValues & p : presets)
    {
      presetNames.emplace_back(p.name);
    }
    TCLAP::ValuesConstraint<std::string> presetConstraint(presetNames);
    // The default "classic" means that a preset is in force even when --preset is not given, so
    // the lookup after the parsing has a row to find.
    TCLAP::ValueArg<std::string> preset("", "preset", presetDescription(), false, "classic", &presetConstraint, cmd);
    // Without the option, param receives an empty path, as for the mask, the true field and the
    // two initial transforms.
    TCLAP::ValueArg<std::string> outputInverseDisplacementFieldPath(
      "",
      "output-inverse-displacement-field",
      "Path of the displacement field of the inverse transformation exp(-v), on the fixed image's grid (default "
      "none).",
      false,
      "",
      "string",
      cmd);
    // Read as an unsigned number and turned into the enumeration after the parsing, once its range
    // has been checked. It belongs to no preset, so its default of 1 does reach param.
    TCLAP::ValueArg<unsigned int> interpolatorType(
      "",
      "interpolator-type",
      "Type of image interpolator used for resampling the moving image at the very end of the program. Must be an "
      "integer value among 0 = nearest neighbor, 1 = linear, 2 = b-spline, and 3 = sinus cardinal (default 1).",
      false,
      1,
      "int",
      cmd);
    TCLAP::ValueArg<unsigned int> bchExpansion(
      "",
      "bch-expansion",
      "Number of terms in the BCH expansion (default 2; printed in the summary, no update rule uses it). ",
      false,
      2,
      "uint",
      cmd);
    // Switches here are built without cmd and registered by cmd.add; it is the place of that call
    // that decides where they stand in the usage listing.
    TCLAP::SwitchArg useHistogramMatching(
      "",
      "use-histogram-matching",
      "Use histogram matching before processing? (default false, not used with LCC criterion). ",
      false);
    cmd.add(useHistogramMatching);
    TCLAP::SwitchArg verbosity("V", "verbosity", "Algorithm verbosity (default NO verbosity). ", false);
    cmd.add(verbosity);
    // The 1.5 applies with the classic preset; accurate puts 0.5 in its place unless -d is given.
    TCLAP::ValueArg<double> velocityFieldSigma(
      "d",
      "velocity-field-sigma",
      "Standard deviation of the Gaussian smoothing of the stationary velocity field (world units). Setting it "
      "below 0.1 means no smoothing will be performed (default 1.5).",
      false,
      1.5,
      "double",
      cmd);
    // The 0.0 is the classic value, which by the help text means no smoothing; accurate uses 3.0.
    TCLAP::ValueArg<double> updateFieldSigma(
      "u",
      "update-field-sigma",
      "Standard deviation of the Gaussian smoothing of the update field (world units). Setting it below 0.1 means "
      "no smoothing will be performed (default 0.0).",
      false,
      0.0,
      "double",
      cmd);
    // Both presets hold 3.0, so the choice of preset does not change this width.
    TCLAP::ValueArg<double> similarityCriteriaSigma(
      "C",
      "Sim-Cr-sigma",
      "Standard deviation of the Gaussian smoothing of the similarity criteria (world units, default 3 mm).  ",
      false,
      3.0,
      "double",
      cmd);
    TCLAP::ValueArg<unsigned int> gradientType(
      "g",
      "gradient-type",
      "Type of gradient used for computing the demons force. 0 is symmetrized, 1 is fixed image, 2 is warped moving "
      "image, 3 is mapped moving image (default 0, not used with LCC criterion which is symmetric by default).",
      false,
      0,
      "uint",
      cmd);
    // Feeds two fields of param: the general step limit, and the separate limit of the LCC rule,
    // which stays 0 unless the preset asks for it.
    TCLAP::ValueArg<double> maximumStepLength(
      "l",
      "max-step-length",
      "Maximum length of an update vector (voxel units; SSD rules, and the LCC rule with --preset accurate). "
      "Setting it to 0 implies no restrictions will be made on the step length.",
      false,
      2.0,
      "double",
      cmd);
    // The default of 1 is the classic rule; --preset accurate selects 2 without -r being typed.
    TCLAP::ValueArg<unsigned int> updateRule(
      "r",
      "update-rule",
      "Update rule:  0 : SSD similarity - exp(v)<-exp(v)oexp(u) (log-domain), 1 : SSD similarity - "
      "exp(v)<-symmetrized(exp(v)oexp(u)) (symmetric log-domain), 2 : LCC similarity (default 1).",
      false,
      1,
      "uint",
      cmd);
    // Kept as text in param: the split at "x" is not done here. The classic 30x20x10 describes
    // three levels, with 30 iterations on the coarsest and 10 on the finest.
    TCLAP::ValueArg<std::string> iterations(
      "a",
      "iterations",
      "Number of iterations per level of resolution (from coarse to fine levels). Levels must be separated by "
      "\"x\" (default 30x20x10).",
      false,
      "30x20x10",
      "uintxuintx...xuint",
      cmd);
    TCLAP::ValueArg<std::string> initialLinearTransformPath(
      "", "initial-linear-transform", "Path to the initial linear transformation.", false, "", "string", cmd);
    TCLAP::ValueArg<std::string> initialTransformPath("",
                                                      "initial-transform",
                                                      "Path to the initial stationary velocity field transformation.",
                                                      false,
                                                      "",
                                                      "string",
                                                      cmd);
    TCLAP::ValueArg<std::string> trueFieldPath(
      "T", "true-field", "Path of the true deformation field (default none).", false, "", "string", cmd);
    // The image, the displacement field and the velocity field have file names as defaults, so
    // param names these three outputs even when none of their options is given. The names are
    // relative to the current folder.
    TCLAP::ValueArg<std::string> outputImagePath("i",
                                                 "output-image",
                                                 "Path to the output image (default output_image.nii.gz).",
                                                 false,
                                                 "output_image.nii.gz",
                                                 "string",
                                                 cmd);
    TCLAP::ValueArg<std::string> outputDisplacementFieldPath(
      "",
      "output-displacement-field",
      "Path of the output displacement field transformation (default output_displacement_field.mha).",
      false,
      "output_displacement_field.mha",
      "string",
      cmd);
    TCLAP::ValueArg<std::string> outputTransformPath(
      "t",
      "output-transform",
      "Path of the output stationary velocity field transformation (default output_stationary_velocity_field.mha).",
      false,
      "output_stationary_velocity_field.mha",
      "string",
      cmd);
    // Marked as required, like -f: the library refuses a command line without it, so the empty
    // default does not reach param.
    TCLAP::ValueArg<std::string> movingImagePath(
      "m", "moving-image", "Path to the moving image.", true, "", "string", cmd);
    TCLAP::ValueArg<std::string> fixedImagePath(
      "f", "fixed-image", "Path to the fixed image.", true, "", "string", cmd);
    TCLAP::ValueArg<std::string> maskImagePath("M", "mask-image", "Path of the mask image.", false, "", "string", cmd);
    // The 0.15 is the classic value; accurate uses 1.5, ten times as much, unless -S is given.
    TCLAP::ValueArg<double>      sigmaI(
      "S",
      "sigma-I",
      "Trade-off between similarity and regularization (sigma_i ^2): 0 (sharper but unregular deformations) < "
           "sigma_i <= 1 (smoother deformations but weaker correspondencies). Default: 0.15    ",
      false,
      0.15,
      "double",
      cmd);
    // Accepts 0 and 1; the range is checked after the parsing, since the option itself takes any
    // unsigned number.
    TCLAP::ValueArg<unsigned int> regularizationType(
      "R",
      "regularization",
      "Type of Regularization: 0 = Gaussian convolution (classical Demons), 1 = Harmonic + Bending Energy, not "
      "available: no smoothing at all (default 0)",
      false,
      0,
      "uint",
      cmd);
    // The scaling named in the help is not applied here: param receives the number as typed, and
    // so it does for the bending weight.
    TCLAP::ValueArg<double> harmonicWeight(
      "x",
      "Harmonic-weight",
      "Weight (will be scaled by 1e-3) of the penalization of the Harmonic Energy (default= 0.0)",
      false,
      0.0,
      "double",
      cmd);
    TCLAP::ValueArg<double> bendingWeight(
      "b",
      "bending-weight",
      "Weight (will be scaled by 1e-6) of the penalization of the Bending Energy (default= 1)",
      false,
      1.0,
      "double",
      cmd);
    // Giving this switch turns the checking off.
    TCLAP::SwitchArg boundaryCheck("B",
                                   "boundary-check",
                                   "Boundary checking for the LCC (to be used when registering segmented images with "
                                   "constant 0 background. Default: true. Set this option for disabling boundary "
                                   "checking).",
                                   true);
    cmd.add(boundaryCheck);

    // By default the library answers --help and --version inside this call, and reports a command
    // line it cannot accept there too, ending the program. The lines below therefore work on a
    // line it has accepted.
    cmd.parse(argc, argv);

    // The paths are copied as typed, without a test that the files exist. An empty one stands for
    // an optional file that was not given.
    param.fixedImagePath              = fixedImagePath.getValue();
    param.movingImagePath             = movingImagePath.getValue();
    param.outputImagePath             = outputImagePath.getValue();
    param.outputTransformPath         = outputTransformPath.getValue();
    param.maskImagePath               = maskImagePath.getValue();
    param.trueFieldPath               = trueFieldPath.getValue();
    param.outputDisplacementFieldPath = outputDisplacementFieldPath.getValue();
    param.initialLinearTransformPath  = initialLinearTransformPath.getValue();
    param.initialTransformPath        = initialTransformPath.getValue();
    // The options of the preset take its values unless given.
    const PresetValues & values = presetValues(preset.getValue());
    param.preset                = values.name;
    // What counts is whether the option was typed, not whether its value differs from the default:
    // --preset accurate -d 1.5 keeps 1.5, and --preset accurate -a 100x50 replaces the iterations
    // while the other accurate values stay.
    param.iterations            = iterations.isSet() ? iterations.getValue() : values.iterations;
    param.updateRule            = updateRule.isSet() ? updateRule.getValue() : values.updateRule;
    // Not part of the presets, so the option's own default of 0 applies when -g is missing.
    param.gradientType          = gradientType.getValue();
    // Resolved before lccMaximumStepLength, which is derived from the result further down.
    param.maximumStepLength     = maximumStepLength.isSet() ? maximumStepLength.getValue() : values.maximumStepLength;
    param.updateFieldSigma      = updateFieldSigma.isSet() ? updateFieldSigma.getValue() : values.updateFieldSigma;
    param.velocityFieldSigma = velocityFieldSigma.isSet() ? velocityFieldSigma.getValue() : values.velocityFieldSigma;
    param.similarityCriteriaSigma =
      similarityCriteriaSigma.isSet() ? similarityCriteriaSigma.getValue() : values.similarityCriteriaSigma;
    param.sigmaI                 = sigmaI.isSet() ? sigmaI.getValue() : values.sigmaI;
    param.sigmaIPerLevel         = onOffValue(sigmaIPerLevel, values.sigmaIPerLevel);
    param.standardizeIntensities = onOffValue(standardizeIntensities, values.standardizeIntensities);
    param.levelSmoothing         = onOffValue(levelSmoothing, values.levelSmoothing);
    param.centredMoments         = onOffValue(centredMoments, values.centredMoments);
    // The LCC limit follows -l just for presets that ask for it. With classic it is 0.0, even with
    // -l 4; with accurate it is 2, or 4 with -l 4. By the help of -l, 0 means no limit.
    param.lccMaximumStepLength   = values.limitLCCStep ? param.maximumStepLength : 0.0;
    param.squaringMargin         = squaringMargin.isSet() ? squaringMargin.getValue() : values.squaringMargin;
    param.halfResolutionExponentials = onOffValue(halfResolutionExponentials, values.halfResolutionExponentials);
    // A negative value reads as a huge one, and is refused with the rest.
    if (param.squaringMargin > 8)
    {
      // Tests the resolved value, so a margin from the table would be held to the same range as a
      // typed one; 8 passes and 9 is refused.
      throw std::runtime_error("The value of --squaring-margin must be an integer from 0 to 8.");
    }
    param.useHistogramMatching   = useHistogramMatching.getValue();
    param.harmonicWeight         = harmonicWeight.getValue();
    param.bendingWeight          = bendingWeight.getValue();
    param.verbosity              = verbosity.getValue();
    param.bchExpansion           = bchExpansion.getValue();
    // True unless -B is given: a switch reports the opposite of its default once it appears on the
    // command line.
    param.boundaryCheck          = boundaryCheck.getValue();

    param.outputInverseDisplacementFieldPath = outputInverseDisplacementFieldPath.getValue();
    // 0 marks that no limit was typed; the help text describes the limit that then applies.
    param.maxMemory                          = 0;
    if (maxMemory.isSet())
    {
      try
      {
        param.maxMemory = zem::parseMemorySize(maxMemory.getValue());
      }
      catch (const std::invalid_argument &)
      {
        // Replaces the parser's message by one that names the option and quotes the text given.
        // Being a runtime_error, it passes the ArgException handler below and reaches the caller
        // unchanged.
        throw std::runtime_error("The value of --max-memory must be a size such as 800M, 2G, 1.5GiB or a number of "
                                 "bytes (\"" + maxMemory.getValue() + "\" given).");
      }
    }

    // Must come before the cast below, which would otherwise produce a value outside the
    // enumeration. The number is unsigned, so a typed -1 has become a huge value and is refused
    // here as well.
    if (interpolatorType.getValue() > zem::INTERPOLATOR_SINC)
    {
      throw std::runtime_error("Image interpolator not supported.");
    }
    param.interpolatorType = static_cast<zem::ImageInterpolatorType>(interpolatorType.getValue());

    // The same reasoning as for the interpolator: a single upper bound also catches negative
    // input, which has wrapped round to a large number.
    if (regularizationType.getValue() > 1)
    {
      throw std::runtime_error("Regularization type not supported.");
    }
    param.regularizationType = regularizationType.getValue();
  }
  catch (const TCLAP::ArgException & e)
  {
    // The detail, with the name of the argument, is printed here because the exception thrown next
    // carries just a general sentence. main prints that sentence after it and returns 1.
    std::cerr << "Error: " << e.error() << " for argument " << e.argId() << std::endl;
    throw std::runtime_error("Unable to parse the command line arguments.");
  }
}
