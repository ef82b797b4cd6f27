#ifndef itkPassPieces_h
#define itkPassPieces_h

#include "itkImageRegion.h"
#include "itkIntTypes.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <utility>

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

/** Splits the region into the multi-threader's default number of work units and runs body
 * on each piece. */
template<unsigned int VDimension, typename TBody>
void
ParallelizeRegion(const ImageRegion<VDimension> & region, TBody && body)
{
  if (region.GetNumberOfPixels() == 0)
  {
    return;
  }
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(PassPieces(threader->GetNumberOfWorkUnits()));
  threader->template ParallelizeImageRegion<VDimension>(region, std::forward<TBody>(body), nullptr);
}

/** Runs body(first, last) on pieces of [0, count) in parallel. */
template<typename TBody>
void
ParallelizeRange(SizeValueType count, TBody && body)
{
  if (count == 0)
  {
    return;
  }
  ImageRegion<1> range;
  range.SetIndex(0, 0);
  range.SetSize(0, count);
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->SetNumberOfWorkUnits(PassPieces(threader->GetNumberOfWorkUnits()));
  threader->template ParallelizeImageRegion<1>(
    range,
    [&body](const ImageRegion<1> & piece)
    {
      const auto first = static_cast<SizeValueType>(piece.GetIndex(0));
      body(first, first + piece.GetSize(0));
    },
    nullptr);
}
} // namespace itk

#endif
