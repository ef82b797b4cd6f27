#ifndef itkPassPieces_h
#define itkPassPieces_h

#include "itkIntTypes.h"

#include <algorithm>

namespace itk
{
/** The number of pieces a whole-image pass is split into when it may use workUnits work
 * units: at least 64 unless it runs in one. The pieces of a pass differ in cost (a field
 * that is zero outside the head is cheap to square), and the calling thread takes one
 * piece beside the pool's threads: with only a few pieces per thread, one thread then
 * works on alone at the end of every pass. The library's threader clamps the number. */
inline ThreadIdType
PassPieces(ThreadIdType workUnits)
{
  constexpr ThreadIdType leastPieces = 64;
  return workUnits > 1 ? std::max(workUnits, leastPieces) : workUnits;
}
} // namespace itk

#endif
