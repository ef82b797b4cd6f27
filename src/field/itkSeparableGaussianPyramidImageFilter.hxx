/*
 * Smooths the input once per pyramid level and shrinks the result onto that level's output grid.
 * GenerateData turns the level's shrink factors into variances, Smooth builds one kernel per axis,
 * and ConvolveAxis runs each kernel over the whole buffer on several threads. Two scratch images
 * are shared by all the levels and take turns as source and destination, so a level must be shrunk
 * into its output before the next one is smoothed. Inputs that are empty or only partly buffered
 * go to the superclass.
 */
#ifndef itkSeparableGaussianPyramidImageFilter_hxx
#define itkSeparableGaussianPyramidImageFilter_hxx

#include "field/itkSeparableGaussianPyramidImageFilter.h"

#include "itkGaussianOperator.h"
#include "itkIdentityTransform.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMath.h"
#include "itkResampleImageFilter.h"
#include "itkShrinkImageFilter.h"

#include <algorithm>
#include <type_traits>

namespace itk
{
// Source and destination must be different buffers: a voxel's sum reads neighbours that would
// already be overwritten in place. Each work item writes one line of its own, so the threads need
// no locking.
template<typename TInputImage, typename TOutputImage>
void
SeparableGaussianPyramidImageFilter<TInputImage, TOutputImage>::ConvolveAxis(const OutputPixelType *     source,
                                                                             OutputPixelType *           destination,
                                                                             unsigned int                axis,
                                                                             const std::vector<double> & kernel) const
{
  const auto & size = this->GetInput()->GetLargestPossibleRegion().GetSize();
  // The image as [outer][length][inner], the axis being the middle one.
  SizeValueType inner = 1;
  SizeValueType outer = 1;
  // For a 4 x 5 x 6 image and axis 1, inner is 4, outer is 6 and length is 5. Axis 0 gives inner
  // 1, and the last axis gives outer 1.
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    if (d < axis)
    {
      inner *= size[d];
    }
    else if (d > axis)
    {
      outer *= size[d];
    }
  }
  // Length and radius are signed because a voxel's index plus a tap's offset can fall below zero.
  // Five taps give radius 2, hence offsets -2 to 2.
  const auto          length = static_cast<IndexValueType>(size[axis]);
  const auto          radius = static_cast<IndexValueType>(kernel.size() / 2);
  const std::size_t   taps   = kernel.size();
  const double *      c      = kernel.data();

  // Each voxel's sum starts at zero and takes the taps from the lowest offset up, with
  // the index held at the border beyond the image, as the library's inner product does.
  // A tap is added to a whole line of sums at once.
  auto addTap = [](OutputPixelType * out, const OutputPixelType * in, double weight, SizeValueType count)
  {
    for (SizeValueType i = 0; i < count; ++i)
    {
      out[i] += weight * in[i];
    }
  };
  // With length 5, index -2 becomes 0 and index 6 becomes 4. This needs a length of at least 1,
  // which GenerateData ensures by sending empty images elsewhere.
  auto clamped = [length](IndexValueType at) { return std::min(std::max(at, IndexValueType{ 0 }), length - 1); };

  auto acrossLines = [&](SizeValueType number)
  {
    // Line j of the axis: sums over lines of inner voxels.
    const IndexValueType    j    = static_cast<IndexValueType>(number % static_cast<SizeValueType>(length));
    // Base is the start of the outer block that holds the line. With inner 4 and length 5, number
    // 7 gives j = 2 and base = 20, so the output line starts at 28.
    const SizeValueType     base = (number - static_cast<SizeValueType>(j)) * inner;
    OutputPixelType * const out  = destination + base + static_cast<SizeValueType>(j) * inner;
    std::fill_n(out, inner, 0.0);
    for (std::size_t k = 0; k < taps; ++k)
    {
      const IndexValueType at = clamped(j + static_cast<IndexValueType>(k) - radius);
      addTap(out, source + base + static_cast<SizeValueType>(at) * inner, c[k], inner);
    }
  };

  auto alongLine = [&](SizeValueType number)
  {
    // The axis is the buffer's: voxels [low, high) have all their taps inside.
    const OutputPixelType * in   = source + number * static_cast<SizeValueType>(length);
    OutputPixelType * const out  = destination + number * static_cast<SizeValueType>(length);
    // Length 10 and radius 2 give low 2 and high 8: voxels 2 to 7 need no clamping. When the
    // kernel is wider than the line, as with length 3 and radius 2, low and high are both 2, the
    // middle run is empty and the two clamped loops still cover each voxel once.
    const IndexValueType    low  = std::min(radius, length);
    const IndexValueType    high = std::max(low, length - radius);
    std::fill_n(out, length, 0.0);
    for (std::size_t k = 0; k < taps; ++k)
    {
      const IndexValueType shift = static_cast<IndexValueType>(k) - radius;
      for (IndexValueType x = 0; x < low; ++x)
      {
        out[x] += c[k] * in[clamped(x + shift)];
      }
      addTap(out + low, in + low + shift, c[k], static_cast<SizeValueType>(high - low));
      for (IndexValueType x = high; x < length; ++x)
      {
        out[x] += c[k] * in[clamped(x + shift)];
      }
    }
  };

  // Inner is 1 for axis 0, and also for a higher axis when the axes below it hold one voxel each.
  // In both cases the lines are contiguous in the buffer, which alongLine relies on.
  if (inner == 1)
  {
    this->GetMultiThreader()->ParallelizeArray(0, outer, alongLine, nullptr);
  }
  else
  {
    this->GetMultiThreader()->ParallelizeArray(0, outer * static_cast<SizeValueType>(length), acrossLines, nullptr);
  }
}

