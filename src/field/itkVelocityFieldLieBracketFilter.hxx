/*
 * Evaluates the Lie bracket of two vector fields voxel by voxel from their central-difference
 * Jacobians. An update runs in three stages: GenerateInputRequestedRegion widens what is asked of
 * both inputs, BeforeThreadedGenerateData points the two gradient calculators at them, and
 * DynamicThreadedGenerateData fills the output piece by piece. The calculators are shared by the
 * work units, so their inputs are set before the threads start and are not changed after that.
 */
#ifndef itkVelocityFieldLieBracketFilter_hxx
#define itkVelocityFieldLieBracketFilter_hxx

#include "field/itkVelocityFieldLieBracketFilter.h"
#include "itkImageScanlineConstIterator.h"
#include "itkImageScanlineIterator.h"

namespace itk
{
template<typename TInputImage, typename TOutputImage>
VelocityFieldLieBracketFilter<TInputImage, TOutputImage>::VelocityFieldLieBracketFilter()
  : m_RightGradientCalculator(InputFieldGradientCalculatorType::New())
  , m_LeftGradientCalculator(InputFieldGradientCalculatorType::New())
{
  this->SetNumberOfRequiredInputs(2);
  // Makes ITK call DynamicThreadedGenerateData rather than the ThreadedGenerateData that takes a
  // thread id.
  this->DynamicMultiThreadingOn();
}

template<typename TInputImage, typename TOutputImage>
void
VelocityFieldLieBracketFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Right gradient calculator";
  if (m_RightGradientCalculator)
  {
    m_RightGradientCalculator->Print(os, indent);
  }
  else
  {
    os << "(null)";
  }
  os << std::endl;
  os << indent << "Left gradient calculator";
  if (m_LeftGradientCalculator)
  {
    m_LeftGradientCalculator->Print(os, indent);
  }
  else
  {
    os << "(null)";
  }
  os << std::endl;
}

template<typename TInputImage, typename TOutputImage>
void
VelocityFieldLieBracketFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  for (unsigned int i = 0; i < 2; ++i)
  {
    auto * input = const_cast<InputFieldType *>(this->GetInput(i));
    if (!input)
    {
      continue;
    }
    typename InputFieldType::RegionType region = input->GetRequestedRegion();
    // A request for voxels 0 to 9 of a field that spans 0 to 19 becomes -1 to 10 and is cropped to
    // 0 to 10. Cropping fails only when the widened region misses the field entirely.
    region.PadByRadius(1);
    if (region.Crop(input->GetLargestPossibleRegion()))
    {
      input->SetRequestedRegion(region);
      continue;
    }
    // Keep the region asked for, so that the error shows it, and fail.
    input->SetRequestedRegion(region);
    InvalidRequestedRegionError e(__FILE__, __LINE__);
    e.SetLocation(ITK_LOCATION);
    e.SetDescription("Requested region is (at least partially) outside the largest possible region.");
    e.SetDataObject(input);
    throw e;
  }
}

// Both calculators must be non-null by now, whether they are the constructor's or were set since.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldLieBracketFilter<TInputImage, TOutputImage>::BeforeThreadedGenerateData()
{
  m_LeftGradientCalculator->SetInputImage(this->GetInput(0));
  m_RightGradientCalculator->SetInputImage(this->GetInput(1));
}

template<typename TInputImage, typename TOutputImage>
void
VelocityFieldLieBracketFilter<TInputImage, TOutputImage>::DynamicThreadedGenerateData(
  const OutputFieldRegionType & outputRegionForThread)
{
  if (outputRegionForThread.GetNumberOfPixels() == 0)
  {
    return;
  }
  const InputFieldType * a      = this->GetInput(0);
  const InputFieldType * b      = this->GetInput(1);
  OutputFieldType *      output = this->GetOutput();

  ImageScanlineConstIterator<InputFieldType> aIt(a, outputRegionForThread);
  ImageScanlineConstIterator<InputFieldType> bIt(b, outputRegionForThread);
  ImageScanlineIterator<OutputFieldType>     outIt(output, outputRegionForThread);

  while (!outIt.IsAtEnd())
  {
    // The index is stepped along the line rather than recomputed from the offset.
    typename InputFieldType::IndexType index = aIt.GetIndex();
    while (!outIt.IsAtEndOfLine())
    {
      const GradientType     Da     = m_LeftGradientCalculator->EvaluateAtIndex(index);
      const GradientType     Db     = m_RightGradientCalculator->EvaluateAtIndex(index);
      const InputPixelType & aValue = aIt.Get();
      const InputPixelType & bValue = bIt.Get();

      OutputPixelType bracket;
      for (unsigned int i = 0; i < PixelDimension; ++i)
      {
        double sum = 0.0;
        for (unsigned int j = 0; j < ImageDimension; ++j)
        {
          // For a = (y, 0, 0) and b = (0, x, 0) the nonzero derivatives are Da[0][1] = 1 and
          // Db[1][0] = 1, so at x = 2, y = 3 the bracket is (2, -3, 0). Swapping the inputs flips
          // its sign.
          sum += Da[i][j] * bValue[j] - Db[i][j] * aValue[j];
        }
        bracket[i] = static_cast<typename OutputPixelType::ValueType>(sum);
      }
      outIt.Set(bracket);

      // Moves with the three iterators; without it the Jacobians would all be taken at the first
      // voxel of the line.
      ++index[0];
      ++aIt;
      ++bIt;
      ++outIt;
    }
    aIt.NextLine();
    bIt.NextLine();
    outIt.NextLine();
  }
}
} // namespace itk

#endif
