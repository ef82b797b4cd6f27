#ifndef itkStationaryVelocityFieldExponential_h
#define itkStationaryVelocityFieldExponential_h

#include "itkImageToImageFilter.h"

#include <ostream>

/** Iterative schemes of the exponential of a stationary velocity field. */
enum class NumericalScheme : int
{
  ScalingAndSquaring = 0,
  ForwardEuler       = 1
};

/** Prints the scheme as its number. */
inline std::ostream &
operator<<(std::ostream & os, NumericalScheme scheme)
{
  return os << static_cast<int>(scheme);
}

namespace itk
{
/** \class StationaryVelocityFieldExponential
 * \brief Displacement field u of exp(v) for a stationary velocity field v, with its
 * log-Jacobian map on request.
 *
 * Both fields are in world units, on the input's grid. The field (times the multiplicative
 * factor) is divided by 2^N, N = floor(log2(m / h) + 3) for m its largest norm and h the
 * smallest spacing, then either squared N times (scaling and squaring) or composed 2^N - 1
 * times with that small step (forward Euler). The log-Jacobian map starts from the divergence
 * of the small step and follows the same chain rule: L <- L o (Id + phi) + L when squaring,
 * L <- L o (Id + w) + div(w) when appending the step w, so it is the log-Jacobian of the
 * exponential the scheme computes.
 *
 * \sa StationaryVelocityFieldTransform, ExponentialDeformationFieldImageFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT StationaryVelocityFieldExponential : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(StationaryVelocityFieldExponential);

  using Self         = StationaryVelocityFieldExponential;
  using Superclass   = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(StationaryVelocityFieldExponential, ImageToImageFilter);

  using InputImageType                         = TInputImage;
  using OutputImageType                        = TOutputImage;
  using InputPixelType                         = typename InputImageType::PixelType;
  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;
  using LogJacobianImageType                   = Image<typename TOutputImage::PixelType::ValueType, ImageDimension>;
  using LogJacobianImagePointer                = typename LogJacobianImageType::Pointer;

  /** Largest number of halvings: keeps 2^N within a 32-bit integer. */
  static constexpr unsigned int MaximumNumberOfHalvings = 30;

  itkSetMacro(IterativeScheme, NumericalScheme);
  itkGetConstMacro(IterativeScheme, NumericalScheme);

  itkSetMacro(LogJacobianDeterminantComputation, bool);
  itkGetConstMacro(LogJacobianDeterminantComputation, bool);
  itkBooleanMacro(LogJacobianDeterminantComputation);

  /** The velocity field is multiplied by this factor before exponentiation. */
  itkSetMacro(MultiplicativeFactor, double);
  itkGetConstMacro(MultiplicativeFactor, double);

  /** The log-Jacobian map of the last update, on the output's grid. Throws when its
   * computation is not enabled. */
  LogJacobianImagePointer
  GetLogJacobianDeterminant() const;

protected:
  StationaryVelocityFieldExponential()           = default;
  ~StationaryVelocityFieldExponential() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

private:
  /** Number of halvings N for a field of largest squared norm m2 on a grid of smallest
   * spacing h: the truncation of log2(m / h) + 3, at least 0 and at most
   * MaximumNumberOfHalvings. */
  static unsigned int
  ComputeNumberOfHalvings(double m2, double h);

  NumericalScheme         m_IterativeScheme{ NumericalScheme::ScalingAndSquaring };
  double                  m_MultiplicativeFactor{ 1.0 };
  bool                    m_LogJacobianDeterminantComputation{ false };
  LogJacobianImagePointer m_LogJacobian;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::StationaryVelocityFieldExponential<VectorField, VectorField>;

#endif
