#ifndef zemWorkUnits_h
#define zemWorkUnits_h

// The one check that a result does not depend on how the work is split: the image made
// with one work unit and with several hold the same bits.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace zemtest
{
/** Number of voxels of a's buffered region whose pixel differs from b's in any bit (so -0
 * differs from +0 and a NaN matches only the same NaN); images buffered over different
 * regions differ everywhere. */
template<typename TImage>
std::size_t
CountDifferentBits(const TImage * a, const TImage * b)
{
  const std::size_t n = a->GetBufferedRegion().GetNumberOfPixels();
  if (a->GetBufferedRegion() != b->GetBufferedRegion())
  {
    return n + b->GetBufferedRegion().GetNumberOfPixels();
  }
  using PixelType          = typename TImage::PixelType;
  const PixelType * pa     = a->GetBufferPointer();
  const PixelType * pb     = b->GetBufferPointer();
  std::size_t       differ = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    differ += std::memcmp(pa + i, pb + i, sizeof(PixelType)) != 0;
  }
  return differ;
}

/** run(n) makes an image with n work units: the images made with each of counts have the
 * grid and hold the bits of the one made with a single work unit, which is returned for
 * further checks. */
template<typename TRun>
auto
ExpectSameForAnyWorkUnits(TRun && run, std::initializer_list<unsigned int> counts = { 2, 5, 7 }) -> decltype(run(1u))
{
  auto one = run(1u);
  for (const unsigned int n : counts)
  {
    SCOPED_TRACE(::testing::Message() << n << " work units");
    const auto several = run(n);
    EXPECT_EQ(several->GetOrigin(), one->GetOrigin());
    EXPECT_EQ(several->GetSpacing(), one->GetSpacing());
    EXPECT_EQ(several->GetDirection(), one->GetDirection());
    EXPECT_EQ(CountDifferentBits(one.GetPointer(), several.GetPointer()), 0u);
  }
  return one;
}
} // namespace zemtest

#endif
