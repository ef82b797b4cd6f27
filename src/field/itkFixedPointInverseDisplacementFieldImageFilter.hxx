/*
 * Approximates the inverse of a displacement field on an output grid of chosen size, spacing and
 * origin. For an output point y it repeats v = -u(y + v) from v = 0, where u is the input
 * interpolated linearly, so that y + v moves towards the point the input sends to y. The output
 * geometry is settled and the whole input requested before GenerateData works through the output
 * line by line, in parallel. No voxel uses another's result, so the split into work units does not
 * affect the values.
 */
#ifndef itkFixedPointInverseDisplacementFieldImageFilter_hxx
#define itkFixedPointInverseDisplacementFieldImageFilter_hxx

#include "field/itkFixedPointInverseDisplacementFieldImageFilter.h"

#include "itkImageScanlineIterator.h"
#include "itkVectorLinearInterpolateImageFunction.h"

namespace itk
{
template<typename TInputImage, typename TOutputImage>
FixedPointInverseDisplacementFieldImageFilter<TInputImage,
                                              TOutputImage>::FixedPointInverseDisplacementFieldImageFilter()
{
  // With these defaults the output region is empty until a size is set.
  m_Size.Fill(0);
  m_OutputSpacing.Fill(1.0);
  m_OutputOrigin.Fill(0.0);
}

// spacing must point to at least ImageDimension values; they are packed into a SpacingType for the
// overload that takes one.
template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::SetOutputSpacing(const double * spacing)
{
  this->SetOutputSpacing(SpacingType(spacing));
}

template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::SetOutputOrigin(const double * origin)
{
  this->SetOutputOrigin(OriginPointType(origin));
}

template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::VerifyPreconditions() ITKv5_CONST
{
  if (this->GetInput() == nullptr)
  {
    itkExceptionMacro(<< "\n Input is missing.");
  }
  Superclass::VerifyPreconditions();
}

template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::GenerateOutputInformation()
{
  Superclass::GenerateOutputInformation();

  OutputImageType * output = this->GetOutput();
  if (output == nullptr)
  {
    return;
  }
  // The superclass call comes first because these lines replace part of what it set. The region
  // starts at index zero, and the direction stays as the superclass left it.
  OutputImageRegionType region;
  region.SetSize(m_Size);
  output->SetLargestPossibleRegion(region);
  output->SetSpacing(m_OutputSpacing);
  output->SetOrigin(m_OutputOrigin);
}

template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  // A displaced point y + v can fall anywhere in the field, so the output region puts no bound on
  // the input it needs.
  auto * input = const_cast<InputImageType *>(this->GetInput());
  if (input != nullptr)
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  const InputImageType * input = this->GetInput();
  if (input == nullptr)
  {
    itkExceptionMacro(<< "\n Input is missing.");
  }

  this->AllocateOutputs();
  OutputImageType * output = this->GetOutput();

  using InterpolatorType    = VectorLinearInterpolateImageFunction<InputImageType, double>;
  using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
  using OutputPixelType     = typename OutputImageType::PixelType;
  using OutputValueType     = typename OutputPixelType::ValueType;
  auto interpolator         = InterpolatorType::New();
  interpolator->SetInputImage(input);

  // Physical step between neighbours along the first axis of the output grid.
  typename OutputImageType::PointType lineStep;
  {
    // The mapping from index to point is affine, so this step holds for the whole grid. With a
    // rotated direction it can have several nonzero components.
    typename OutputImageType::IndexType first = output->GetRequestedRegion().GetIndex();
    typename OutputImageType::IndexType next  = first;
    ++next[0];
    typename OutputImageType::PointType p0;
    typename OutputImageType::PointType p1;
    output->TransformIndexToPhysicalPoint(first, p0);
    output->TransformIndexToPhysicalPoint(next, p1);
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      lineStep[d] = p1[d] - p0[d];
    }
  }
  // One pass more than the iteration count, so even zero iterations give the first estimate,
  // -u(y).
  const unsigned int passes = m_NumberOfIterations + 1;

  auto invertRegion = [&](const OutputImageRegionType & region)
  {
    ImageScanlineIterator<OutputImageType> it(output, region);
    for (; !it.IsAtEnd(); it.NextLine())
    {
      typename OutputImageType::PointType lineStart;
      output->TransformIndexToPhysicalPoint(it.GetIndex(), lineStart);
      for (unsigned int i = 0; !it.IsAtEndOfLine(); ++it, ++i)
      {
        typename OutputImageType::PointType y;
        for (unsigned int d = 0; d < ImageDimension; ++d)
        {
          // Multiplying by i rather than adding up steps keeps rounding errors from growing along
          // the line.
          y[d] = lineStart[d] + i * lineStep[d];
        }
        // Each pass depends only on this voxel's value: once the displaced point leaves the
        // field or the value stops changing, the remaining passes would repeat it.
        OutputPixelType v;
        // In one dimension with u(x) = 0.5x and y = 3, the passes give v = -1.5, -0.75, -1.125 and
        // so on towards -1: the point 2 is sent to 2 + 1 = 3.
        v.Fill(0.0);
        for (unsigned int pass = 0; pass < passes; ++pass)
        {
          const ContinuousIndexType q = input->template TransformPhysicalPointToContinuousIndex<double>(y + v);
          // A point outside on the first pass leaves v at zero; on a later pass v keeps the last
          // estimate.
          if (!interpolator->IsInsideBuffer(q))
          {
            break;
          }
          const auto      u = interpolator->EvaluateAtContinuousIndex(q);
          OutputPixelType next;
          for (unsigned int d = 0; d < ImageDimension; ++d)
          {
            next[d] = static_cast<OutputValueType>(-u[d]);
          }
          if (next == v)
          {
            break;
          }
          v = next;
        }
        it.Set(v);
      }
    }
  };

  MultiThreaderBase * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  threader->SetUpdateProgress(this->GetThreaderUpdateProgress());
  threader->template ParallelizeImageRegion<ImageDimension>(output->GetRequestedRegion(), invertRegion, this);
}

template<typename TInputImage, typename TOutputImage>
void
FixedPointInverseDisplacementFieldImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os,
                                                                                    Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Number of iterations: " << m_NumberOfIterations << std::endl;
  os << std::endl;
}
} // namespace itk

#endif
