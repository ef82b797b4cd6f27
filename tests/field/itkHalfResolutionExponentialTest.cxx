#include "field/itkHalfResolutionExponential.h"

#include "zemTestImages.h"

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using HalfExp = itk::HalfResolutionExponential<VectorField>;
using FullExp = itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;

// A field smooth over many voxels: one period over about 32 voxels, up to amplitude.
VectorField::Pointer
SmoothField(const zemtest::Grid & g, double amplitude)
{
  const double k = 2.0 * itk::Math::pi / (32.0 * g.spacing[0]);
  return zemtest::MakeField(g,
                            [=](const VectorField::PointType & p)
                            {
                              return zemtest::Vec(amplitude * std::sin(k * p[1] + 0.3),
                                                  0.8 * amplitude * std::cos(k * p[2]),
                                                  0.6 * amplitude * std::sin(k * p[0] + 1.0));
                            });
}

// exp(v) or exp(-v) by the filter TFilter (the half-resolution one, or the full-resolution
// one it is compared with).
template<typename TFilter>
VectorField::Pointer
Exp(const VectorField * v, bool inverse, unsigned int margin)
{
  auto e = TFilter::New();
  e->SetInput(v);
  e->SetComputeInverse(inverse);
  e->SetSquaringMargin(margin);
  e->Update();
  VectorField::Pointer out = e->GetOutput();
  out->DisconnectPipeline();
  return out;
}

VectorField::Pointer
Full(const VectorField * v, bool inverse, unsigned int margin)
{
  return Exp<FullExp>(v, inverse, margin);
}

VectorField::Pointer
Half(const VectorField * v, bool inverse, unsigned int margin)
{
  return Exp<HalfExp>(v, inverse, margin);
}

// v at every second voxel, the last voxel standing in past an even axis's end, on the grid
// of twice the spacing: built voxel by voxel through the image's own accessors.
VectorField::Pointer
CoarseSamples(const VectorField * v)
{
  const auto              size = v->GetLargestPossibleRegion().GetSize();
  VectorField::RegionType region;
  auto                    spacing = v->GetSpacing();
  for (unsigned int d = 0; d < 3; ++d)
  {
    region.SetSize(d, size[d] / 2 + 1);
    spacing[d] *= 2.0;
  }
  auto coarse = VectorField::New();
  coarse->SetRegions(region);
  coarse->SetOrigin(v->GetOrigin());
  coarse->SetSpacing(spacing);
  coarse->SetDirection(v->GetDirection());
  coarse->Allocate();
  for (itk::ImageRegionIteratorWithIndex<VectorField> it(coarse, region); !it.IsAtEnd(); ++it)
  {
    VectorField::IndexType fine;
    for (unsigned int d = 0; d < 3; ++d)
    {
      fine[d] = std::min<itk::IndexValueType>(2 * it.GetIndex()[d], size[d] - 1);
    }
    it.Set(v->GetPixel(fine));
  }
  return coarse;
}

double
Largest(const VectorField * f)
{
  double m = 0.0;
  for (itk::ImageRegionConstIterator<VectorField> it(f, f->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    m = std::max(m, it.Get().GetNorm());
  }
  return m;
}

// Over the voxels at least margin voxels inside the grid.
double
LargestDifference(const VectorField * a, const VectorField * b, unsigned int margin = 0)
{
  double                  m      = 0.0;
  VectorField::RegionType region = a->GetBufferedRegion();
  region.ShrinkByRadius(margin);
  for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, region); !it.IsAtEnd(); ++it)
  {
    m = std::max(m, (it.Get() - b->GetPixel(it.GetIndex())).GetNorm());
  }
  return m;
}
} // namespace

