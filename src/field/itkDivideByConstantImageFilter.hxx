/*
 * Forwards the constant to the functor that divides the pixels, and marks the filter modified only
 * on a real change.
 */
#ifndef itkDivideByConstantImageFilter_hxx
#define itkDivideByConstantImageFilter_hxx

#include "field/itkDivideByConstantImageFilter.h"

namespace itk
{
template<typename TInputImage, typename TConstant, typename TOutputImage>
void
DivideByConstantImageFilter<TInputImage, TConstant, TOutputImage>::SetConstant(ConstantType ct)
{
  // Setting the current value again, such as 1 on a new filter, leaves the modification time alone
  // and avoids a rerun.
  if (ct != this->GetFunctor().GetConstant())
  {
    // Throws on zero, so Modified() is then not reached.
    this->GetFunctor().SetConstant(ct);
    this->Modified();
  }
}

template<typename TInputImage, typename TConstant, typename TOutputImage>
void
DivideByConstantImageFilter<TInputImage, TConstant, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Constant: " << static_cast<typename NumericTraits<ConstantType>::PrintType>(this->GetConstant())
     << std::endl;
}
} // namespace itk

#endif
