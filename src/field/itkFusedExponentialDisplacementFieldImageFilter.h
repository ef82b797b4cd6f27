#ifndef itkFusedExponentialDisplacementFieldImageFilter_h
#define itkFusedExponentialDisplacementFieldImageFilter_h

#include "field/itkVelocityFieldExponential.h"

namespace itk
{
/** \class FusedExponentialDisplacementFieldImageFilter
 * \brief The exponential of the log-domain engine: the library's scaling-and-squaring
 * exponential (its number of squarings, at most MaximumNumberOfIterations, 20) in one
 * fused pass per squaring. The computation is VelocityFieldExponential's.
 *
 * \sa VelocityFieldExponential ExponentialDisplacementFieldImageFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT FusedExponentialDisplacementFieldImageFilter
  : public VelocityFieldExponential<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FusedExponentialDisplacementFieldImageFilter);

  using Self         = FusedExponentialDisplacementFieldImageFilter;
  using Superclass   = VelocityFieldExponential<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(FusedExponentialDisplacementFieldImageFilter, VelocityFieldExponential);

protected:
  FusedExponentialDisplacementFieldImageFilter() { this->SetSquaringCountRule(SquaringCountRule::ImageLibrary); }
  ~FusedExponentialDisplacementFieldImageFilter() override = default;
};
} // namespace itk

extern template class itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;

#endif
