#ifndef itkDivideByConstantImageFilter_h
#define itkDivideByConstantImageFilter_h

#include "itkUnaryFunctorImageFilter.h"
#include "itkNumericTraits.h"

namespace itk
{
namespace Functor
{
/** \class DivideByConstant
 * \brief Divides a pixel by a constant, every component of a vector pixel alike.
 *
 * A zero constant is refused, and the constant then keeps its previous value.
 */
template<typename TInput, typename TConstant, typename TOutput>
class DivideByConstant
{
public:
  DivideByConstant()  = default;
  ~DivideByConstant() = default;

  bool
  operator!=(const DivideByConstant & other) const
  {
    return m_Constant != other.m_Constant;
  }

  bool
  operator==(const DivideByConstant & other) const
  {
    return !(*this != other);
  }

  inline TOutput
  operator()(const TInput & A) const
  {
    return static_cast<TOutput>(A / m_Constant);
  }

  void
  SetConstant(TConstant ct)
  {
    if (ct == NumericTraits<TConstant>::ZeroValue())
    {
      itkGenericExceptionMacro(<< "The constant value used as denominator should not be set to zero");
    }
    m_Constant = ct;
  }

  const TConstant &
  GetConstant() const
  {
    return m_Constant;
  }

private:
  TConstant m_Constant{ NumericTraits<TConstant>::OneValue() };
};
} // namespace Functor

/** \class DivideByConstantImageFilter
 * \brief Divides every pixel of an image by a constant.
 *
 * Vector pixels are divided component by component. The constant starts at 1; setting it
 * to zero throws and leaves the filter unchanged. Runs in place only when asked to.
 *
 * \sa MultiplyByConstantImageFilter
 */
template<typename TInputImage, typename TConstant, typename TOutputImage>
class ITK_TEMPLATE_EXPORT DivideByConstantImageFilter
  : public UnaryFunctorImageFilter<
      TInputImage,
      TOutputImage,
      Functor::DivideByConstant<typename TInputImage::PixelType, TConstant, typename TOutputImage::PixelType>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DivideByConstantImageFilter);

  using Self       = DivideByConstantImageFilter;
  using Superclass = UnaryFunctorImageFilter<
    TInputImage,
    TOutputImage,
    Functor::DivideByConstant<typename TInputImage::PixelType, TConstant, typename TOutputImage::PixelType>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(DivideByConstantImageFilter, UnaryFunctorImageFilter);

  using InputImageType  = TInputImage;
  using OutputImageType = TOutputImage;
  using ConstantType    = TConstant;

  /** Throws on a zero constant, before anything changes. */
  void
  SetConstant(ConstantType ct);

  const ConstantType &
  GetConstant() const
  {
    return this->GetFunctor().GetConstant();
  }

protected:
  DivideByConstantImageFilter()           = default;
  ~DivideByConstantImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::DivideByConstantImageFilter<VectorField, double, VectorField>;
extern template class itk::DivideByConstantImageFilter<FloatVectorField, float, FloatVectorField>;

#endif
