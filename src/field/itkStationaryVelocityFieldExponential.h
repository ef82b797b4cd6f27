#ifndef itkStationaryVelocityFieldExponential_h
#define itkStationaryVelocityFieldExponential_h

#include "field/itkVelocityFieldExponential.h"

namespace itk
{
/** \class StationaryVelocityFieldExponential
 * \brief The exponential of the stationary velocity field transform and of the log-Jacobian
 * program: scaling and squaring or forward Euler, with the log-Jacobian map on request.
 *
 * N = floor(log2(m / h) + 3), at most MaximumNumberOfHalvings; N squarings, or 2^N - 1
 * forward steps. The computation is VelocityFieldExponential's.
 *
 * \sa StationaryVelocityFieldTransform VelocityFieldExponential
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT StationaryVelocityFieldExponential
  : public VelocityFieldExponential<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(StationaryVelocityFieldExponential);

  using Self         = StationaryVelocityFieldExponential;
  using Superclass   = VelocityFieldExponential<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(StationaryVelocityFieldExponential, VelocityFieldExponential);

  /** Largest number of halvings: keeps 2^N within a 32-bit integer. */
  static constexpr unsigned int MaximumNumberOfHalvings = 30;

protected:
  StationaryVelocityFieldExponential() { this->SetMaximumNumberOfIterations(MaximumNumberOfHalvings); }
  ~StationaryVelocityFieldExponential() override = default;
};
} // namespace itk

extern template class itk::StationaryVelocityFieldExponential<VectorField, VectorField>;

#endif
