/*
 * Turns the command line into a Param and refuses combinations of options that cannot work
 * together. parseParameters first rewrites the words with splitPointsOption, so that a second path
 * after --points becomes an option of its own, then lets TCLAP parse them and copies the values
 * over. Interpolation and label smoothing arrive as plain strings and pass through their own
 * parsers, which throw std::runtime_error on a bad value. The cross-checks come last because they
 * compare fields of the filled Param, where an empty path means that the option was not given.
 */
#include "ostrandApplyCommandLine.h"

#include <tclap/CmdLine.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace apply
{
namespace
{
// The match is exact and case-sensitive: "linear" and "1" both give Linear, while "Linear" or "01"
// throws. The numbers equal the values of the Interpolation enumeration.
Interpolation
parseInterpolation(const std::string & text)
{
  // The registration program's numbers work too, so that one value serves both programs.
  const struct
  {
    const char *  name;
    const char *  number;
    Interpolation value;
  } names[] = {
    { "nearest", "0", Interpolation::NearestNeighbor },
    { "linear", "1", Interpolation::Linear },
    { "bspline", "2", Interpolation::BSpline },
    { "sinc", "3", Interpolation::Sinc },
    { "label", "4", Interpolation::Label },
  };
  for (const auto & entry : names)
  {
    if (text == entry.name || text == entry.number)
    {
      return entry.value;
    }
  }
  throw std::runtime_error("Error: --interpolation " + text +
                           ": not one of nearest, linear, bspline, sinc, label (or 0 to 4).");
}

// "0.5", "0.5vox" (voxels of the input) or "0.4mm".
void
parseLabelSigma(const std::string & text, Param & param)
{
  // A working copy, so that the unit can be cut off while the error message still quotes the text
  // as typed.
  std::string number            = text;
  param.labelSigmaInMillimetres = false;
  // The strict size comparison demands at least one character before the suffix. A bare "mm"
  // therefore keeps its letters and fails the number check below instead of becoming an empty
  // number.
  const auto endsWith           = [&number](const std::string & suffix) {
    return number.size() > suffix.size() && number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith("mm"))
  {
    number.resize(number.size() - 2);
    param.labelSigmaInMillimetres = true;
  }
  else if (endsWith("vox"))
  {
    number.resize(number.size() - 3);
  }
  // strtod stops at the first character it cannot use, so end must reach the end of the text:
  // "0.5vox" is cut to "0.5" and passes, "0.5cm" stops at the "c" and throws.
  char *       end   = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // Written as !(value >= 0.0) so that NaN, for which every comparison is false, is refused too.
  // The upper limit also catches infinity, which strtod accepts as a word.
  if (number.empty() || end != number.c_str() + number.size() || !(value >= 0.0) || value > 1e6)
  {
    throw std::runtime_error("Error: --label-sigma " + text +
                             ": not a non-negative number, optionally followed by mm or vox.");
  }
  param.labelSigma = value;
}

// The library takes one value per option: the second word after --points becomes the
// value of --points-output.
std::vector<std::string>
splitPointsOption(int argc, char ** argv)
{
  std::vector<std::string> words(argv, argv + argc);
  // Starts at 1 to skip the program name. The bound i + 2 keeps both words after --points within
  // the vector; with a single word after it there is nothing to split.
  for (std::size_t i = 1; i + 2 < words.size(); ++i)
  {
    // By convention "--" ends the options, so a later "--points" is left as it stands.
    if (words[i] == "--")
    {
      break;
    }
    // A word starting with "-" is taken as the next option, not as an output path. For "--points
    // in.csv -r ref.nii" nothing is inserted, and the output path must then come from
    // --points-output.
    if (words[i] == "--points" && !words[i + 2].empty() && words[i + 2][0] != '-')
    {
      // Inserts before the second path: "--points in.csv out.csv" at i = 1 has out.csv at index 3,
      // and the new word takes index 3 and pushes it to 4. The loop must end here, since the
      // insertion changes the vector it walks; only the first such --points is rewritten.
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 2, "--points-output");
      break;
    }
  }
  return words;
}
} // namespace

