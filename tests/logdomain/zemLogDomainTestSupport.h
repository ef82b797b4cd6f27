#ifndef zemLogDomainTestSupport_h
#define zemLogDomainTestSupport_h

// Shared pieces of the log-domain engine tests: the distance to the library's ESM demons
// update, and an ESM function with another time step.

#include "zemTestImages.h"

#include "itkConstNeighborhoodIterator.h"
#include "itkESMDemonsRegistrationFunction.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace zemtest
{
/** Largest |field(x) - scale u(x)| over the voxels one voxel or more inside the grid,
 * u being the update that the library's own ESM demons function computes when the
 * displacement is zero (so the warped moving image is the moving image itself), with the
 * symmetric gradient, the given maximum step length and the default intensity threshold. */
inline double
MaxDistanceToEsmUpdate(const VectorField * field,
                       const ScalarImage * fixed,
                       const ScalarImage * moving,
                       double              maxStep,
                       double              scale = 1.0)
{
  using FunctionType = itk::ESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
  auto zero          = VectorField::New();
  zero->CopyInformation(fixed);
  zero->SetRegions(fixed->GetLargestPossibleRegion());
  zero->Allocate();
  zero->FillBuffer(Vec(0.0, 0.0, 0.0));
  auto esm = FunctionType::New();
  esm->SetFixedImage(fixed);
  esm->SetMovingImage(moving);
  esm->SetDisplacementField(zero);
  esm->SetUseGradientType(itk::ESMDemonsRegistrationFunctionEnums::Gradient::Symmetric);
  esm->SetMaximumUpdateStepLength(maxStep);
  esm->InitializeIteration();
  void * const globalData = esm->GetGlobalDataPointer();

  VectorField::RegionType region = field->GetLargestPossibleRegion();
  region.ShrinkByRadius(1);
  double                                      largest = 0.0;
  itk::ConstNeighborhoodIterator<VectorField> neighbourhood(esm->GetRadius(), zero, region);
  itk::ImageRegionConstIterator<VectorField>  it(field, region);
  for (; !it.IsAtEnd(); ++it, ++neighbourhood)
  {
    const VectorField::PixelType expected = esm->ComputeUpdate(neighbourhood, globalData) * scale;
    largest                               = std::max(largest, (it.Get() - expected).GetNorm());
  }
  esm->ReleaseGlobalDataPointer(globalData);
  return largest;
}

/** Largest vector length of a field. */
inline double
MaxNorm(const VectorField * field)
{
  double                                              largest = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    largest = std::max(largest, it.Get().GetNorm());
  }
  return largest;
}

/** Largest |a(x) - b(x)| over a's largest possible region. */
inline double
MaxDifference(const VectorField * a, const VectorField * b)
{
  itk::ImageRegionConstIterator<VectorField> ia(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<VectorField> ib(b, a->GetLargestPossibleRegion());
  double                                     largest = 0.0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    largest = std::max(largest, (ia.Get() - ib.Get()).GetNorm());
  }
  return largest;
}

/** A filter of the given type on two images, run for some iterations without smoothing. */
template<typename TFilter>
typename TFilter::Pointer
MakeUnsmoothedFilter(const ScalarImage * fixed, const ScalarImage * moving, unsigned int iterations)
{
  auto filter = TFilter::New();
  filter->SetFixedImage(fixed);
  filter->SetMovingImage(moving);
  filter->SetNumberOfIterations(iterations);
  filter->SmoothVelocityFieldOff();
  filter->SmoothUpdateFieldOff();
  return filter;
}

/** The filter's installed ESM functions against the library's own: for each gradient type
 * (and once with moreTerms BCH terms), four iterations with each from v = 0, then the same
 * field (exactly), metric and RMS change (to rounding) are expected. useLibraryFunctions
 * puts the library's functions into a filter; the settings go to the functions afterwards. */
template<typename TFilter, typename TUseLibraryFunctions>
void
ExpectInstalledFunctionsMatchTheLibrary(const ScalarImage *     fixed,
                                        const ScalarImage *     moving,
                                        unsigned int            moreTerms,
                                        TUseLibraryFunctions && useLibraryFunctions)
{
  using GradientType = typename TFilter::GradientType;
  struct Case
  {
    const char * name;
    GradientType gradient;
    unsigned int terms;
    bool         smooth;
  };
  const Case cases[] = {
    { "symmetric gradient", GradientType::Symmetric, 2, true },
    { "fixed image gradient", GradientType::Fixed, 2, false },
    { "warped moving gradient", GradientType::WarpedMoving, 2, true },
    { "mapped moving gradient", GradientType::MappedMoving, 2, false },
    { "more BCH terms", GradientType::Symmetric, moreTerms, true },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto run = [&](bool library)
    {
      auto filter = MakeUnsmoothedFilter<TFilter>(fixed, moving, 4);
      if (library)
      {
        useLibraryFunctions(filter.GetPointer());
      }
      filter->SetUseGradientType(c.gradient);
      filter->SetMaximumUpdateStepLength(2.0);
      filter->SetNumberOfBCHApproximationTerms(c.terms);
      filter->m_RegularizationType = 0;
      filter->SetSmoothVelocityField(c.smooth);
      filter->Update();
      return filter;
    };
    const auto installed = run(false);
    const auto library   = run(true);
    EXPECT_EQ(CountMismatches(installed->GetOutput(), library->GetOutput()), 0u);
    EXPECT_GT(MaxNorm(installed->GetOutput()), 0.1);
    EXPECT_DOUBLE_EQ(installed->GetMetric(), library->GetMetric());
    EXPECT_DOUBLE_EQ(installed->GetRMSChange(), library->GetRMSChange());
  }
}

/** An ESM demons function whose time step is 0.5 instead of 1. */
class HalfStepEsmFunction : public itk::ESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>
{
public:
  using Self       = HalfStepEsmFunction;
  using Superclass = itk::ESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;
  using Pointer    = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(HalfStepEsmFunction, ESMDemonsRegistrationFunction);

  TimeStepType
  ComputeGlobalTimeStep(void *) const override
  {
    return 0.5;
  }

protected:
  HalfStepEsmFunction() = default;
};
} // namespace zemtest

#endif
