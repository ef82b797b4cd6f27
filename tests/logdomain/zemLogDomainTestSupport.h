#ifndef zemLogDomainTestSupport_h
#define zemLogDomainTestSupport_h

// Shared pieces of the log-domain engine tests: the ESM demons update written out from
// its formula, and an ESM function with another time step.

#include "zemTestImages.h"

#include "itkESMDemonsRegistrationFunction.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace zemtest
{
/** The ESM demons update at an interior voxel when the displacement is zero (so the warped
 * moving image is the moving image itself), with the symmetric gradient:
 * G = grad F + grad M (central differences, then the direction cosines),
 * u = 2 (F - M) G / (|G|^2 + (F - M)^2 / K), K = |spacing|^2 maxStep^2 / 3
 * (K left out when maxStep is 0), and u = 0 where |F - M| is below the threshold. */
inline VectorField::PixelType
EsmUpdateAtZero(const ScalarImage *            fixed,
                const ScalarImage *            moving,
                const ScalarImage::IndexType & index,
                double                         maxStep,
                double                         threshold = 0.001)
{
  const auto & spacing = fixed->GetSpacing();
  double       g[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    ScalarImage::IndexType plus  = index;
    ScalarImage::IndexType minus = index;
    ++plus[d];
    --minus[d];
    g[d] = (fixed->GetPixel(plus) - fixed->GetPixel(minus) + moving->GetPixel(plus) - moving->GetPixel(minus)) /
           (2.0 * spacing[d]);
  }
  double gradient[3];
  double squaredNorm = 0.0;
  for (unsigned int i = 0; i < 3; ++i)
  {
    gradient[i] = 0.0;
    for (unsigned int j = 0; j < 3; ++j)
    {
      gradient[i] += fixed->GetDirection()[i][j] * g[j];
    }
    squaredNorm += gradient[i] * gradient[i];
  }
  const double speed       = fixed->GetPixel(index) - moving->GetPixel(index);
  double       denominator = squaredNorm;
  if (maxStep > 0.0)
  {
    const double normalizer =
      (spacing[0] * spacing[0] + spacing[1] * spacing[1] + spacing[2] * spacing[2]) * maxStep * maxStep / 3.0;
    denominator += speed * speed / normalizer;
  }
  if (std::abs(speed) < threshold || denominator < 1e-9)
  {
    return Vec(0.0, 0.0, 0.0);
  }
  const double factor = 2.0 * speed / denominator;
  return Vec(factor * gradient[0], factor * gradient[1], factor * gradient[2]);
}

/** Largest |field(x) - scale EsmUpdateAtZero(x)| over the voxels one voxel or more inside
 * the grid. */
inline double
MaxDistanceToEsmUpdate(const VectorField * field,
                       const ScalarImage * fixed,
                       const ScalarImage * moving,
                       double              maxStep,
                       double              scale = 1.0)
{
  VectorField::RegionType region = field->GetLargestPossibleRegion();
  region.ShrinkByRadius(1);
  double                                              largest = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, region);
  for (; !it.IsAtEnd(); ++it)
  {
    const VectorField::PixelType expected = EsmUpdateAtZero(fixed, moving, it.GetIndex(), maxStep) * scale;
    largest                               = std::max(largest, (it.Get() - expected).GetNorm());
  }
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
