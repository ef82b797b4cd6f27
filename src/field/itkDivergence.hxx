/*
 * Builds a small filter pipeline that extracts each of the three components, differentiates it
 * along its own axis and sums the results. Nothing runs until an adder is updated, and the first
 * sum is completed before the third derivative starts. Intermediate images are released once
 * consumed, which limits peak memory.
 */
#ifndef itkDivergence_hxx
#define itkDivergence_hxx

#include "field/itkDivergence.h"

#include "itkAddImageFilter.h"
#include "itkDerivativeImageFilter.h"
#include "itkVectorIndexSelectionCastImageFilter.h"

template<typename TVectorField, typename TScalarImage>
typename TScalarImage::Pointer
Divergence(const TVectorField * field)
{
  using SelectorType   = itk::VectorIndexSelectionCastImageFilter<TVectorField, TScalarImage>;
  using DerivativeType = itk::DerivativeImageFilter<TScalarImage, TScalarImage>;
  using AdderType      = itk::AddImageFilter<TScalarImage, TScalarImage, TScalarImage>;

  typename SelectorType::Pointer   selectors[3];
  typename DerivativeType::Pointer derivatives[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    selectors[d] = SelectorType::New();
    selectors[d]->SetInput(field);
    selectors[d]->SetIndex(d);
    // The component and its derivative are needed once: free them as soon as they are consumed.
    selectors[d]->ReleaseDataFlagOn();
    derivatives[d] = DerivativeType::New();
    derivatives[d]->SetOrder(1);
    derivatives[d]->SetDirection(d);
    // Only connects the filters; the adders' updates below trigger the computation.
    derivatives[d]->SetInput(selectors[d]->GetOutput());
    derivatives[d]->ReleaseDataFlagOn();
  }

  auto firstSum = AdderType::New();
  firstSum->SetInput1(derivatives[0]->GetOutput());
  firstSum->SetInput2(derivatives[1]->GetOutput());
  firstSum->ReleaseDataFlagOn();
  // Running this now frees the first two components and derivatives before the third pair is
  // allocated.
  firstSum->Update();

  auto secondSum = AdderType::New();
  secondSum->SetInput1(derivatives[2]->GetOutput());
  secondSum->SetInput2(firstSum->GetOutput());
  secondSum->Update();

  typename TScalarImage::Pointer divergence = secondSum->GetOutput();
  // Detaches the result from secondSum, so it outlives the local filters as an independent image.
  divergence->DisconnectPipeline();
  return divergence;
}

#endif
