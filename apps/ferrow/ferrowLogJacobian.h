#ifndef ferrowLogJacobian_h
#define ferrowLogJacobian_h

#include "ferrowCommandLine.h"
#include "field/zemSharedTypes.h"

#include <string>

namespace ferrow
{
/** Forward Euler steps beyond this are refused: each is a pass of two whole-field warps. */
constexpr unsigned int maximumEulerSteps = 1000;

/** How many steps the iterative scheme takes and by what the field is divided first. */
struct StepPlan
{
  unsigned int numberOfSteps{ 0 };
  float        divisor{ 1.0f };
};

/** Reads a velocity field in any registered format, converted to single precision. Throws
 * std::runtime_error with a one-line message naming the file when it cannot be read or does not
 * hold a 3-D image of 3-component vectors. */
FloatVectorField::Pointer
readVelocityField(const std::string & path);

/** Reads the mask, or returns null when the path is exactly "null". Throws std::runtime_error
 * with a one-line message naming the file when it cannot be read or is not a 3-D scalar image. */
FloatScalarImage::Pointer
readMask(const std::string & path);

/** The vectors with a component that is not finite. */
std::size_t
countNonFinite(const FloatVectorField * field);

/** The voxels of the mask above 0. */
std::size_t
countInside(const FloatScalarImage * mask);

/** Throws std::runtime_error when the mask does not lie on the field's voxel grid (extent,
 * origin, spacing and direction), since it is looked up at the field's voxel indices. */
void
checkMaskGrid(const FloatVectorField * field, const FloatScalarImage * mask);

/** A new field on the same grid, every component multiplied by factor in single precision. */
FloatVectorField::Pointer
scaleField(const FloatVectorField * field, float factor);

/** The smallest of the three voxel spacings. */
double
smallestSpacing(const FloatVectorField * field);

/** The largest squared norm of the field's vectors, over the voxels where the mask is above 0
 * (every voxel without a mask); 0 when there is none. The mask must lie on the field's grid. */
float
largestSquaredNorm(const FloatVectorField * field, const FloatScalarImage * mask);

/** The step count and divisor for a field of largest squared norm m2 on a grid of smallest
 * spacing h: about log2(m/h) + 2.5 squarings with divisor 2^N, or 2 m/h rounded half up
 * Euler steps with divisor N. Forward Euler with N = 0 gives divisor 0, which the division
 * refuses. Throws std::runtime_error when m/h is not finite or the steps cannot be counted. */
StepPlan
planSteps(float m2, double h, bool forwardEuler);

/** The log-Jacobian map of exp(field), on the field's grid, after the plan. The field is the
 * already scaled one. Errors of the library's filters (a zero divisor among them) pass out as
 * itk::ExceptionObject. */
FloatScalarImage::Pointer
logJacobianMap(const FloatVectorField * field, const StepPlan & plan, bool forwardEuler);

/** Scaling, mask-restricted step planning and the map, in one call. */
FloatScalarImage::Pointer
computeLogJacobian(const FloatVectorField * velocity,
                   const FloatScalarImage * mask,
                   float                    scalingFactor,
                   bool                     forwardEuler);

/** Writes the map; the format follows the extension. Throws std::runtime_error with a one-line
 * message naming the file when it cannot be written. */
void
writeMap(const FloatScalarImage * map, const std::string & path);

/** The whole run after parsing: read, check, compute, write. Every error is printed as
 * "Error: " and its message on the standard error stream and gives status 1; the map is
 * written only once the computation has succeeded. */
int
run(const Param & param);
} // namespace ferrow

#endif
