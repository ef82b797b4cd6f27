#ifndef zemLibrarySquaringStep_h
#define zemLibrarySquaringStep_h

#include "zemSharedTypes.h"

#include "itkAddImageFilter.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"
#include "itkWarpVectorImageFilter.h"

namespace zemtest
{
/** One step of the library's scaling and squaring, u + u o (Id + u), by its vector warp
 * (linear interpolation, the nearest voxel outside) and its adder. */
inline VectorField::Pointer
LibrarySquaringStep(VectorField * u)
{
  using InterpolatorType = itk::VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<VectorField, double>;
  auto warper            = itk::WarpVectorImageFilter<VectorField, VectorField, VectorField>::New();
  warper->SetInterpolator(InterpolatorType::New());
  warper->SetOutputOrigin(u->GetOrigin());
  warper->SetOutputSpacing(u->GetSpacing());
  warper->SetOutputDirection(u->GetDirection());
  warper->SetInput(u);
  warper->SetDisplacementField(u);
  auto adder = itk::AddImageFilter<VectorField, VectorField, VectorField>::New();
  adder->SetInput1(u);
  adder->SetInput2(warper->GetOutput());
  adder->Update();
  VectorField::Pointer result = adder->GetOutput();
  result->DisconnectPipeline();
  return result;
}
} // namespace zemtest

#endif
