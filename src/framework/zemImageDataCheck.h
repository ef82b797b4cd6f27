#ifndef zemImageDataCheck_h
#define zemImageDataCheck_h

#include "itkImageIOBase.h"

#include <cstdint>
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

/** Why the header of a NIfTI file cannot describe an image (a size of 0 or less, an
 * orientation or spacing that is not finite, a data offset out of range), or empty. The
 * image library would take such sizes as 1, abort on the orientation or read the data
 * from the wrong place; other formats give an empty text. Read before the library reads
 * the file. */
std::string
imageHeaderFault(const std::string & path);

/** The NaN and infinite voxels stored in a single-file NIfTI image of floating-point
 * data; 0 for other files. The library's NIfTI reader turns them into 0 without a word. */
std::uintmax_t
storedNonFiniteCount(const std::string & path);

/** Why a header the library read describes no data (no component per voxel, an axis of
 * size 0), or empty. */
std::string
imageInformationFault(const itk::ImageIOBase * io);
} // namespace zem

#endif
