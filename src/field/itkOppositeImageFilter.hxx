/*
 * Defines the filter's PrintSelf, which only forwards to the superclass, as negation has no
 * parameter to report.
 */
#ifndef itkOppositeImageFilter_hxx
#define itkOppositeImageFilter_hxx

#include "field/itkOppositeImageFilter.h"

namespace itk
{
template<typename TInputImage, typename TOutputImage>
void
OppositeImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
}
} // namespace itk

#endif
