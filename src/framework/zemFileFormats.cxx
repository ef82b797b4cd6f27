/*
 * Fills the image library's factory list, one function for image formats and one for transform
 * formats. Each has its own once flag, so a program can register either set without the other, in
 * either order, and repeated or simultaneous calls add no duplicates. Both must have run before a
 * reader or writer of their kind looks for a format.
 */
#include "framework/zemFileFormats.h"

#include "itkBMPImageIOFactory.h"
#include "itkBioRadImageIOFactory.h"
#include "itkBruker2dseqImageIOFactory.h"
#include "itkGDCMImageIOFactory.h"
#include "itkGE4ImageIOFactory.h"
#include "itkGE5ImageIOFactory.h"
#include "itkGiplImageIOFactory.h"
#include "itkHDF5ImageIOFactory.h"
#include "itkHDF5TransformIOFactory.h"
#include "itkJPEG2000ImageIOFactory.h"
#include "itkJPEGImageIOFactory.h"
#include "itkLSMImageIOFactory.h"
#include "itkMINCImageIOFactory.h"
#include "itkMRCImageIOFactory.h"
#include "itkMatlabTransformIOFactory.h"
#include "itkMetaImageIOFactory.h"
#include "itkNiftiImageIOFactory.h"
#include "itkNrrdImageIOFactory.h"
#include "itkPNGImageIOFactory.h"
#include "itkStimulateImageIOFactory.h"
#include "itkTIFFImageIOFactory.h"
#include "itkTxtTransformIOFactory.h"
#include "itkVTKImageIOFactory.h"

#include <mutex>

namespace zem
{
void
registerImageFormats()
{
  static std::once_flag once;
  // A second thread arriving during the first call waits here until the list is filled. If a
  // registration throws, the flag stays unset and the next call starts again from the first line.
  std::call_once(once,
                 []
                 {
                   // The line order is the order of registration. A format inserted higher up gets
                   // its say before those below it; one added at the end leaves the choice among
                   // the existing ones as it was.
                   itk::BMPImageIOFactory::RegisterOneFactory();
                   itk::BioRadImageIOFactory::RegisterOneFactory();
                   itk::Bruker2dseqImageIOFactory::RegisterOneFactory();
                   itk::GDCMImageIOFactory::RegisterOneFactory();
                   itk::GE4ImageIOFactory::RegisterOneFactory();
                   itk::GE5ImageIOFactory::RegisterOneFactory();
                   itk::GiplImageIOFactory::RegisterOneFactory();
                   itk::HDF5ImageIOFactory::RegisterOneFactory();
                   itk::JPEGImageIOFactory::RegisterOneFactory();
                   itk::JPEG2000ImageIOFactory::RegisterOneFactory();
                   itk::LSMImageIOFactory::RegisterOneFactory();
                   itk::MINCImageIOFactory::RegisterOneFactory();
                   itk::MRCImageIOFactory::RegisterOneFactory();
                   itk::MetaImageIOFactory::RegisterOneFactory();
                   itk::NiftiImageIOFactory::RegisterOneFactory();
                   itk::NrrdImageIOFactory::RegisterOneFactory();
                   itk::PNGImageIOFactory::RegisterOneFactory();
                   // Philips REC would come here: the packaged image library is built without it.
                   itk::StimulateImageIOFactory::RegisterOneFactory();
                   itk::TIFFImageIOFactory::RegisterOneFactory();
                   itk::VTKImageIOFactory::RegisterOneFactory();
                 });
}

void
registerTransformFormats()
{
  static std::once_flag once;
  std::call_once(once,
                 []
                 {
                   // HDF5 is registered in both functions because its image and transform readers
                   // are separate classes with separate factories; neither registration stands in
                   // for the other.
                   itk::HDF5TransformIOFactory::RegisterOneFactory();
                   itk::MatlabTransformIOFactory::RegisterOneFactory();
                   itk::TxtTransformIOFactory::RegisterOneFactory();
                 });
}
} // namespace zem
