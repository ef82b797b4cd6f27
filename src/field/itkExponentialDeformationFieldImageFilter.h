#ifndef itkExponentialDeformationFieldImageFilter_h
#define itkExponentialDeformationFieldImageFilter_h

#include "field/itkVelocityFieldExponential.h"

namespace itk
{
/** \class ExponentialDeformationFieldImageFilter
 * \brief The exponential of the LCC engine: displacement field of exp(factor * v), or of
 * exp(-factor * v) with ComputeInverse on, by scaling and squaring.
 *
 * The automatic number of squarings is the smallest n for which max |f| / 2^n stays below a
 * quarter of the smallest spacing (world units), capped at the maximum number of iterations
 * (20); without it, n is that maximum. The computation is VelocityFieldExponential's.
 *
 * \sa VelocityFieldExponential
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT ExponentialDeformationFieldImageFilter
  : public VelocityFieldExponential<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ExponentialDeformationFieldImageFilter);

  using Self         = ExponentialDeformationFieldImageFilter;
  using Superclass   = VelocityFieldExponential<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(ExponentialDeformationFieldImageFilter, VelocityFieldExponential);

protected:
  ExponentialDeformationFieldImageFilter()           = default;
  ~ExponentialDeformationFieldImageFilter() override = default;
};
} // namespace itk

extern template class itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;

#endif
