#ifndef itkImageRegionLines_h
#define itkImageRegionLines_h

#include "itkIntTypes.h"

namespace itk
{
/** Calls f(index, offset, length) for every line of region along axis 0, in buffer order:
 * index is the line's first voxel, offset its place in image's buffer, length the number
 * of voxels of the line. The loops over voxels then run on buffer pointers. */
template<typename TImage, typename TFunction>
void
ForEachLineOfRegion(const TImage * image, const typename TImage::RegionType & region, TFunction && f)
{
  using IndexType                = typename TImage::IndexType;
  const SizeValueType lineLength = region.GetSize(0);
  if (lineLength == 0)
  {
    return;
  }
  const SizeValueType numberOfLines = region.GetNumberOfPixels() / lineLength;
  for (SizeValueType line = 0; line < numberOfLines; ++line)
  {
    IndexType     index = region.GetIndex();
    SizeValueType rest  = line;
    for (unsigned int d = 1; d < TImage::ImageDimension; ++d)
    {
      index[d] += static_cast<IndexValueType>(rest % region.GetSize(d));
      rest /= region.GetSize(d);
    }
    f(index, image->ComputeOffset(index), lineLength);
  }
}
} // namespace itk

#endif
