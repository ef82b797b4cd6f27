#ifndef zemFieldExponential_h
#define zemFieldExponential_h

#include "zemSharedTypes.h"

namespace zem
{
/** The displacement field of exp(v), or of exp(-v) with inverse set, on the grid of the
 * velocity field: scaling and squaring, the same squarings and the same arithmetic as the
 * exponential the registration forms its own result with. Throws the image library's
 * exception when the field has no pixels. */
VectorField::Pointer
exponentialDisplacementField(const VectorField * velocity, bool inverse);
} // namespace zem

#endif
