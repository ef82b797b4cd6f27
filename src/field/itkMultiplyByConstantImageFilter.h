#ifndef itkMultiplyByConstantImageFilter_h
#define itkMultiplyByConstantImageFilter_h

#include "itkUnaryFunctorImageFilter.h"
#include "itkNumericTraits.h"

namespace itk
{
namespace Functor
{
/** \class MultiplyByConstant
 * \brief Multiplies a pixel by a constant, every component of a vector pixel alike.
 *
 * The constant is converted to the pixel's component type first, so a single-precision
 * constant applied to a double field is widened to double.
 */
template<typename TInput, typename TConstant, typename TOutput>
class MultiplyByConstant
{
public:
  MultiplyByConstant()  = default;
  ~MultiplyByConstant() = default;

  bool
  operator!=(const MultiplyByConstant & other) const
  {
    return m_Constant != other.m_Constant;
  }

  bool
  operator==(const MultiplyByConstant & other) const
  {
    return !(*this != other);
  }

  inline TOutput
  operator()(const TInput & A) const
  {
    return static_cast<TOutput>(A * m_Constant);
  }

  void
  SetConstant(TConstant ct)
  {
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

/** \class MultiplyByConstantImageFilter
 * \brief Multiplies every pixel of an image by a constant.
 *
 * Vector pixels are scaled component by component. The constant starts at 1 and any value
 * is accepted. Runs in place only when asked to.
 *
 * \sa DivideByConstantImageFilter
 */
template<typename TInputImage, typename TConstant, typename TOutputImage>
class ITK_TEMPLATE_EXPORT MultiplyByConstantImageFilter
  : public UnaryFunctorImageFilter<
      TInputImage,
      TOutputImage,
      Functor::MultiplyByConstant<typename TInputImage::PixelType, TConstant, typename TOutputImage::PixelType>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiplyByConstantImageFilter);

  using Self       = MultiplyByConstantImageFilter;
  using Superclass = UnaryFunctorImageFilter<
    TInputImage,
    TOutputImage,
    Functor::MultiplyByConstant<typename TInputImage::PixelType, TConstant, typename TOutputImage::PixelType>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(MultiplyByConstantImageFilter, UnaryFunctorImageFilter);

  using InputImageType  = TInputImage;
  using OutputImageType = TOutputImage;
  using ConstantType    = TConstant;

  void
  SetConstant(ConstantType ct);

  const ConstantType &
  GetConstant() const
  {
    return this->GetFunctor().GetConstant();
  }

protected:
  MultiplyByConstantImageFilter()           = default;
  ~MultiplyByConstantImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>;
extern template class itk::MultiplyByConstantImageFilter<VectorField, float, VectorField>;

#endif
