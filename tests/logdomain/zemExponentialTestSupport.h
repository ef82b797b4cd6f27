#ifndef zemExponentialTestSupport_h
#define zemExponentialTestSupport_h

// A registration case, the forward exponential of a velocity field by a given
// exponentiator, and a bitwise comparison of two fields, for the log-domain driver tests.

#include "field/zemSharedTypes.h"

#include "itkExponentialDisplacementFieldImageFilter.h"

#include <array>
#include <cstring>
#include <vector>

namespace zemtest
{
// Grid size and spacing of a phantom pair, iterations per level, work units.
struct DriverCase
{
  unsigned int              size;
  std::array<double, 3>     spacing;
  std::vector<unsigned int> iterations;
  unsigned int              workUnits;
};

/** The driver cases of the exponential tests: odd and even sizes, anisotropic spacings,
 * one to three levels and several thread counts. */
inline const std::vector<DriverCase> &
DriverCases()
{
  static const std::vector<DriverCase> cases = {
    { 16, { { 1.0, 1.0, 1.0 } }, { 4 }, 1 },
    { 21, { { 1.0, 1.5, 0.75 } }, { 3, 2 }, 2 },
    { 24, { { 2.0, 1.0, 1.25 } }, { 2, 2, 2 }, 3 },
    { 33, { { 0.8, 0.8, 1.1 } }, { 2, 3 }, 4 },
  };
  return cases;
}

inline VectorField::Pointer
Exponential(itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField> * exponentiator,
            const VectorField *                                                      velocity,
            unsigned int                                                             workUnits)
{
  exponentiator->SetInput(velocity);
  exponentiator->ComputeInverseOff();
  exponentiator->SetNumberOfWorkUnits(workUnits);
  exponentiator->UpdateLargestPossibleRegion();
  VectorField::Pointer displacement = exponentiator->GetOutput();
  displacement->DisconnectPipeline();
  return displacement;
}

inline bool
SameBits(const VectorField * a, const VectorField * b)
{
  return a->GetBufferedRegion() == b->GetBufferedRegion() &&
         std::memcmp(a->GetBufferPointer(),
                     b->GetBufferPointer(),
                     a->GetBufferedRegion().GetNumberOfPixels() * sizeof(VectorField::PixelType)) == 0;
}
} // namespace zemtest

#endif
