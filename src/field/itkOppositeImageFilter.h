#ifndef itkOppositeImageFilter_h
#define itkOppositeImageFilter_h

#include "itkUnaryFunctorImageFilter.h"

namespace itk
{
namespace Functor
{
/** \class Opposite
 * \brief Negates a pixel, every component of a vector pixel alike.
 */
template<typename TInput, typename TOutput>
class Opposite
{
public:
  Opposite()  = default;
  ~Opposite() = default;

  bool
  operator!=(const Opposite &) const
  {
    return false;
  }

  bool
  operator==(const Opposite & other) const
  {
    return !(*this != other);
  }

  inline TOutput
  operator()(const TInput & A) const
  {
    return static_cast<TOutput>(-A);
  }
};
} // namespace Functor

/** \class OppositeImageFilter
 * \brief Negates every pixel of an image: for a displacement or velocity field, -u.
 *
 * Runs in place only when asked to.
 *
 * \sa MultiplyByConstantImageFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT OppositeImageFilter
  : public UnaryFunctorImageFilter<TInputImage,
                                   TOutputImage,
                                   Functor::Opposite<typename TInputImage::PixelType, typename TOutputImage::PixelType>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(OppositeImageFilter);

  using Self = OppositeImageFilter;
  using Superclass =
    UnaryFunctorImageFilter<TInputImage,
                            TOutputImage,
                            Functor::Opposite<typename TInputImage::PixelType, typename TOutputImage::PixelType>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(OppositeImageFilter, UnaryFunctorImageFilter);

  using InputImageType  = TInputImage;
  using OutputImageType = TOutputImage;

protected:
  OppositeImageFilter()           = default;
  ~OppositeImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::OppositeImageFilter<VectorField, VectorField>;

#endif
