#include "zemFieldExponential.h"

#include "itkStationaryVelocityFieldExponential.h"

namespace zem
{
VectorField::Pointer
exponentialDisplacementField(const VectorField * velocity, bool inverse)
{
  auto exponential = itk::StationaryVelocityFieldExponential<VectorField, VectorField>::New();
  exponential->SetInput(velocity);
  exponential->SetIterativeScheme(NumericalScheme::ScalingAndSquaring);
  if (inverse)
  {
    // -v is exact, so exp(-v) squares the very field a negated file would hold.
    exponential->SetMultiplicativeFactor(-1.0);
  }
  exponential->Update();
  VectorField::Pointer displacement = exponential->GetOutput();
  displacement->DisconnectPipeline();
  return displacement;
}
} // namespace zem
