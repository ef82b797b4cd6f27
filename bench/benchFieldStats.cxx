// Norms of a vector field and, given the known field, its distance to it: the benchmark's
// check that a fast result is also a right one.
//
// usage: benchFieldStats FIELD [TRUE_FIELD [MASK_IMAGE]]
// Prints "key value" lines: max_norm and rms_norm of FIELD over all voxels; with a true
// field, rms_error, max_error and true_rms_norm over the voxels where the mask is above 0
// (all voxels without a mask), and the count of those voxels.

#include "framework/zemFileFormats.h"
#include "field/zemSharedTypes.h"

#include "itkImageFileReader.h"
#include "itkImageRegionConstIterator.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

namespace
{
template<typename TImage>
typename TImage::Pointer
Read(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  reader->Update();
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

template<typename TImage>
bool
SameGrid(const VectorField * a, const TImage * b)
{
  return a->GetLargestPossibleRegion() == b->GetLargestPossibleRegion() &&
         (a->GetSpacing() - b->GetSpacing()).GetNorm() < 1e-6 && (a->GetOrigin() - b->GetOrigin()).GetNorm() < 1e-6;
}
} // namespace

int
main(int argc, char ** argv)
{
  if (argc < 2 || argc > 4)
  {
    std::cerr << "usage: " << argv[0] << " FIELD [TRUE_FIELD [MASK_IMAGE]]" << std::endl;
    return 1;
  }
  zem::registerImageFormats();
  try
  {
    const VectorField::Pointer field   = Read<VectorField>(argv[1]);
    const auto                 count   = static_cast<double>(field->GetBufferedRegion().GetNumberOfPixels());
    double                     largest = 0.0;
    double                     sum2    = 0.0;
    for (itk::ImageRegionConstIterator<VectorField> it(field, field->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      const double n2 = it.Get().GetSquaredNorm();
      largest         = std::max(largest, n2);
      sum2 += n2;
    }
    std::cout << "max_norm " << std::sqrt(largest) << std::endl;
    std::cout << "rms_norm " << std::sqrt(sum2 / count) << std::endl;
    if (argc < 3)
    {
      return 0;
    }

    const VectorField::Pointer known = Read<VectorField>(argv[2]);
    ScalarImage::Pointer       mask;
    if (argc == 4)
    {
      mask = Read<ScalarImage>(argv[3]);
    }
    if (!SameGrid(field.GetPointer(), known.GetPointer()) || (mask && !SameGrid(field.GetPointer(), mask.GetPointer())))
    {
      std::cerr << "Error: the field, the true field and the mask must share one grid" << std::endl;
      return 1;
    }
    double                                     error2 = 0.0;
    double                                     worst2 = 0.0;
    double                                     known2 = 0.0;
    unsigned long                              voxels = 0;
    const auto                                 region = field->GetBufferedRegion();
    itk::ImageRegionConstIterator<VectorField> itField(field, region);
    itk::ImageRegionConstIterator<VectorField> itKnown(known, region);
    for (; !itField.IsAtEnd(); ++itField, ++itKnown)
    {
      if (mask && !(mask->GetPixel(itField.GetIndex()) > 0.0))
      {
        continue;
      }
      const double e2 = (itField.Get() - itKnown.Get()).GetSquaredNorm();
      error2 += e2;
      worst2 = std::max(worst2, e2);
      known2 += itKnown.Get().GetSquaredNorm();
      ++voxels;
    }
    const double n = std::max(1.0, static_cast<double>(voxels));
    std::cout << "voxels " << voxels << std::endl;
    std::cout << "rms_error " << std::sqrt(error2 / n) << std::endl;
    std::cout << "max_error " << std::sqrt(worst2) << std::endl;
    std::cout << "true_rms_norm " << std::sqrt(known2 / n) << std::endl;
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << "Error: " << e.GetDescription() << std::endl;
    return 1;
  }
  return 0;
}