void
parseParameters(int argc, char ** argv, Param & param)
{
  try
  {
    TCLAP::CmdLine cmd(
      "\b\b\bDESCRIPTION\n"
      "Applies the result of a registration to other images, label maps and points. A chain of transformations "
      "maps every point of the reference grid into the input image; the transformation given last is applied to "
      "the point first. ",
      ' ',
      ZEM_VERSION);

    // The library lists the most recently registered option first: this order is the
    // reverse of the usage listing.
    TCLAP::ValueArg<std::string> outputFieldPath(
      "",
      "write-field",
      "Path of a displacement field holding the whole chain on the reference grid (MetaImage .mha or NIfTI "
      ".nii.gz, vectors in world units, as the registration program writes its own).",
      false,
      "",
      "string",
      cmd);
    TCLAP::ValueArg<std::string> outputPointsPath(
      "",
      "points-output",
      "Path of the mapped points (\"--points in.csv out.csv\" sets it too).",
      false,
      "",
      "string",
      cmd);
    TCLAP::ValueArg<std::string> inputPointsPath(
      "",
      "points",
      "Points to map: a CSV file, one physical point (LPS, millimetres) per row in the first three columns x,y,z; "
      "further columns and a header row are carried through. The points are taken on the input image's anatomy "
      "and moved to the same anatomy in the output image (reference space), that is through the inverse of the "
      "chain.",
      false,
      "",
      "string",
      cmd);
    TCLAP::ValueArg<double>      fillValue("",
                                      "fill",
                                      "Value of the output voxels that fall outside the input image (default 0).",
                                      false,
                                      0.0,
                                      "double",
                                      cmd);
    // A string rather than a double, because the value may carry a unit. The default is parsed by
    // parseLabelSigma like a typed value.
    TCLAP::ValueArg<std::string> labelSigma(
      "",
      "label-sigma",
      "Label mode: standard deviation of the Gaussian smoothing of each label, in voxels of the input (\"0.5\" or "
      "\"0.5vox\") or in millimetres (\"0.4mm\") (default 0.5vox).",
      false,
      "0.5vox",
      "number[mm|vox]",
      cmd);
    TCLAP::ValueArg<std::string> interpolation(
      "n",
      "interpolation",
      "Interpolation: nearest, linear, bspline, sinc (windowed sinc), or label for label maps: each label is "
      "smoothed a little and the largest vote wins, so no new label appears (0 to 4 work too; default linear). "
      "The output keeps the input's pixel type: integer images interpolated with linear, bspline or sinc are "
      "rounded to the nearest integer and clamped to the type's range.",
      false,
      "linear",
      "string",
      cmd);
    TCLAP::MultiArg<std::string> transforms(
      "t",
      "transform",
      "A transformation of the chain, repeatable: path[,velocity|displacement|linear][,inverse]. A vector image "
      "is a stationary velocity field (exponentiated) unless marked displacement; any other file is a linear "
      "transformation. inverse takes exp(-v), the fixed-point inverse of a displacement field, or the inverse "
      "matrix. The chain maps a reference point into the input image; the transformation given last is applied "
      "to the point first.",
      false,
      "path[,kind][,inverse]",
      cmd);
    TCLAP::ValueArg<std::string> outputImagePath(
      "o", "output", "Path of the output image, on the reference grid.", false, "", "string", cmd);
    TCLAP::ValueArg<std::string> inputImagePath(
      "i",
      "input",
      "Path of the image to resample: scalar or multi-component, 3-D or a 4-D series (the same transformation "
      "for every component and volume).",
      false,
      "",
      "string",
      cmd);
    TCLAP::ValueArg<std::string> referenceImagePath(
      "r", "reference", "Path of the reference image: its grid is the output grid.", false, "", "string", cmd);

    // Kept in a named vector because parse takes it by non-const reference and may change it.
    std::vector<std::string> words = splitPointsOption(argc, argv);
    cmd.parse(words);

    param.referenceImagePath = referenceImagePath.getValue();
    param.inputImagePath     = inputImagePath.getValue();
    param.outputImagePath    = outputImagePath.getValue();
    param.transforms         = transforms.getValue();
    param.inputPointsPath    = inputPointsPath.getValue();
    param.outputPointsPath   = outputPointsPath.getValue();
    param.outputFieldPath    = outputFieldPath.getValue();
    param.fillValue          = fillValue.getValue();
    // These two parsers throw std::runtime_error, which the handler below does not catch, so their
    // messages reach the caller unchanged. Both run even when no image is resampled.
    param.interpolation      = parseInterpolation(interpolation.getValue());
    parseLabelSigma(labelSigma.getValue(), param);
  }
  catch (const TCLAP::ArgException & e)
  {
    std::cerr << "Error: " << e.error() << " for argument " << e.argId() << std::endl;
    throw std::runtime_error("Unable to parse the command line arguments.");
  }

  // What the options ask for must go together.
  if (param.inputImagePath.empty() != param.outputImagePath.empty())
  {
    throw std::runtime_error(param.inputImagePath.empty()
                               ? "Error: --output " + param.outputImagePath + ": no input image given (--input)."
                               : "Error: --input " + param.inputImagePath + ": no output image given (--output).");
  }
  if (param.inputPointsPath.empty() != param.outputPointsPath.empty())
  {
    throw std::runtime_error(
      param.inputPointsPath.empty()
        ? "Error: --points-output " + param.outputPointsPath + ": no input points given (--points)."
        : "Error: --points " + param.inputPointsPath + ": no output path given (--points in.csv out.csv).");
  }
  // From here on each pair is complete, so testing the output paths alone is enough to tell which
  // jobs were asked for.
  if (param.outputImagePath.empty() && param.outputPointsPath.empty() && param.outputFieldPath.empty())
  {
    throw std::runtime_error("Error: nothing to do: give --input and --output, --points or --write-field.");
  }
  // Only the image and the field are laid out on the reference grid. Mapping points alone needs no
  // reference and passes.
  if (param.referenceImagePath.empty() && (!param.outputImagePath.empty() || !param.outputFieldPath.empty()))
  {
    throw std::runtime_error(
      std::string("Error: ") +
      (param.outputImagePath.empty() ? "--write-field " + param.outputFieldPath : "--output " + param.outputImagePath) +
      ": no reference image given for the output grid (--reference).");
  }
}
} // namespace apply
