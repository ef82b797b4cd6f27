#ifndef itkFusedExponentialDisplacementFieldImageFilter_h
#define itkFusedExponentialDisplacementFieldImageFilter_h

#include "itkExponentialDisplacementFieldImageFilter.h"
#include "field/itkDisplacementFieldSquaring.h"

namespace itk
{
/** \class FusedExponentialDisplacementFieldImageFilter
 * \brief The image library's scaling-and-squaring exponential of a velocity field, with
 * the same results in fewer passes.
 *
 * Chooses the number of squarings and forms every value with the same arithmetic, in the
 * same order, as ExponentialDisplacementFieldImageFilter, so that both give the same
 * bits. Each squaring u <- u + u o (Id + u) is one threaded pass (warp and sum fused)
 * between the output and a scratch field kept from one update to the next; the first
 * squaring reads the velocity field and scales it on the fly. Fields in world units.
 * Falls back to the library's pipeline when the output's requested region is not
 * buffered by the input.
 *
 * \sa ExponentialDisplacementFieldImageFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT FusedExponentialDisplacementFieldImageFilter
  : public ExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FusedExponentialDisplacementFieldImageFilter);

  using Self         = FusedExponentialDisplacementFieldImageFilter;
  using Superclass   = ExponentialDisplacementFieldImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(FusedExponentialDisplacementFieldImageFilter, ExponentialDisplacementFieldImageFilter);

  using InputImageType          = typename Superclass::InputImageType;
  using InputPixelType          = typename Superclass::InputPixelType;
  using InputPixelRealValueType = typename Superclass::InputPixelRealValueType;
  using OutputImageType         = typename Superclass::OutputImageType;
  using OutputImagePointer      = typename Superclass::OutputImagePointer;
  using OutputPixelType         = typename Superclass::OutputPixelType;
  using RegionType              = typename OutputImageType::RegionType;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Number of squarings the library's rule gives for this input. */
  unsigned int
  ComputeNumberOfSquarings(const InputImageType * input) const;

  /** Frees the scratch field; the next update allocates it again. */
  void
  ReleaseScratchField();

protected:
  FusedExponentialDisplacementFieldImageFilter()           = default;
  ~FusedExponentialDisplacementFieldImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

private:
  /** One squaring, u read from the input (scaled) for the first, from the previous
   * squaring for the others. */
  using FirstSquaring = DisplacementFieldSquaring<InputImageType, OutputImageType>;
  using Squaring      = DisplacementFieldSquaring<OutputImageType, OutputImageType>;

  /** destination = source / divisor over the output's requested region (n = 0). */
  void
  Divide(const InputImageType * source, InputPixelRealValueType divisor, OutputImageType * destination);

  OutputImagePointer m_ScratchField;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::FusedExponentialDisplacementFieldImageFilter<VectorField, VectorField>;

#endif
