// The benchmark pair at another resolution: an image resampled, linearly, onto a grid of
// the given spacing that covers the same physical extent (the outer faces of the voxels),
// smoothed first when the grid is coarser so that the coarse voxels average the fine ones.
//
// usage: benchResample INPUT OUTPUT SPACING_MM
// Writes OUTPUT in single precision and prints "size AxBxC".

#include "framework/zemFileFormats.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkResampleImageFilter.h"
#include "itkSmoothingRecursiveGaussianImageFilter.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

int
main(int argc, char ** argv)
{
  if (argc != 4)
  {
    std::cerr << "usage: " << argv[0] << " INPUT OUTPUT SPACING_MM" << std::endl;
    return 1;
  }
  using ImageType = itk::Image<float, 3>;
  zem::registerImageFormats();
  try
  {
    const double spacing = std::atof(argv[3]);
    if (!(spacing > 0.0))
    {
      std::cerr << "the spacing must be greater than 0" << std::endl;
      return 1;
    }
    auto reader = itk::ImageFileReader<ImageType>::New();
    reader->SetFileName(argv[1]);
    reader->Update();
    ImageType::Pointer input = reader->GetOutput();
    input->DisconnectPipeline();

    ImageType::SpacingType newSpacing;
    ImageType::PointType   newOrigin;
    ImageType::SizeType    newSize;
    bool                   coarser = false;
    for (unsigned int d = 0; d < 3; ++d)
    {
      const double extent = input->GetSpacing()[d] * static_cast<double>(input->GetLargestPossibleRegion().GetSize(d));
      newSize[d]          = static_cast<itk::SizeValueType>(std::lround(extent / spacing));
      newSpacing[d]       = spacing;
      // The first voxel's outer face stays where it was.
      newOrigin[d] = input->GetOrigin()[d] - 0.5 * input->GetSpacing()[d] + 0.5 * spacing;
      coarser      = coarser || spacing > input->GetSpacing()[d];
    }
    ImageType::Pointer source = input;
    if (coarser)
    {
      // The Gaussian of a box as wide as the coarse voxel, less the fine one's.
      auto smoother = itk::SmoothingRecursiveGaussianImageFilter<ImageType, ImageType>::New();
      smoother->SetInput(input);
      smoother->SetSigma(std::sqrt((spacing * spacing - input->GetSpacing()[0] * input->GetSpacing()[0]) / 12.0));
      smoother->Update();
      source = smoother->GetOutput();
      source->DisconnectPipeline();
    }
    auto resampler = itk::ResampleImageFilter<ImageType, ImageType>::New();
    resampler->SetInput(source);
    resampler->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
    resampler->SetOutputSpacing(newSpacing);
    resampler->SetOutputOrigin(newOrigin);
    resampler->SetOutputDirection(input->GetDirection());
    resampler->SetSize(newSize);
    resampler->SetDefaultPixelValue(0);
    auto writer = itk::ImageFileWriter<ImageType>::New();
    writer->SetInput(resampler->GetOutput());
    writer->SetFileName(argv[2]);
    writer->Update();
    std::cout << "size " << newSize[0] << "x" << newSize[1] << "x" << newSize[2] << std::endl;
  }
  catch (const std::exception & e)
  {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
