/*
 * Composes two velocity fields by a truncated Baker-Campbell-Hausdorff series, v + u + 1/2 [v, u]
 * + 1/12 [v, [v, u]], where v is input 0 and u is input 1. GenerateData wires bracket filters,
 * multipliers and an adder, which the constructor creates once, into a mini-pipeline whose length
 * follows the number of terms. Updating the adder pulls the whole chain, and its result is grafted
 * onto this filter's output. The wiring persists between updates, so each run has to undo what a
 * longer series left behind.
 */
#ifndef itkVelocityFieldBCHCompositionFilter_hxx
#define itkVelocityFieldBCHCompositionFilter_hxx

#include "field/itkVelocityFieldBCHCompositionFilter.h"
#include "itkProgressAccumulator.h"

namespace itk
{
template<typename TInputImage, typename TOutputImage>
VelocityFieldBCHCompositionFilter<TInputImage, TOutputImage>::VelocityFieldBCHCompositionFilter()
  : m_Adder(AdderType::New())
  , m_LieBracketFilterFirstOrder(LieBracketFilterType::New())
  , m_LieBracketFilterSecondOrder(LieBracketFilterType::New())
  , m_MultiplierByHalf(MultiplierType::New())
  , m_MultiplierByTwelfth(MultiplierType::New())
{
  this->SetNumberOfRequiredInputs(2);
  // A two-term sum passes this flag on to the adder, whose first input is then v itself; off, it
  // leaves the caller's field unchanged.
  this->InPlaceOff();

  m_MultiplierByHalf->InPlaceOn();
  m_MultiplierByHalf->SetConstant(0.5);
  m_MultiplierByTwelfth->InPlaceOn();
  m_MultiplierByTwelfth->SetConstant(1.0 / 12.0);
}

template<typename TInputImage, typename TOutputImage>
void
VelocityFieldBCHCompositionFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  itkPrintSelfObjectMacro(Adder);
  itkPrintSelfObjectMacro(LieBracketFilterFirstOrder);
  itkPrintSelfObjectMacro(LieBracketFilterSecondOrder);
  itkPrintSelfObjectMacro(MultiplierByHalf);
  itkPrintSelfObjectMacro(MultiplierByTwelfth);
  os << indent << "NumberOfApproximationTerms: " << m_NumberOfApproximationTerms << std::endl;
}

// Rewires and runs the mini-pipeline. The term count is checked first, so an unsupported value
// throws before the adder is touched.
template<typename TInputImage, typename TOutputImage>
void
VelocityFieldBCHCompositionFilter<TInputImage, TOutputImage>::GenerateData()
{
  const unsigned int terms = m_NumberOfApproximationTerms;
  if (terms < 2 || terms > 4)
  {
    itkExceptionMacro(<< "NumberOfApproximationTerms (" << terms << ") not supported");
  }

  const InputFieldType * v = this->GetInput(0);
  const InputFieldType * u = this->GetInput(1);

  const ThreadIdType workUnits = this->GetNumberOfWorkUnits();
  m_Adder->SetNumberOfWorkUnits(workUnits);

  auto progress = ProgressAccumulator::New();
  progress->SetMiniPipelineFilter(this);

  // The adder may still hold the inputs of a longer series from an earlier update.
  while (m_Adder->GetNumberOfIndexedInputs() > terms)
  {
    // Going from 4 terms to 2 pops inputs 3 and 2; if they stayed, the old brackets would still be
    // added.
    m_Adder->PopBackInput();
  }

  if (terms == 2)
  {
    m_Adder->SetInput(0, v);
    m_Adder->SetInput(1, u);
    m_Adder->SetInPlace(this->GetInPlace());
    progress->RegisterInternalFilter(m_Adder, 1.0f);
  }
  else
  {
    m_LieBracketFilterFirstOrder->SetNumberOfWorkUnits(workUnits);
    m_MultiplierByHalf->SetNumberOfWorkUnits(workUnits);
    m_LieBracketFilterFirstOrder->SetInput(0, v);
    m_LieBracketFilterFirstOrder->SetInput(1, u);
    m_MultiplierByHalf->SetInput(m_LieBracketFilterFirstOrder->GetOutput());

    // The sum runs in place on the first term, a buffer of this filter's own.
    m_Adder->SetInput(0, m_MultiplierByHalf->GetOutput());
    m_Adder->SetInput(1, v);
    m_Adder->SetInput(2, u);
    m_Adder->InPlaceOn();

    if (terms == 3)
    {
      // The weights of each branch add up to 1, here 0.5 + 0.2 + 0.3, so that the accumulated
      // progress ends at 1.
      progress->RegisterInternalFilter(m_LieBracketFilterFirstOrder, 0.5f);
      progress->RegisterInternalFilter(m_MultiplierByHalf, 0.2f);
      progress->RegisterInternalFilter(m_Adder, 0.3f);
    }
    else
    {
      m_LieBracketFilterSecondOrder->SetNumberOfWorkUnits(workUnits);
      m_MultiplierByTwelfth->SetNumberOfWorkUnits(workUnits);
      m_LieBracketFilterSecondOrder->SetInput(0, v);
      m_LieBracketFilterSecondOrder->SetInput(1, m_LieBracketFilterFirstOrder->GetOutput());
      m_MultiplierByTwelfth->SetInput(m_LieBracketFilterSecondOrder->GetOutput());
      m_Adder->SetInput(3, m_MultiplierByTwelfth->GetOutput());

      progress->RegisterInternalFilter(m_LieBracketFilterFirstOrder, 0.3f);
      progress->RegisterInternalFilter(m_LieBracketFilterSecondOrder, 0.3f);
      progress->RegisterInternalFilter(m_MultiplierByHalf, 0.15f);
      progress->RegisterInternalFilter(m_MultiplierByTwelfth, 0.15f);
      progress->RegisterInternalFilter(m_Adder, 0.1f);
    }
  }

  // Grafting first hands the adder this filter's output region and buffer. Grafting back is needed
  // because an in-place sum ends in the buffer of its first input instead.
  m_Adder->GraftOutput(this->GetOutput());
  m_Adder->Update();
  this->GraftOutput(m_Adder->GetOutput());
}
} // namespace itk

#endif
