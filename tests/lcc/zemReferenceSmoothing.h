#ifndef zemReferenceSmoothing_h
#define zemReferenceSmoothing_h

#include "itkRecursiveGaussianImageFilter.h"

namespace zemtest
{
/** The argument followed by a zero-order recursive Gaussian along axes 0, 1, 2 of the library. */
template<typename TImage>
typename TImage::Pointer
ReferenceSmoothing(TImage * image, const double * sigma)
{
  using FilterType                 = itk::RecursiveGaussianImageFilter<TImage, TImage>;
  typename TImage::Pointer current = image;
  for (unsigned int d = 0; d < 3; ++d)
  {
    auto filter = FilterType::New();
    filter->SetSigma(sigma[d]);
    filter->SetDirection(d);
    filter->SetInput(current);
    filter->Update();
    current = filter->GetOutput();
    current->DisconnectPipeline();
  }
  return current;
}
} // namespace zemtest

#endif
