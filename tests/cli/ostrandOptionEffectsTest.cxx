#include "ostrandTestRun.h"

#include "framework/zemImageIO.h"

#include "itkAffineTransform.h"
#include "itkBSplineInterpolateImageFunction.h"
#include "itkConstantBoundaryCondition.h"
#include "itkHistogramMatchingImageFilter.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkRecursiveGaussianImageFilter.h"
#include "itkResampleImageFilter.h"
#include "itkTransformFileWriter.h"
#include "itkWindowedSincInterpolateImageFunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

// What each option does to the outputs of a run, against values made here by the image
// library or by the definition of the option, so that an option that did nothing fails.

namespace
{
using zemtest::RunFolder;
using zemtest::RunOstrandIn;
using zemtest::RunResult;

using AffineType = itk::AffineTransform<double, 3>;

void
RunOrFail(const RunFolder & folder, const std::vector<std::string> & args)
{
  const RunResult r = RunOstrandIn(folder.Path(), args);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
}

VectorField::Pointer
ReadField(const std::string & path)
{
  const auto transform = zem::readDisplacementField<double>(path);
  return const_cast<VectorField *>(transform->GetParametersAsVectorField());
}

double
LargestNorm(const VectorField * field)
{
  double largest = 0.0;
  for (itk::ImageRegionConstIterator<VectorField> it(field, field->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    largest = std::max(largest, it.Get().GetNorm());
  }
  return largest;
}

double
Distance(double a, double b)
{
  return std::abs(a - b);
}

double
Distance(const VectorField::PixelType & a, const VectorField::PixelType & b)
{
  return (a - b).GetNorm();
}

// The largest voxel-wise distance of two images on the same grid.
template<typename TImage>
double
LargestDifference(const TImage * a, const TImage * b)
{
  EXPECT_EQ(a->GetBufferedRegion(), b->GetBufferedRegion());
  double largest = 0.0;
  for (itk::ImageRegionConstIterator<TImage> i(a, a->GetBufferedRegion()), j(b, b->GetBufferedRegion()); !i.IsAtEnd();
       ++i, ++j)
  {
    largest = std::max(largest, Distance(i.Get(), j.Get()));
  }
  return largest;
}

ScalarImage::Pointer
Read(const RunFolder & folder, const std::string & name)
{
  return zem::readImage<ScalarImage>(folder.File(name));
}

void
WriteAffine(const std::string & path, const AffineType * transform)
{
  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(path);
  writer->AddTransform(transform);
  writer->Update();
}

// A copy of image with every intensity x replaced by map(x).
ScalarImage::Pointer
Remapped(const ScalarImage * image, const std::function<double(double)> & map)
{
  auto out = ScalarImage::New();
  out->CopyInformation(image);
  out->SetRegions(image->GetLargestPossibleRegion());
  out->Allocate();
  const std::size_t n = image->GetBufferedRegion().GetNumberOfPixels();
  std::transform(image->GetBufferPointer(), image->GetBufferPointer() + n, out->GetBufferPointer(), map);
  return out;
}

TEST(ostrandOptionEffects, HistogramMatchingRegistersTheMatchedMovingImage)
{
  const RunFolder folder;
  const auto      fixed  = Read(folder, "fixed.nii.gz");
  const auto      moving = Read(folder, "moving.nii.gz");
  // The same anatomy under a monotone intensity mapping.
  zem::writeImage<ScalarImage>(Remapped(moving, [](double x) { return 40.0 + 0.004 * x * x; }),
                               folder.File("mapped.nii.gz"));
  // The moving image the run should see: the library's histogram matching with the
  // settings of the option (1024 levels, 7 match points, threshold at the mean).
  auto matcher = itk::HistogramMatchingImageFilter<ScalarImage, ScalarImage, double>::New();
  matcher->SetSourceImage(Read(folder, "mapped.nii.gz"));
  matcher->SetReferenceImage(fixed);
  matcher->SetNumberOfHistogramLevels(1024);
  matcher->SetNumberOfMatchPoints(7);
  matcher->ThresholdAtMeanIntensityOn();
  matcher->Update();
  zem::writeImage<ScalarImage>(matcher->GetOutput(), folder.File("matched.nii.gz"));
  // A pair whose histograms are equal: the fixed image turned about its centre voxel.
  const auto turned = Remapped(fixed, [](double x) { return x; });
  std::reverse(turned->GetBufferPointer(),
               turned->GetBufferPointer() + turned->GetBufferedRegion().GetNumberOfPixels());
  zem::writeImage<ScalarImage>(turned, folder.File("turned.nii.gz"));

  const auto run = [&folder](const std::string & movingName, bool match, const std::string & out)
  {
    std::vector<std::string> args{ "-f", "fixed.nii.gz", "-m", movingName, "-a", "3", "-t", out };
    if (match)
    {
      args.push_back("--use-histogram-matching");
    }
    RunOrFail(folder, args);
    return ReadField(folder.File(out));
  };
  const auto mappedMatched = run("mapped.nii.gz", true, "v_mapped_matched.mha");
  const auto mappedPlain   = run("mapped.nii.gz", false, "v_mapped.mha");
  const auto reference     = run("matched.nii.gz", false, "v_reference.mha");
  ASSERT_GT(LargestNorm(reference), 0.1);
  EXPECT_LT(LargestDifference<VectorField>(mappedMatched, reference), 1e-9 * LargestNorm(reference));
  EXPECT_GT(LargestDifference<VectorField>(mappedMatched, mappedPlain), 0.1 * LargestNorm(reference));

  const auto turnedMatched = run("turned.nii.gz", true, "v_turned_matched.mha");
  const auto turnedPlain   = run("turned.nii.gz", false, "v_turned.mha");
  ASSERT_GT(LargestNorm(turnedPlain), 0.1);
  EXPECT_LT(LargestDifference<VectorField>(turnedMatched, turnedPlain), 1e-6 * LargestNorm(turnedPlain));
}

// The moving image resampled on the fixed grid through transform by the library's own
// interpolator of each type.
ScalarImage::Pointer
LibraryResampled(const ScalarImage * fixed, const ScalarImage * moving, const AffineType * transform, unsigned int type)
{
  auto resampler = itk::ResampleImageFilter<ScalarImage, ScalarImage, double, double>::New();
  resampler->SetInput(moving);
  resampler->SetTransform(transform);
  resampler->SetOutputParametersFromImage(fixed);
  resampler->SetDefaultPixelValue(0.0);
  switch (type)
  {
    case 0:
      resampler->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<ScalarImage, double>::New());
      break;
    case 1:
      resampler->SetInterpolator(itk::LinearInterpolateImageFunction<ScalarImage, double>::New());
      break;
    case 2:
    {
      auto bspline = itk::BSplineInterpolateImageFunction<ScalarImage, double, double>::New();
      bspline->SetSplineOrder(3);
      resampler->SetInterpolator(bspline);
      break;
    }
    default:
      resampler->SetInterpolator(
        itk::WindowedSincInterpolateImageFunction<ScalarImage,
                                                  3,
                                                  itk::Function::HammingWindowFunction<3, double, double>,
                                                  itk::ConstantBoundaryCondition<ScalarImage>,
                                                  double>::New());
  }
  resampler->Update();
  return resampler->GetOutput();
}

TEST(ostrandOptionEffects, EachInterpolatorIsTheLibrarysAtSubVoxelShifts)
{
  // Without iterations the displacement is the initial translation, a fraction of a
  // voxel along every axis, so every output voxel falls between moving voxels.
  const RunFolder folder;
  auto            shift = AffineType::New();
  shift->SetTranslation(itk::Vector<double, 3>(std::array<double, 3>{ { 0.3, -0.45, 0.2 } }.data()));
  WriteAffine(folder.File("shift.tfm"), shift);
  const auto fixed  = Read(folder, "fixed.nii.gz");
  const auto moving = Read(folder, "moving.nii.gz");

  std::vector<ScalarImage::Pointer> outputs;
  for (unsigned int type = 0; type < 4; ++type)
  {
    SCOPED_TRACE(type);
    const std::string out = "out" + std::to_string(type) + ".nii.gz";
    RunOrFail(folder,
              { "-f",
                "fixed.nii.gz",
                "-m",
                "moving.nii.gz",
                "-a",
                "0",
                "--initial-linear-transform",
                "shift.tfm",
                "--interpolator-type",
                std::to_string(type),
                "-i",
                out });
    outputs.push_back(Read(folder, out));
    EXPECT_LT(LargestDifference<ScalarImage>(outputs.back(), LibraryResampled(fixed, moving, shift, type)), 1e-6);
  }
  // The four are told apart: each pair differs somewhere by a visible amount.
  for (unsigned int a = 0; a < 4; ++a)
  {
    for (unsigned int b = a + 1; b < 4; ++b)
    {
      EXPECT_GT(LargestDifference<ScalarImage>(outputs[a], outputs[b]), 0.05) << a << " and " << b;
    }
  }
}

TEST(ostrandOptionEffects, MaskKeepsTheVelocityFieldAtZeroOutsideIt)
{
  // One level, no smoothing of the fields: a voxel the mask leaves out gets no update,
  // and the composition of zero fields there stays zero.
  const RunFolder                folder;
  const std::vector<std::string> common{ "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "2", "-a", "3", "-d",
                                         "0",  "-u",           "0" };
  std::vector<std::string>       masked = common;
  masked.insert(masked.end(), { "-M", "mask.nii.gz", "-t", "v_masked.mha" });
  std::vector<std::string> free = common;
  free.insert(free.end(), { "-t", "v_free.mha" });
  RunOrFail(folder, masked);
  RunOrFail(folder, free);

  const auto  mask     = Read(folder, "mask.nii.gz");
  const auto  withMask = ReadField(folder.File("v_masked.mha"));
  const auto  without  = ReadField(folder.File("v_free.mha"));
  std::size_t outside  = 0;
  std::size_t moved    = 0;
  double      freeOut  = 0.0;
  double      freeIn   = 0.0;
  double      maskedIn = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<ScalarImage> m(mask, mask->GetLargestPossibleRegion()); !m.IsAtEnd(); ++m)
  {
    const double a = withMask->GetPixel(m.GetIndex()).GetNorm();
    const double b = without->GetPixel(m.GetIndex()).GetNorm();
    if (m.Get() > 0.0)
    {
      freeIn   = std::max(freeIn, b);
      maskedIn = std::max(maskedIn, a);
      continue;
    }
    ++outside;
    moved += a != 0.0;
    freeOut = std::max(freeOut, b);
  }
  ASSERT_GT(outside, mask->GetLargestPossibleRegion().GetNumberOfPixels() / 4);
  EXPECT_EQ(moved, 0u);
  // Without the mask the same voxels move, and with it the voxels inside still do.
  EXPECT_GT(freeOut, 0.1 * freeIn);
  EXPECT_GT(maskedIn, 0.1 * freeIn);
}

