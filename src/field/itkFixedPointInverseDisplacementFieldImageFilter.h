#ifndef itkFixedPointInverseDisplacementFieldImageFilter_h
#define itkFixedPointInverseDisplacementFieldImageFilter_h

#include "itkImageToImageFilter.h"

namespace itk
{
/** \class FixedPointInverseDisplacementFieldImageFilter
 * \brief Inverts a displacement field by the fixed-point iteration v(y) <- -u(y + v(y)).
 *
 * The input u and the output v are displacement fields in world units. The output grid is
 * chosen by the caller (origin, size, spacing; the direction is the input's). Starting from
 * v = 0, each of the NumberOfIterations + 1 passes replaces v(y) by -u(y + v(y)), linearly
 * interpolated; where y + v(y) falls outside the input, v(y) keeps its value. Every voxel
 * iterates on its own value only, so the work splits over threads without changing the result.
 *
 * \sa DisplacementFieldTransform
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT FixedPointInverseDisplacementFieldImageFilter
  : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FixedPointInverseDisplacementFieldImageFilter);

  using Self         = FixedPointInverseDisplacementFieldImageFilter;
  using Superclass   = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(FixedPointInverseDisplacementFieldImageFilter, ImageToImageFilter);

  using InputImageType        = TInputImage;
  using OutputImageType       = TOutputImage;
  using OutputImageRegionType = typename OutputImageType::RegionType;
  using SizeType              = typename OutputImageType::SizeType;
  using SpacingType           = typename OutputImageType::SpacingType;
  using OriginPointType       = typename OutputImageType::PointType;

  static constexpr unsigned int ImageDimension = TOutputImage::ImageDimension;

  /** Number of iterations after the first pass. */
  itkSetMacro(NumberOfIterations, unsigned int);
  itkGetConstMacro(NumberOfIterations, unsigned int);

  /** Size of the output grid, which starts at index 0. */
  itkSetMacro(Size, SizeType);
  itkGetConstReferenceMacro(Size, SizeType);

  itkSetMacro(OutputSpacing, SpacingType);
  virtual void
  SetOutputSpacing(const double * spacing);
  itkGetConstReferenceMacro(OutputSpacing, SpacingType);

  itkSetMacro(OutputOrigin, OriginPointType);
  virtual void
  SetOutputOrigin(const double * origin);

protected:
  FixedPointInverseDisplacementFieldImageFilter();
  ~FixedPointInverseDisplacementFieldImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Refuses a missing input with this filter's own message. */
  void
  VerifyPreconditions() ITKv5_CONST override;

  void
  GenerateOutputInformation() override;

  /** The whole input is read: the iteration interpolates it anywhere. */
  void
  GenerateInputRequestedRegion() override;

  void
  GenerateData() override;

private:
  unsigned int    m_NumberOfIterations{ 5 };
  SizeType        m_Size;
  SpacingType     m_OutputSpacing;
  OriginPointType m_OutputOrigin;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::FixedPointInverseDisplacementFieldImageFilter<VectorField, VectorField>;

#endif
