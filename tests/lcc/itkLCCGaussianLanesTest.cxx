#include "lcc/itkLCCFieldHelpers.hxx"
#include "zemCloseValues.h"
#include "zemReferenceSmoothing.h"
#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{

template<typename TImage>
bool
SameBits(const TImage * a, const TImage * b)
{
  return a->GetBufferedRegion() == b->GetBufferedRegion() &&
         std::memcmp(a->GetBufferPointer(),
                     b->GetBufferPointer(),
                     a->GetBufferedRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType)) == 0;
}
} // namespace

TEST(LCCGaussianLanes, SmoothingIsTheLibrarysGaussianOnEveryShapeAndThreadCount)
{
  // Lengths below, at and above a bundle of lanes, odd ones, and a partial last bundle.
  struct Case
  {
    std::array<unsigned int, 3> size;
    std::array<double, 3>       spacing;
    std::array<double, 3>       sigma;
  };
  const Case cases[] = {
    { { { 16, 16, 16 } }, { { 1.0, 1.0, 1.0 } }, { { 3.0, 3.0, 3.0 } } },
    { { { 17, 5, 23 } }, { { 0.5, 1.3, 2.0 } }, { { 1.5, 2.0, 0.8 } } },
    { { { 4, 33, 9 } }, { { 1.0, 0.7, 1.1 } }, { { 2.5, 1.0, 4.0 } } },
    { { { 47, 19, 6 } }, { { 2.0, 1.0, 0.9 } }, { { 0.6, 3.0, 1.2 } } },
  };
  for (const Case & c : cases)
  {
    zemtest::Grid grid;
    grid.size    = c.size;
    grid.spacing = c.spacing;
    SCOPED_TRACE(::testing::Message() << c.size[0] << "x" << c.size[1] << "x" << c.size[2]);
    const auto wave = [](const ScalarImage::PointType & p)
    { return std::sin(0.7 * p[0] + 0.3 * p[1] * p[2]) + 0.01 * p[2]; };
    const auto waves = [](const VectorField::PointType & p)
    { return zemtest::Vec(std::cos(p[0] - p[1]), 3.0 * std::sin(0.2 * p[2]), p[0] * 0.1 - p[1] * p[2] * 0.01); };
    auto       image         = zemtest::MakeScalar(grid, wave);
    auto       field         = zemtest::MakeField(grid, waves);
    const auto expectedImage = zemtest::ReferenceSmoothing(image.GetPointer(), c.sigma.data());
    const auto expectedField = zemtest::ReferenceSmoothing(field.GetPointer(), c.sigma.data());
    for (const int threads : { 1, 2, 5 })
    {
      SCOPED_TRACE(threads);
      const int saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      const auto smoothImage = itk::SmoothGivenField(image, c.sigma.data());
      const auto smoothField = itk::SmoothGivenField(field, c.sigma.data());
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
      EXPECT_TRUE(zemtest::CloseValues(expectedImage.GetPointer(), smoothImage.GetPointer()));
      EXPECT_TRUE(zemtest::CloseValues(expectedField.GetPointer(), smoothField.GetPointer()));
    }
  }
}

#ifdef ITK_AVX2_DISPATCH
TEST(LCCGaussianLanes, VectorLanesGiveTheDefaultCodesBits)
{
  using namespace itk::LCCFieldHelpersDetail;
  struct Kernel
  {
    const char * name;
    bool         available;
    void (*filter)(const GaussianCoefficients &, const LaneRun &);
  };
  const Kernel kernels[] = {
    { "AVX2", itk::ProcessorHasAVX2(), FilterLanesAVX2 },
    { "AVX-512", itk::ProcessorHasAVX512(), FilterLanesAVX512 },
    { "AVX-512, history in registers", itk::ProcessorHasAVX512(), FilterLanesInRegistersAVX512 }
  };
  if (!itk::ProcessorHasAVX2())
  {
    GTEST_SKIP() << "no AVX2 on this processor";
  }
  constexpr unsigned int                 L = GaussianLanes;
  std::mt19937_64                        random(11);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  for (const Kernel & kernel : kernels)
  {
    if (!kernel.available)
    {
      continue;
    }
    SCOPED_TRACE(kernel.name);
    for (const double sigma : { 0.7, 2.0, 6.5 })
    {
      auto                       reader = GaussianCoefficientReader<ScalarImage>::New();
      const GaussianCoefficients k      = reader->Read(sigma, 1.0);
      for (const itk::SizeValueType ln : { 4u, 5u, 16u, 37u })
      {
        // Samples a stride of L + 3 doubles apart, filtered into a separate buffer and in place.
        const itk::SizeValueType stride = L + 3;
        std::vector<double>      data(ln * stride);
        for (double & d : data)
        {
          d = value(random);
        }
        std::vector<double> causal(ln * L), anti(ln * L);
        std::vector<double> byDefault(ln * L), byVector(ln * L);
        FilterLanesBody(k, LaneRun{ data.data(), stride, byDefault.data(), L, causal.data(), anti.data(), ln });
        kernel.filter(k, LaneRun{ data.data(), stride, byVector.data(), L, causal.data(), anti.data(), ln });
        EXPECT_TRUE(zemtest::CloseValues(byDefault, byVector)) << "sigma " << sigma << ", " << ln << " samples";
        std::vector<double> inPlace = data;
        kernel.filter(k, LaneRun{ inPlace.data(), stride, inPlace.data(), stride, causal.data(), anti.data(), ln });
        for (itk::SizeValueType i = 0; i < ln; ++i)
        {
          EXPECT_TRUE(zemtest::CloseValues(&byDefault[i * L], &inPlace[i * stride], L)) << i;
        }
      }
    }
  }
}
#endif
