#ifndef itkLineReductions_h
#define itkLineReductions_h

#include <cstddef>

namespace itk
{
namespace simd
{
/** The largest squared norm of factor * v over the count vectors of three doubles at v,
 * or localMax when larger; a NaN norm is passed over. The products and sums are not fused,
 * so that every target finds the same value. */
double
MaxSquaredNormOfScaledVectors(const double * v, std::size_t count, double factor, double localMax);

/** The name of the instruction set the kernels of this folder run on in this process. */
const char *
ChosenTargetName();
} // namespace simd
} // namespace itk

#endif