TEST(HalfResolutionExponential, SamplesTheCoarseExponentialAndInterpolatesItBack)
{
  struct Case
  {
    const char *                name;
    std::array<unsigned int, 3> size;
    std::array<double, 3>       spacing;
    bool                        rotated;
    bool                        inverse;
    unsigned int                margin;
  };
  const Case cases[] = {
    { "odd sizes", { { 17, 15, 13 } }, { { 1.0, 1.0, 1.0 } }, false, false, 3 },
    { "even sizes", { { 16, 14, 12 } }, { { 1.0, 1.0, 1.0 } }, false, false, 3 },
    { "mixed sizes, anisotropic, rotated", { { 16, 15, 14 } }, { { 1.0, 1.25, 0.8 } }, true, false, 3 },
    { "inverse", { { 17, 14, 13 } }, { { 1.0, 1.0, 1.0 } }, false, true, 3 },
    { "margin 1", { { 17, 15, 12 } }, { { 1.0, 1.0, 1.0 } }, false, false, 1 },
    { "inverse, margin 0", { { 15, 16, 13 } }, { { 1.2, 1.0, 1.0 } }, false, true, 0 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    zemtest::Grid g;
    g.size          = c.size;
    g.spacing       = c.spacing;
    g.origin        = { { -3.0, 2.0, 5.0 } };
    g.rotated       = c.rotated;
    const auto v    = SmoothField(g, 2.5);
    const auto half = Half(v, c.inverse, c.margin);
    EXPECT_EQ(half->GetBufferedRegion(), v->GetLargestPossibleRegion());
    EXPECT_EQ(half->GetSpacing(), v->GetSpacing());
    EXPECT_EQ(half->GetOrigin(), v->GetOrigin());
    EXPECT_EQ(half->GetDirection(), v->GetDirection());

    // At every voxel of even indices: the coarse exponential's sample, bit for bit; between
    // two of them along one axis: their mean.
    const auto   coarse = Full(CoarseSamples(v), c.inverse, c.margin);
    unsigned int even = 0, between = 0;
    for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(half, half->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      const auto & i = it.GetIndex();
      if (i[1] % 2 != 0 || i[2] % 2 != 0)
      {
        continue;
      }
      VectorField::IndexType j{ { i[0] / 2, i[1] / 2, i[2] / 2 } };
      if (i[0] % 2 == 0)
      {
        EXPECT_EQ(it.Get(), coarse->GetPixel(j)) << i;
        ++even;
      }
      else
      {
        VectorField::IndexType next = j;
        ++next[0];
        const auto mean = (coarse->GetPixel(j) + coarse->GetPixel(next)) * 0.5;
        EXPECT_EQ(it.Get(), mean) << i;
        ++between;
      }
    }
    EXPECT_GT(even, 0u);
    EXPECT_GT(between, 0u);

    // And close to the full-resolution exponential, the field being smooth over many voxels.
    const auto   full    = Full(v, c.inverse, c.margin);
    const double largest = Largest(full);
    EXPECT_GT(largest, 2.0);
    // Measured: within 4.5 % of the largest displacement a voxel inside the grid's faces, 8.3 %
    // on them (where the squarings extrapolate, and an even axis ends on a stand-in sample).
    EXPECT_LT(LargestDifference(half, full, 1), 0.06 * largest);
    EXPECT_LT(LargestDifference(half, full), 0.1 * largest);
  }
}

TEST(HalfResolutionExponential, KeepsItsBuffersAcrossUpdatesOfAnySize)
{
  // One filter run on three fields in turn gives what a fresh filter gives for each (the
  // caller asks for the whole field, as the registration does, when the grid shrinks).
  auto          e = HalfExp::New();
  zemtest::Grid g;
  for (const std::array<unsigned int, 3> size :
       { std::array<unsigned int, 3>{ { 17, 15, 13 } }, { { 17, 15, 13 } }, { { 10, 12, 9 } } })
  {
    g.size = size;
    g.origin[0] += 1.0;
    const auto v = SmoothField(g, 1.5 + g.origin[0]);
    e->SetInput(v);
    e->UpdateLargestPossibleRegion();
    const auto fresh = Half(v, false, 3);
    EXPECT_EQ(e->GetOutput()->GetBufferedRegion(), fresh->GetBufferedRegion());
    EXPECT_EQ(LargestDifference(e->GetOutput(), fresh), 0.0);
  }
  e->ReleaseBuffers();
  EXPECT_EQ(e->GetOutput()->GetBufferPointer(), nullptr);
}

TEST(HalfResolutionExponential, SameBitsWithOneThreadOrSeveral)
{
  zemtest::Grid g;
  g.size             = { { 19, 17, 15 } };
  const auto v       = SmoothField(g, 3.0);
  const int  threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
  const auto one = Half(v, true, 1);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(std::max(threads, 4));
  const auto several = Half(v, true, 1);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  EXPECT_EQ(LargestDifference(one, several), 0.0);
}

TEST(HalfResolutionExponential, DefaultsAndPrintout)
{
  auto e = HalfExp::New();
  EXPECT_STREQ(e->GetNameOfClass(), "HalfResolutionExponential");
  EXPECT_FALSE(e->GetComputeInverse());
  EXPECT_EQ(e->GetSquaringMargin(), 3u);
  EXPECT_EQ(HalfExp::CoarseLength(17), 9u);
  EXPECT_EQ(HalfExp::CoarseLength(16), 9u);
  e->ComputeInverseOn();
  e->SetSquaringMargin(1);
  std::ostringstream printed;
  e->Print(printed);
  EXPECT_NE(printed.str().find("ComputeInverse: On\n"), std::string::npos) << printed.str();
  EXPECT_NE(printed.str().find("SquaringMargin: 1\n"), std::string::npos) << printed.str();
}
