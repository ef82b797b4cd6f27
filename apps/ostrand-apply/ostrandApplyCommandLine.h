#ifndef ostrandApplyCommandLine_h
#define ostrandApplyCommandLine_h

#include <string>
#include <vector>

namespace apply
{
/** How the input image is sampled: the four interpolators of the registration program,
 * in its numbering, and the label mode. */
enum class Interpolation
{
  NearestNeighbor = 0,
  Linear          = 1,
  BSpline         = 2,
  Sinc            = 3,
  Label           = 4
};

/** Everything the program takes from its command line; parseParameters assigns every
 * field. */
struct Param
{
  std::string              referenceImagePath; // the output grid
  std::string              inputImagePath;
  std::string              outputImagePath;
  std::vector<std::string> transforms; // chain elements as typed, "path[,kind][,inverse]", in order
  Interpolation            interpolation{ Interpolation::Linear };
  double                   labelSigma{};              // smoothing of each label in label mode
  bool                     labelSigmaInMillimetres{}; // else in voxels of the input
  double                   fillValue{};               // value of output points outside the input
  std::string              inputPointsPath;
  std::string              outputPointsPath;
  std::string              outputFieldPath; // the whole chain as one displacement field
};

/** Declares the options, parses the command line and fills param. --help and --version,
 * and the command-line library's syntax errors, end the process inside the library. A
 * value the library accepts but the program cannot use (an unknown interpolation, a
 * malformed smoothing, options that do not go together) throws std::runtime_error naming
 * the option. "--points in.csv out.csv" is read as "--points in.csv --points-output
 * out.csv". */
void
parseParameters(int argc, char ** argv, Param & param);
} // namespace apply

#endif
