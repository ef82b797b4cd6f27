#ifndef itkVelocityFieldLieBracketFilter_h
#define itkVelocityFieldLieBracketFilter_h

#include "itkImageToImageFilter.h"
#include "itkCentralDifferenceImageFunction.h"
#include "itkMatrix.h"

namespace itk
{
/** \class VelocityFieldLieBracketFilter
 * \brief Lie bracket [a, b] = Da b - Db a of two velocity fields (input 0 is a, input 1 is b).
 *
 * Da and Db are the Jacobian matrices of the fields in world units (row i, column j: the
 * derivative of component i along world axis j), from central differences at the voxels;
 * along the border of the buffered region the difference across the border is zero. Each
 * input is requested one voxel wider than the output, within its largest region. Both
 * fields must lie on the same grid.
 *
 * \sa VelocityFieldBCHCompositionFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT VelocityFieldLieBracketFilter : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(VelocityFieldLieBracketFilter);

  using Self         = VelocityFieldLieBracketFilter;
  using Superclass   = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(VelocityFieldLieBracketFilter, ImageToImageFilter);

  using InputFieldType         = TInputImage;
  using OutputFieldType        = TOutputImage;
  using InputFieldConstPointer = typename InputFieldType::ConstPointer;
  using InputFieldPointer      = typename InputFieldType::Pointer;
  using InputPixelType         = typename InputFieldType::PixelType;
  using OutputPixelType        = typename OutputFieldType::PixelType;
  using OutputFieldRegionType  = typename OutputFieldType::RegionType;

  static constexpr unsigned int ImageDimension = TInputImage::ImageDimension;
  static constexpr unsigned int PixelDimension = InputPixelType::Dimension;

  using GradientType                        = Matrix<double, PixelDimension, ImageDimension>;
  using InputFieldGradientCalculatorType    = CentralDifferenceImageFunction<InputFieldType, float, GradientType>;
  using InputFieldGradientCalculatorPointer = typename InputFieldGradientCalculatorType::Pointer;

  /** Gives the Jacobian of b (input 1). */
  itkSetObjectMacro(RightGradientCalculator, InputFieldGradientCalculatorType);
  /** Gives the Jacobian of a (input 0). */
  itkSetObjectMacro(LeftGradientCalculator, InputFieldGradientCalculatorType);
  itkGetModifiableObjectMacro(RightGradientCalculator, InputFieldGradientCalculatorType);
  itkGetModifiableObjectMacro(LeftGradientCalculator, InputFieldGradientCalculatorType);

protected:
  VelocityFieldLieBracketFilter();
  ~VelocityFieldLieBracketFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Each input is read one voxel beyond the output region, for the central differences. */
  void
  GenerateInputRequestedRegion() override;

  void
  DynamicThreadedGenerateData(const OutputFieldRegionType & outputRegionForThread) override;

  void
  BeforeThreadedGenerateData() override;

private:
  InputFieldGradientCalculatorPointer m_RightGradientCalculator;
  InputFieldGradientCalculatorPointer m_LeftGradientCalculator;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::VelocityFieldLieBracketFilter<VectorField, VectorField>;

#endif