// The field as the multi-resolution driver starts from it on a single level: smoothed
// along each axis in turn by the library's recursive Gaussian, sigma half the fixed
// spacing over the field spacing (0.5 on the fixed grid).
VectorField::Pointer
AsStartingField(VectorField * field)
{
  VectorField::Pointer current = field;
  for (unsigned int d = 0; d < 3; ++d)
  {
    auto smoother = itk::RecursiveGaussianImageFilter<VectorField, VectorField>::New();
    smoother->SetDirection(d);
    smoother->SetSigma(0.5);
    smoother->SetInput(current);
    smoother->Update();
    current = smoother->GetOutput();
    current->DisconnectPipeline();
  }
  return current;
}

TEST(ostrandOptionEffects, InitialLinearTransformGivesItsDisplacementField)
{
  // Without iterations the outputs are the initial velocity field, as the driver starts
  // from it, and its exponential. For these transformations T the sampled field T(p) - p
  // is its own logarithm, so away from the grid's border, where the smoothing keeps a
  // linear field, the displacement is T(p) - p.
  struct Case
  {
    const char *                      name;
    std::function<void(AffineType *)> make;
  };
  const Case cases[] = {
    { "translation",
      [](AffineType * t) {
        t->SetTranslation(itk::Vector<double, 3>(std::array<double, 3>{ { 0.5, -0.75, 1.25 } }.data()));
      } },
    { "shear",
      [](AffineType * t)
      {
        AffineType::MatrixType m;
        m.SetIdentity();
        m[0][1] = 0.04;
        m[2][1] = -0.03; // both along the second axis, which neither changes: (M - I)^2 = 0
        t->SetCenter(itk::Point<double, 3>(std::array<double, 3>{ { 1.0, -2.0, 0.5 } }.data()));
        t->SetMatrix(m);
      } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const RunFolder folder;
    const auto      fixed     = Read(folder, "fixed.nii.gz");
    auto            transform = AffineType::New();
    c.make(transform);
    WriteAffine(folder.File("initial.tfm"), transform);
    RunOrFail(folder,
              { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-a", "0", "--initial-linear-transform", "initial.tfm" });

    auto sampled = VectorField::New();
    sampled->CopyInformation(fixed);
    sampled->SetRegions(fixed->GetLargestPossibleRegion());
    sampled->Allocate();
    itk::ImageRegionIteratorWithIndex<VectorField> s(sampled, sampled->GetLargestPossibleRegion());
    for (; !s.IsAtEnd(); ++s)
    {
      VectorField::PointType p;
      sampled->TransformIndexToPhysicalPoint(s.GetIndex(), p);
      s.Set(transform->TransformPoint(p) - p);
    }
    const auto velocity     = ReadField(folder.File("output_stationary_velocity_field.mha"));
    const auto displacement = ReadField(folder.File("output_displacement_field.mha"));
    ASSERT_GT(LargestNorm(sampled), 0.3);
    EXPECT_LT(LargestDifference<VectorField>(velocity, AsStartingField(sampled)), 1e-9);

    VectorField::RegionType inner = sampled->GetLargestPossibleRegion();
    inner.ShrinkByRadius(3);
    double worst = 0.0;
    for (itk::ImageRegionConstIteratorWithIndex<VectorField> e(sampled, inner); !e.IsAtEnd(); ++e)
    {
      worst = std::max(worst, (displacement->GetPixel(e.GetIndex()) - e.Get()).GetNorm());
    }
    EXPECT_LT(worst, 1e-6);
  }
}
} // namespace
