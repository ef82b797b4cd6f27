#ifndef zemFileFormats_h
#define zemFileFormats_h

namespace zem
{
/** Registers the image file formats with the image library's reader and writer factory.
 * The programs call it before main, since the library's automatic registration is off in
 * this build. The order matters: a file is read by the first format that accepts it.
 * Calling it again does nothing. */
void
registerImageFormats();

/** Registers the transform file formats: HDF5, Matlab and the legacy text format. Calling
 * it again does nothing. */
void
registerTransformFormats();
} // namespace zem

#endif
