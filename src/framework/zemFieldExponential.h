#ifndef zemFieldExponential_h
#define zemFieldExponential_h

#include "field/zemSharedTypes.h"

namespace zem
{
/** The displacement field of exp(v), or of exp(-v) with inverse set, on the grid of the
 * velocity field: scaling and squaring with the automatic number of squarings, the very
 * arithmetic of the exponentiators the registration forms its result with, so that the
 * field of a written velocity field is bit for bit the displacement field written with
 * it. Throws the image library's exception when the field has no pixels. */
VectorField::Pointer
exponentialDisplacementField(const VectorField * velocity, bool inverse);
} // namespace zem

#endif
