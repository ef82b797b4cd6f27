#ifndef itkExponentialDeformationFieldImageFilter_h
#define itkExponentialDeformationFieldImageFilter_h

#include "itkImageToImageFilter.h"
#include "field/itkDivideByConstantImageFilter.h"
#include "field/itkMultiplyByConstantImageFilter.h"
#include "field/itkOppositeImageFilter.h"
#include "itkCastImageFilter.h"
#include "itkWarpVectorImageFilter.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"
#include "itkAddImageFilter.h"
#include "field/itkDisplacementFieldSquaring.h"

namespace itk
{
/** \class ExponentialDeformationFieldImageFilter
 * \brief Displacement field of the exponential of a (scaled) velocity field, by scaling and squaring.
 *
 * The input v is first multiplied by the multiplicative factor; f = factor * v is divided
 * by 2^n and the result u is squared n times, u <- u + u o (Id + u), with linear
 * interpolation inside the field and nearest-neighbour values outside. With the inverse
 * flag on, the output is exp(-f) instead. The automatic number of squarings is the
 * smallest n for which max |f| / 2^n stays below a quarter of the smallest spacing (world
 * units), capped at the maximum number of iterations; without it, n is that maximum.
 * The internal filters are created once and write into this filter's output buffer; when
 * the whole requested region is buffered, fused passes give the same values instead.
 *
 * \sa DivideByConstantImageFilter MultiplyByConstantImageFilter OppositeImageFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT ExponentialDeformationFieldImageFilter : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ExponentialDeformationFieldImageFilter);

  using Self         = ExponentialDeformationFieldImageFilter;
  using Superclass   = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(ExponentialDeformationFieldImageFilter, ImageToImageFilter);

  using InputImageType         = TInputImage;
  using InputImagePointer      = typename InputImageType::Pointer;
  using InputImageConstPointer = typename InputImageType::ConstPointer;
  using InputPixelType         = typename InputImageType::PixelType;
  using OutputImageType        = TOutputImage;
  using OutputImagePointer     = typename OutputImageType::Pointer;
  using OutputPixelType        = typename OutputImageType::PixelType;
  using RegionType             = typename OutputImageType::RegionType;

  static constexpr unsigned int ImageDimension = TInputImage::ImageDimension;

  itkSetMacro(MaximumNumberOfIterations, unsigned int);
  itkGetConstMacro(MaximumNumberOfIterations, unsigned int);

  /** On: the fewest squarings that keep the first step below a quarter of the smallest
   * spacing, at most MaximumNumberOfIterations. Off: exactly MaximumNumberOfIterations. */
  itkSetMacro(AutomaticNumberOfIterations, bool);
  itkGetConstMacro(AutomaticNumberOfIterations, bool);
  itkBooleanMacro(AutomaticNumberOfIterations);

  /** On: the output is exp(-factor * v), the inverse of the transformation given when off. */
  itkSetMacro(ComputeInverse, bool);
  itkGetConstMacro(ComputeInverse, bool);
  itkBooleanMacro(ComputeInverse);

  /** The velocity field is multiplied by this factor before the exponential. */
  itkSetMacro(MultiplicativeFactor, double);
  itkGetConstMacro(MultiplicativeFactor, double);

  /** Scratch field of the squarings, kept from one update to the next (created on first
   * use when none is given). Filters that never run at the same time may share one. */
  itkSetObjectMacro(ScratchField, OutputImageType);
  itkGetModifiableObjectMacro(ScratchField, OutputImageType);

  /** The largest norm of the fused path is taken four voxels at a time with AVX2 where the
   * processor has it (the default), else one at a time; both find the same value. */
  itkSetMacro(UseAVX2, bool);
  itkGetConstMacro(UseAVX2, bool);

protected:
  ExponentialDeformationFieldImageFilter();
  ~ExponentialDeformationFieldImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

  using MultiplierType        = MultiplyByConstantImageFilter<InputImageType, double, OutputImageType>;
  using DividerType           = DivideByConstantImageFilter<OutputImageType, double, OutputImageType>;
  using CasterType            = CastImageFilter<OutputImageType, OutputImageType>;
  using NegaterType           = OppositeImageFilter<OutputImageType, OutputImageType>;
  using WarperType            = WarpVectorImageFilter<OutputImageType, OutputImageType, OutputImageType>;
  using FieldInterpolatorType = VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<OutputImageType, double>;
  using AdderType             = AddImageFilter<OutputImageType, OutputImageType, OutputImageType>;

  /** Number of squarings for the scaled field f, from its largest norm over its requested region. */
  unsigned int
  ComputeNumberOfSquarings(const OutputImageType * f);

  /** Number of squarings for a largest squared norm of the scaled field. */
  unsigned int
  NumberOfSquaringsFor(double maxNorm2, double minSpacing) const;

  /** The exponential through the internal filters, one whole-image pass each. */
  void
  GenerateDataWithFilters();

  /** The same values in fewer passes: the scaled field's norm, the first step, then one
   * pass per squaring that warps and adds at once, between the output and a scratch
   * field kept from one update to the next. Needs the requested region in the input's
   * buffer and equal to the output's. */
  void
  GenerateDataFused();

  /** One squaring, u read from the input (scaled) for the first, from the previous
   * squaring for the others. */
  using FirstSquaring = DisplacementFieldSquaring<InputImageType, OutputImageType>;
  using Squaring      = DisplacementFieldSquaring<OutputImageType, OutputImageType>;

private:
  bool         m_AutomaticNumberOfIterations{ true };
  unsigned int m_MaximumNumberOfIterations{ 20 };
  double       m_MultiplicativeFactor{ 1.0 };
  bool         m_ComputeInverse{ false };
  bool         m_UseAVX2{ true };

  typename DividerType::Pointer    m_Divider;
  typename MultiplierType::Pointer m_Multiplier;
  typename CasterType::Pointer     m_Caster;
  typename NegaterType::Pointer    m_Negater;
  typename WarperType::Pointer     m_Warper;
  typename AdderType::Pointer      m_Adder;
  OutputImagePointer               m_ScratchField;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;

#endif
