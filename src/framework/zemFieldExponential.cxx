/*
 * Runs the exponential filter once on a velocity field and hands its output over as a standalone
 * image.
 */
#include "framework/zemFieldExponential.h"

#include "field/itkExponentialDeformationFieldImageFilter.h"

namespace zem
{
VectorField::Pointer
exponentialDisplacementField(const VectorField * velocity, bool inverse)
{
  auto exponential = itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>::New();
  exponential->SetInput(velocity);
  exponential->SetComputeInverse(inverse);
  exponential->Update();
  VectorField::Pointer displacement = exponential->GetOutput();
  // Detached from the local filter, the field no longer belongs to a pipeline that ends with this
  // function.
  displacement->DisconnectPipeline();
  return displacement;
}
} // namespace zem
