#ifndef itkSeparableGaussianPyramidImageFilter_h
#define itkSeparableGaussianPyramidImageFilter_h

#include "itkMultiResolutionPyramidImageFilter.h"

#include <vector>

namespace itk
{
/** \class SeparableGaussianPyramidImageFilter
 * \brief The image library's multi-resolution pyramid, with the same results from a
 * faster smoothing.
 *
 * Each level is smoothed as MultiResolutionPyramidImageFilter smooths it (a discrete
 * Gaussian of variance (factor / 2)^2 in voxels along each axis, the library's kernels,
 * axes 2, 1 then 0, edge voxels repeated beyond the borders), each voxel's weighted sum
 * formed in the same order, so that both give the same bits; the sums run on buffer
 * lines, threaded over lines, instead of through neighbourhood iterators. The smoothed
 * image is then shrunk or resampled onto the level's grid by the library's filters, as
 * the library does. The input is read directly: no cast copy.
 *
 * \sa MultiResolutionPyramidImageFilter
 */
template<typename TInputImage, typename TOutputImage>
class ITK_TEMPLATE_EXPORT SeparableGaussianPyramidImageFilter
  : public MultiResolutionPyramidImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SeparableGaussianPyramidImageFilter);

  using Self         = SeparableGaussianPyramidImageFilter;
  using Superclass   = MultiResolutionPyramidImageFilter<TInputImage, TOutputImage>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(SeparableGaussianPyramidImageFilter, MultiResolutionPyramidImageFilter);

  using InputImageType     = typename Superclass::InputImageType;
  using OutputImageType    = typename Superclass::OutputImageType;
  using OutputImagePointer = typename Superclass::OutputImagePointer;
  using OutputPixelType    = typename OutputImageType::PixelType;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

protected:
  SeparableGaussianPyramidImageFilter()           = default;
  ~SeparableGaussianPyramidImageFilter() override = default;

  void
  GenerateData() override;

private:
  /** The library's discrete Gaussian of the input, variances in voxels, formed in two
   * images on the input's grid: returns the one that holds it. */
  OutputImageType *
  Smooth(const double * variance, OutputImageType * first, OutputImageType * second) const;

  /** destination = source convolved along axis with kernel, both buffers of the input's
   * largest possible region. */
  void
  ConvolveAxis(const OutputPixelType *     source,
               OutputPixelType *           destination,
               unsigned int                axis,
               const std::vector<double> & kernel) const;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::SeparableGaussianPyramidImageFilter<ScalarImage, ScalarImage>;

#endif
