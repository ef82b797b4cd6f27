#ifndef zemLibrarySmoothing_h
#define zemLibrarySmoothing_h

// The library's Gaussian smoothing of a vector field, as the tests' independent reference:
// one neighbourhood-operator filter per axis, in axis order.

#include "field/zemSharedTypes.h"

#include "itkGaussianOperator.h"
#include "itkVectorNeighborhoodOperatorImageFilter.h"

namespace zemtest
{
inline itk::GaussianOperator<double, 3>
GaussianAlong(unsigned int direction, double variance, double maximumError = 0.1, unsigned int maximumWidth = 30)
{
  itk::GaussianOperator<double, 3> oper;
  oper.SetDirection(direction);
  oper.SetVariance(variance);
  oper.SetMaximumError(maximumError);
  oper.SetMaximumKernelWidth(maximumWidth);
  oper.CreateDirectional();
  return oper;
}

/** A new field: field smoothed along axes 0, 1 and 2 with the variances in voxels^2. */
inline VectorField::Pointer
LibrarySmoothing(const VectorField * field,
                 const double *      variances,
                 double              maximumError = 0.1,
                 unsigned int        maximumWidth = 30)
{
  using SmootherType           = itk::VectorNeighborhoodOperatorImageFilter<VectorField, VectorField>;
  VectorField::Pointer current = const_cast<VectorField *>(field);
  for (unsigned int d = 0; d < 3; ++d)
  {
    auto smoother = SmootherType::New();
    smoother->SetOperator(GaussianAlong(d, variances[d], maximumError, maximumWidth));
    smoother->SetInput(current);
    smoother->Update();
    current = smoother->GetOutput();
    current->DisconnectPipeline();
  }
  return current;
}
} // namespace zemtest

#endif
