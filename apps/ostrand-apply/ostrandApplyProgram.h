#ifndef ostrandApplyProgram_h
#define ostrandApplyProgram_h

#include "ostrandApplyCommandLine.h"

namespace apply
{
/** The whole run: checks every output path, reads the reference grid and the chain,
 * computes every output and only then writes them all (each first under a temporary
 * name beside it, renamed once all are written), so that a failure writes nothing.
 * Every error is one line on the standard error stream naming the option and the path,
 * and gives 1; success gives 0. */
int
run(const Param & param);
} // namespace apply

#endif
