#ifndef itkVelocityFieldExponential_h
#define itkVelocityFieldExponential_h

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "field/itkDisplacementFieldSquaring.h"
#include "itkProgressReporter.h"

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

/** How the automatic number of squarings is counted: from the largest norm, log2(m / h) + k
 * truncated (k the SquaringMargin, 3 by default), at least 0; or as the image library's
 * exponential counts it, the same but one squaring for a field whose largest norm is zero
 * (or NaN). */
enum class SquaringCountRule : int
{
  LargestNorm  = 0,
  ImageLibrary = 1
};

namespace itk
{
/** \class VelocityFieldExponential
 * \brief Displacement field u of exp(f) for f = factor * v a stationary velocity field (or of
 * exp(-f)), with its log-Jacobian map on request: the one exponential of the system.
 *
 * Fields in world units, on the input's requested region and grid. f is divided by 2^n and
 * then either squared n times, u <- u + u o (Id + u) (scaling and squaring), or composed
 * 2^n - 1 times with that small step w, u <- w + u o (Id + w) (forward Euler); linear
 * interpolation inside the field, the nearest voxel outside.
 *
 * The step count: with AutomaticNumberOfIterations on (the default) n is the truncation of
 * log2(m / h) + k for k the SquaringMargin (3 by default: the first step then stays below
 * h / 4) and m the largest norm of f over the input's requested region and h the
 * smallest spacing, at least 0 (or 1, by the SquaringCountRule) and at most
 * MaximumNumberOfIterations; off, n is MaximumNumberOfIterations. The field is exponentiated
 * over the input's buffered region. The log-Jacobian map
 * starts from the divergence of w and follows the chain rule of each step: L <- L o (Id +
 * u) + L when squaring, L <- L o (Id + w) + div(w) when appending w.
 *
 * Each squaring is one threaded pass that warps and adds at once, between the output and a
 * scratch field kept from one update to the next; the first reads v and scales it where it
 * reads it. The callers' names are thin subclasses that set the defaults they need:
 * ExponentialDeformationFieldImageFilter, FusedExponentialDisplacementFieldImageFilter and
 * StationaryVelocityFieldExponential. Derived from the library's exponential so that the
 * log-domain filters take it as their exponentiator.
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT VelocityFieldExponential
  : public ExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VelocityFieldExponential);

  using Self         = VelocityFieldExponential;
  using Superclass   = ExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(VelocityFieldExponential, ExponentialDisplacementFieldImageFilter);

  using InputImageType                         = TInputImage;
  using InputPixelType                         = typename InputImageType::PixelType;
  using OutputImageType                        = TOutputImage;
  using OutputImagePointer                     = typename OutputImageType::Pointer;
  using OutputPixelType                        = typename OutputImageType::PixelType;
  using RegionType                             = typename OutputImageType::RegionType;
  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;
  using LogJacobianImageType                   = Image<typename OutputPixelType::ValueType, ImageDimension>;
  using LogJacobianImagePointer                = typename LogJacobianImageType::Pointer;

  /** How the automatic number of squarings is counted. */
  itkSetMacro(SquaringCountRule, SquaringCountRule);
  itkGetConstMacro(SquaringCountRule, SquaringCountRule);

  /** The squarings beyond log2(m / h) of the automatic count: 3 by default, so that the
   * first step stays below a quarter of a voxel. Fewer are cheaper and coarser: the first
   * step stays below h * 2^(1 - k). */
  itkSetMacro(SquaringMargin, unsigned int);
  itkGetConstMacro(SquaringMargin, unsigned int);

  itkSetMacro(IterativeScheme, NumericalScheme);
  itkGetConstMacro(IterativeScheme, NumericalScheme);

  /** The velocity field is multiplied by this factor before the exponential. */
  itkSetMacro(MultiplicativeFactor, double);
  itkGetConstMacro(MultiplicativeFactor, double);

  itkSetMacro(LogJacobianDeterminantComputation, bool);
  itkGetConstMacro(LogJacobianDeterminantComputation, bool);
  itkBooleanMacro(LogJacobianDeterminantComputation);

  /** The log-Jacobian map of the last update, on the output's grid. Throws when its
   * computation is not enabled. */
  LogJacobianImagePointer
  GetLogJacobianDeterminant() const;

  /** Scratch field of the squarings, kept from one update to the next (created on first
   * use when none is given). Filters that never run at the same time may share one. */
  itkSetObjectMacro(ScratchField, OutputImageType);
  itkGetModifiableObjectMacro(ScratchField, OutputImageType);

  /** Frees the scratch field's buffer; the next update allocates it again. */
  void
  ReleaseScratchField();

  /** The number n of halvings (and of squarings) the step-count policy gives for this input. */
  unsigned int
  ComputeNumberOfSquarings(const InputImageType * input) const;

  /** n for a largest squared norm of f and a smallest spacing, with the automatic policy. */
  unsigned int
  NumberOfSquaringsFor(double maxNorm2, double minSpacing) const;

protected:
  VelocityFieldExponential()           = default;
  ~VelocityFieldExponential() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

private:
  using FirstSquaring = DisplacementFieldSquaring<InputImageType, OutputImageType>;
  using Squaring      = DisplacementFieldSquaring<OutputImageType, OutputImageType>;

  /** The largest squared norm of factor * v over the region. */
  double
  LargestSquaredNorm(const InputImageType * input, const RegionType & region) const;

  /** destination = (v * factor) * scale over the destination's buffered region. */
  void
  ScaleInto(const InputImageType * input, double scale, OutputImageType * destination);

  /** The n squarings; the first reads u0 = (v * factor) * scale from the input, or the
   * small step w when one is given. Ends in the output. */
  void
  Square(unsigned int n, double scale, const OutputImageType * w, ProgressReporter & progress);

  /** The 2^n - 1 compositions with the small step w; ends in the output. */
  void
  ForwardEuler(unsigned int n, OutputImageType * w);

  /** L <- L o (Id + step) + addend, through the library's warp and adder. */
  void
  AdvanceLogJacobian(const OutputImageType * step, const LogJacobianImageType * addend);

  SquaringCountRule       m_SquaringCountRule{ SquaringCountRule::LargestNorm };
  unsigned int            m_SquaringMargin{ 3 };
  NumericalScheme         m_IterativeScheme{ NumericalScheme::ScalingAndSquaring };
  double                  m_MultiplicativeFactor{ 1.0 };
  bool                    m_LogJacobianDeterminantComputation{ false };
  LogJacobianImagePointer m_LogJacobian;
  OutputImagePointer      m_ScratchField;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::VelocityFieldExponential<VectorField, VectorField>;

#endif
