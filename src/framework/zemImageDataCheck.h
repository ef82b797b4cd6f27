#ifndef zemImageDataCheck_h
#define zemImageDataCheck_h

#include "itkImageIOBase.h"

#include <string>

namespace zem
{
/** False when the file holds less image data than its header announces, as a truncated
 * copy does. The image library's NIfTI and MetaImage readers accept such files and leave
 * the missing voxels unset, so the readers of this framework check them here; other
 * formats, and layouts this check does not know, are taken as complete. io is the image
 * IO object that read path. */
bool
imageDataIsComplete(const itk::ImageIOBase * io, const std::string & path);
} // namespace zem

#endif
