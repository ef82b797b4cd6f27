// The map of both schemes against an independent log-Jacobian of the same exponential:
// the library's own exponential and Jacobian determinant filters, in double precision.

#include "ferrowLogJacobian.h"
#include "zemTestImages.h"

#include "itkCastImageFilter.h"
#include "itkDisplacementFieldJacobianDeterminantFilter.h"
#include "itkExponentialDisplacementFieldImageFilter.h"
#include "field/itkMultiplyByConstantImageFilter.h"

#include "gtest/gtest.h"

#include <cmath>

namespace
{
// A smooth bump of translation, expansion and shear, a few voxels at its largest.
VectorField::Pointer
MakeBumpField(const zemtest::Grid & grid)
{
  // The grid's origin is not added, so the bump sits in the middle only for a grid whose origin is
  // zero. Along axis 1 of the test grid the centre is 0.5 * 31 * 1.25 = 19.375.
  const double center[3] = { 0.5 * (grid.size[0] - 1) * grid.spacing[0],
                             0.5 * (grid.size[1] - 1) * grid.spacing[1],
                             0.5 * (grid.size[2] - 1) * grid.spacing[2] };
  const double sigma     = 6.0;
  return zemtest::MakeField(grid,
                            [center, sigma](const VectorField::PointType & p)
                            {
                              const double x = p[0] - center[0];
                              const double y = p[1] - center[1];
                              const double z = p[2] - center[2];
                              const double g = std::exp(-(x * x + y * y + z * z) / (2.0 * sigma * sigma));
                              // At the centre g is 1 with zero slope, so the vector is (3, -2,
                              // 1.5) and the divergence is 0.25 + 0.2 + 0.15 = 0.6, close to the
                              // largest log-Jacobian to expect.
                              return zemtest::Vec(
                                g * (3.0 + 0.25 * x - 0.1 * y), g * (-2.0 + 0.2 * y + 0.1 * z), g * (1.5 + 0.15 * z));
                            });
}

ScalarImage::Pointer
ReferenceLogJacobian(const VectorField * velocity)
{
  auto exponential = itk::ExponentialDisplacementFieldImageFilter<VectorField, VectorField>::New();
  exponential->SetInput(velocity);
  // The filter picks its number of squarings from the largest vector by default; 30 is a cap on
  // that choice.
  exponential->SetMaximumNumberOfIterations(30);
  auto determinant = itk::DisplacementFieldJacobianDeterminantFilter<VectorField, double, ScalarImage>::New();
  determinant->SetInput(exponential->GetOutput());
  determinant->Update();
  ScalarImage::Pointer logDet = determinant->GetOutput();
  // Detaches the image from its filter, so that no later pipeline update can overwrite the
  // logarithms written in place below.
  logDet->DisconnectPipeline();
  itk::ImageRegionIterator<ScalarImage> it(logDet, logDet->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // Needs a positive determinant: a folded voxel would give a NaN or minus infinity here.
    it.Set(std::log(it.Get()));
  }
  return logDet;
}

VectorField::Pointer
ScaledCopy(const VectorField * field, double factor)
{
  auto multiplier = itk::MultiplyByConstantImageFilter<VectorField, double, VectorField>::New();
  multiplier->SetInput(field);
  multiplier->SetConstant(factor);
  multiplier->Update();
  return multiplier->GetOutput();
}

// The map under test is computed from single-precision vectors, while the reference keeps the
// double field.
FloatVectorField::Pointer
ToSingle(const VectorField * field)
{
  auto cast = itk::CastImageFilter<VectorField, FloatVectorField>::New();
  cast->SetInput(field);
  cast->Update();
  return cast->GetOutput();
}
} // namespace

TEST(FerrowAccuracy, BothSchemesMatchTheLogJacobianOfTheExponential)
{
  zemtest::Grid grid;
  grid.size                                = { { 32, 32, 32 } };
  // Three different spacings, so a derivative that swaps axes or ignores the voxel size does not
  // match the reference.
  grid.spacing                             = { { 1.0, 1.25, 0.8 } };
  const VectorField::Pointer      velocity = MakeBumpField(grid);
  const FloatVectorField::Pointer single   = ToSingle(velocity);

  // Scaling and squaring takes 4 squarings here and forward Euler 10 steps; the first-order
  // log-Jacobian of each step (the divergence) and Euler's first-order trajectories set the
  // error, largest |log J| being about 0.7.
  struct Case
  {
    const char * name;
    bool         forwardEuler;
    float        factor;
    double       maxTolerance;
    double       rmsTolerance;
  };
  // Euler gets twice the bounds of scaling and squaring. Factor -1 checks the inverse map, and v/2
  // a factor that is not just a sign.
  const Case cases[] = { { "scaling and squaring", false, 1.0f, 0.02, 0.003 },
                         { "forward Euler", true, 1.0f, 0.04, 0.006 },
                         { "scaling and squaring of -v", false, -1.0f, 0.02, 0.003 },
                         { "forward Euler of -v", true, -1.0f, 0.04, 0.006 },
                         { "scaling and squaring of v/2", false, 0.5f, 0.02, 0.003 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // The reference has the factor multiplied into its field, while the tested code gets it as an
    // argument, so its own scaling is checked too. The temporary copy lives until the reference is
    // fully computed.
    const ScalarImage::Pointer      reference = ReferenceLogJacobian(ScaledCopy(velocity, c.factor));
    const FloatScalarImage::Pointer map       = ferrow::computeLogJacobian(single, nullptr, c.factor, c.forwardEuler);
    // The two iterators below advance in step over one region, which must exist in both images.
    ASSERT_EQ(map->GetLargestPossibleRegion(), velocity->GetLargestPossibleRegion());

    // Away from the border, where every trajectory stays inside the grid.
    FloatScalarImage::RegionType inside = map->GetLargestPossibleRegion();
    // Leaves 32 - 2 * 4 = 24 voxels per axis.
    inside.ShrinkByRadius(4);
    double                                          largestError = 0.0;
    double                                          sumSquares   = 0.0;
    double                                          largestValue = 0.0;
    itk::ImageRegionConstIterator<FloatScalarImage> m(map, inside);
    itk::ImageRegionConstIterator<ScalarImage>      r(reference, inside);
    for (; !m.IsAtEnd(); ++m, ++r)
    {
      const double error = std::abs(m.Get() - r.Get());
      largestError       = std::max(largestError, error);
      // std::max drops a NaN error, but the sum keeps it, and the rms check then fails.
      sumSquares += error * error;
      largestValue = std::max(largestValue, std::abs(r.Get()));
    }
    const double rms = std::sqrt(sumSquares / inside.GetNumberOfPixels());
    std::cout << c.name << ": largest |log J| " << largestValue << ", largest error " << largestError << ", rms " << rms
              << std::endl;
    // Two nearly flat maps would agree without proving anything. For v/2 the largest value is
    // about half of 0.7, still above this bound.
    EXPECT_GT(largestValue, 0.3);
    EXPECT_LT(largestError, c.maxTolerance);
    EXPECT_LT(rms, c.rmsTolerance);
  }
}
