#ifndef itkVelocityFieldBCHCompositionFilter_h
#define itkVelocityFieldBCHCompositionFilter_h

#include "itkInPlaceImageFilter.h"
#include "itkMultiplyImageFilter.h"
#include "itkNaryAddImageFilter.h"
#include "field/itkVelocityFieldLieBracketFilter.h"

namespace itk
{
/** \class VelocityFieldBCHCompositionFilter
 * \brief Velocity field Z(v, u) with exp(Z) close to exp(v) composed with exp(u), from the
 * Baker-Campbell-Hausdorff series.
 *
 * Input 0 is v, input 1 is u (world units). With 2 terms Z = v + u; with 3 terms
 * Z = v + u + [v, u] / 2; with 4 terms Z = v + u + [v, u] / 2 + [v, [v, u]] / 12, the
 * brackets being those of VelocityFieldLieBracketFilter. Other numbers of terms fail at
 * the update. The internal filters are kept from one update to the next and the final sum
 * is written into this filter's output (into v's buffer with 2 terms in place).
 *
 * \sa VelocityFieldLieBracketFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT VelocityFieldBCHCompositionFilter : public InPlaceImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VelocityFieldBCHCompositionFilter);

  using Self         = VelocityFieldBCHCompositionFilter;
  using Superclass   = InPlaceImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(VelocityFieldBCHCompositionFilter, InPlaceImageFilter);

  using InputFieldType         = TInputImage;
  using OutputFieldType        = TOutputImage;
  using InputFieldConstPointer = typename InputFieldType::ConstPointer;
  using OutputFieldPointer     = typename OutputFieldType::Pointer;
  using OutputPixelType        = typename OutputFieldType::PixelType;

  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;

  using AdderType               = NaryAddImageFilter<OutputFieldType, OutputFieldType>;
  using AdderPointer            = typename AdderType::Pointer;
  using LieBracketFilterType    = VelocityFieldLieBracketFilter<InputFieldType, OutputFieldType>;
  using LieBracketFilterPointer = typename LieBracketFilterType::Pointer;
  using ScalarImageType         = Image<typename OutputPixelType::ValueType, ImageDimension>;
  using MultiplierType          = MultiplyImageFilter<OutputFieldType, ScalarImageType, OutputFieldType>;
  using MultiplierPointer       = typename MultiplierType::Pointer;

  /** 2, 3 or 4; any value is stored, and an unsupported one fails at the update. */
  itkSetMacro(NumberOfApproximationTerms, unsigned int);
  itkGetConstMacro(NumberOfApproximationTerms, unsigned int);

  itkSetObjectMacro(Adder, AdderType);
  itkGetModifiableObjectMacro(Adder, AdderType);
  itkSetObjectMacro(MultiplierByHalf, MultiplierType);
  itkGetModifiableObjectMacro(MultiplierByHalf, MultiplierType);
  itkSetObjectMacro(MultiplierByTwelfth, MultiplierType);
  itkGetModifiableObjectMacro(MultiplierByTwelfth, MultiplierType);
  itkSetObjectMacro(LieBracketFilterFirstOrder, LieBracketFilterType);
  itkGetModifiableObjectMacro(LieBracketFilterFirstOrder, LieBracketFilterType);
  itkSetObjectMacro(LieBracketFilterSecondOrder, LieBracketFilterType);
  itkGetModifiableObjectMacro(LieBracketFilterSecondOrder, LieBracketFilterType);

protected:
  VelocityFieldBCHCompositionFilter();
  ~VelocityFieldBCHCompositionFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  GenerateData() override;

private:
  AdderPointer            m_Adder;
  LieBracketFilterPointer m_LieBracketFilterFirstOrder;
  LieBracketFilterPointer m_LieBracketFilterSecondOrder;
  MultiplierPointer       m_MultiplierByHalf;
  MultiplierPointer       m_MultiplierByTwelfth;
  unsigned int            m_NumberOfApproximationTerms{ 2 };
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::VelocityFieldBCHCompositionFilter<VectorField, VectorField>;

#endif
