#ifndef ostrandProgram_h
#define ostrandProgram_h

#include "ostrandCommandLine.h"

#include "framework/zemImageInterpolatorType.h"
#include "framework/zemLCCzedEzadiz.h"
#include "field/zemSharedTypes.h"
#include "framework/zemMemoryBudget.h"

#include <array>
#include <cstdint>

#include <string>

/** Refuses a negative value typed for one of the unsigned options (update rule, gradient
 * type, regularisation, interpolator, BCH terms): the command-line library would wrap it
 * to a huge number without a word. Called on a command line that parsed; throws
 * std::runtime_error naming the option and the value. */
void
refuseNegativeUnsignedValues(int argc, char ** argv);

/** The estimated peak memory of the run on a fixed grid of this size, and the memory it
 * may use: --max-memory, else the control group's limit or the physical memory. */
struct MemoryBudget
{
  std::uint64_t    estimate{};
  zem::MemoryLimit limit;
};
MemoryBudget
memoryBudget(const Param & param, const std::array<std::uint64_t, 3> & size);

/** Throws std::runtime_error, one line with the estimate and the limit, when the run would
 * need more memory than it may use. Called on the headers, before any voxel is read. */
void
refuseBeyondMemory(const Param & param, const std::array<std::uint64_t, 3> & size);

/** The parameter summary on standard output. The method-dependent lines are read from
 * the configured method, not from the command line; a preset other than classic is named
 * on a line of its own. Throws std::runtime_error "Image
 * interpolator not supported." for an interpolator outside 0..3. */
template<typename TFixedImage, typename TMovingImage>
void
PrintParameters(std::string                                                  fixedImagePath,
                std::string                                                  movingImagePath,
                std::string                                                  outputImagePath,
                std::string                                                  maskImagePath,
                std::string                                                  outputTransformPath,
                std::string                                                  outputDisplacementFieldPath,
                std::string                                                  initialLinearTransformPath,
                std::string                                                  initialTransformPath,
                unsigned int                                                 regularizationType,
                zem::ImageInterpolatorType                                   interpolatorType,
                const zem::LCCzedEzadiz<TFixedImage, TMovingImage, double> * method,
                const std::string &                                          preset = "classic");

/** The registration run: checks the output paths, reads the inputs, validates and hands
 * the options to the method, prints the summary, registers and writes the velocity
 * field, the displacement field and the resampled moving image. Every error is written
 * to the standard error stream and gives 1; success gives 0. Ends the process itself,
 * with status 1, on a bad iteration list and on a true field with several levels. */
template<typename TFixedImage, typename TMovingImage>
int
StartMainProgram(Param param);

extern template void
PrintParameters<ScalarImage, ScalarImage>(std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          std::string,
                                          unsigned int,
                                          zem::ImageInterpolatorType,
                                          const zem::LCCzedEzadiz<ScalarImage, ScalarImage, double> *,
                                          const std::string &);
extern template int
StartMainProgram<ScalarImage, ScalarImage>(Param param);

#endif
