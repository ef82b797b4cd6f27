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

/** The smallest and largest of the n doubles at p folded into low and high, NaNs passed
 * over. The values found are those of a serial loop; only which zero (+0 or -0) stands for
 * a zero extreme may differ, which the caller settles. */
void
RangeOfLine(const double * p, std::size_t n, double & low, double & high);

/** The smallest of the n doubles at p whose value * scale + shift exceeds 0.07, folded
 * into smallest; as in RangeOfLine only the sign of a zero result may differ. */
void
SmallestAboveOfLine(const double * p, std::size_t n, double scale, double shift, double & smallest);

/** The name of the instruction set the kernels of this folder run on in this process. */
const char *
ChosenTargetName();
} // namespace simd
} // namespace itk

#endif