// The result lives in one of the two scratch images and lasts only until the next call overwrites
// it. The input buffer is only read.
template<typename TInputImage, typename TOutputImage>
auto
SeparableGaussianPyramidImageFilter<TInputImage, TOutputImage>::Smooth(const double *    variance,
                                                                       OutputImageType * first,
                                                                       OutputImageType * second) const
  -> OutputImageType *
{
  const InputImageType * input = this->GetInput();

  // The library's kernels, built as its discrete Gaussian builds them, run on the last
  // axis first.
  const OutputPixelType * source         = input->GetBufferPointer();
  OutputPixelType *       destinations[] = { first->GetBufferPointer(), second->GetBufferPointer() };
  unsigned int            pass           = 0;
  for (unsigned int axis = ImageDimension; axis-- > 0; ++pass)
  {
    GaussianOperator<double, ImageDimension> op;
    op.SetDirection(axis);
    op.SetVariance(variance[axis]);
    op.SetMaximumKernelWidth(32);
    op.SetMaximumError(this->m_MaximumError);
    // The kernel is built from the settings above, so they must come first. It extends along its
    // own axis only, so the operator's elements are the plain list of taps.
    op.CreateDirectional();
    const std::vector<double> kernel(op.Begin(), op.End());

    // The first pass reads the input and writes first, the next reads first and writes second, and
    // so on, so no pass reads the buffer it writes.
    OutputPixelType * destination = destinations[pass % 2];
    this->ConvolveAxis(source, destination, axis, kernel);
    source = destination;
  }
  // Pass now equals the number of axes: after three passes the last one wrote first, after two it
  // wrote second.
  return (pass % 2 == 1) ? first : second;
}

template<typename TInputImage, typename TOutputImage>
void
SeparableGaussianPyramidImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  // Smooth uses the input's buffer directly as the source of the first pass, so both pixel types
  // must be the same.
  static_assert(std::is_same<typename InputImageType::PixelType, double>::value &&
                  std::is_same<OutputPixelType, double>::value,
                "images of doubles");
  const InputImageType * input = this->GetInput();
  // ConvolveAxis computes its strides from the largest possible region, which match the buffer
  // only when all of it is buffered.
  if (input->GetBufferedRegion() != input->GetLargestPossibleRegion() ||
      input->GetLargestPossibleRegion().GetNumberOfPixels() == 0)
  {
    // The borders of the library's smoothing are those of the buffer.
    Superclass::GenerateData();
    return;
  }

  // The shrinking as the library's pyramid does it.
  using ImageToImageType     = ImageToImageFilter<OutputImageType, OutputImageType>;
  using ResampleShrinkerType = ResampleImageFilter<OutputImageType, OutputImageType>;
  using ShrinkerType         = ShrinkImageFilter<OutputImageType, OutputImageType>;

  // The chosen filter is held twice: by its own type for the settings particular to it, and by the
  // base type for the steps common to both.
  typename ImageToImageType::Pointer     shrinkerFilter;
  typename ResampleShrinkerType::Pointer resampleShrinker;
  typename ShrinkerType::Pointer         shrinker;
  if (this->GetUseShrinkImageFilter())
  {
    shrinker       = ShrinkerType::New();
    shrinkerFilter = shrinker.GetPointer();
  }
  else
  {
    resampleShrinker = ResampleShrinkerType::New();
    resampleShrinker->SetInterpolator(LinearInterpolateImageFunction<OutputImageType, double>::New());
    resampleShrinker->SetDefaultPixelValue(0);
    shrinkerFilter = resampleShrinker.GetPointer();
  }

  // Two scratch images on the input's grid serve every level's passes.
  OutputImagePointer scratch[2];
  // The copied origin, spacing and direction let the shrinking filter place the smoothed voxels in
  // space. The buffers need no initial values, as each pass zeroes a line before summing into it.
  for (OutputImagePointer & image : scratch)
  {
    image = OutputImageType::New();
    image->CopyInformation(input);
    image->SetRegions(input->GetLargestPossibleRegion());
    image->Allocate();
  }

  unsigned int factors[ImageDimension];
  double       variance[ImageDimension];
  for (unsigned int level = 0; level < this->m_NumberOfLevels; ++level)
  {
    this->UpdateProgress(static_cast<float>(level) / static_cast<float>(this->m_NumberOfLevels));

    OutputImagePointer outputPtr = this->GetOutput(level);
    outputPtr->SetBufferedRegion(outputPtr->GetRequestedRegion());
    outputPtr->Allocate();

    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      factors[d]  = this->m_Schedule[level][d];
      // Factor 4 gives variance 4, and factor 1 gives 0.25, so a level at full resolution is
      // smoothed too.
      variance[d] = Math::sqr(0.5 * static_cast<float>(factors[d]));
    }

    if (!this->GetUseShrinkImageFilter())
    {
      resampleShrinker->SetOutputParametersFromImage(outputPtr);
      resampleShrinker->SetTransform(IdentityTransform<double, ImageDimension>::New());
    }
    else
    {
      shrinker->SetShrinkFactors(factors);
    }

    shrinkerFilter->SetInput(this->Smooth(variance, scratch[0], scratch[1]));
    // Grafting makes the shrinking filter write into the buffer allocated for this level.
    shrinkerFilter->GraftOutput(outputPtr);
    // Smooth returns the same image at each level and writes it through raw pointers, which the
    // pipeline does not notice. Without this call the filter could take its previous result as up
    // to date.
    shrinkerFilter->Modified();
    shrinkerFilter->UpdateLargestPossibleRegion();
    this->GraftNthOutput(level, shrinkerFilter->GetOutput());
  }
}
} // namespace itk

#endif
