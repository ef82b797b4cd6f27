// Forward then inverse through a velocity field and through a displacement field.

#include "ostrandApplyTestSupport.h"

#include "framework/zemFileFormats.h"

#include "itkAffineTransform.h"

#include <gtest/gtest.h>

namespace
{
using namespace zemtest;

// The smallest spacing of ApplyGrid: the voxel the tolerances are given in.
constexpr double voxel = 0.75;
// Away from the border, where the fields are extended by their border values.
constexpr unsigned int margin = 3;

class RoundTrip : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    zem::registerImageFormats();
    zem::registerTransformFormats();
    // Fine enough for the two-voxel field that linear interpolation of it is accurate.
    const Grid g = ApplyGrid(40);
    zem::writeImage<ScalarImage>(MakePhantom(g), m_Folder.File("image.nii.gz"));
    // Smooth, two voxels long at most, vanishing at the border.
    zem::writeImage<VectorField>(MakeKnownDisplacement(g, 2.0), m_Folder.File("field.mha"));
    // A grid whose voxel centres lie between those of the field.
    Grid between = g;
    for (unsigned int d = 0; d < 3; ++d)
    {
      between.origin[d] += 0.4 * g.spacing[d];
    }
    zem::writeImage<ScalarImage>(MakePhantom(between), m_Folder.File("between.nii.gz"));
  }

  VectorField::ConstPointer
  Compose(const std::vector<std::string> & chain,
          std::string *                    out       = nullptr,
          const std::string &              reference = "image.nii.gz")
  {
    std::vector<std::string> args{ "-r", reference, "--write-field", "composed.mha" };
    for (const std::string & element : chain)
    {
      args.push_back("-t");
      args.push_back(element);
    }
    const RunResult run = RunApplyIn(m_Folder.Path(), args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (out)
    {
      *out = run.out;
    }
    return ReadField(m_Folder.File("composed.mha"));
  }

  TempFolder m_Folder;
};

TEST_F(RoundTrip, VelocityFieldThenItsInverseIsTheIdentityInside)
{
  EXPECT_GT(MaxNorm(Compose({ "field.mha" }), margin), 1.0 * voxel);
  for (const char * reference : { "image.nii.gz", "between.nii.gz" })
  {
    for (const auto & chain : { std::vector<std::string>{ "field.mha", "field.mha,inverse" },
                                std::vector<std::string>{ "field.mha,inverse", "field.mha" } })
    {
      const double worst = MaxNorm(Compose(chain, nullptr, reference), margin) / voxel;
      RecordProperty(std::string("velocity_round_trip_voxels_") + chain[0] + "_" + reference, Figure(worst));
      EXPECT_LT(worst, 0.05) << chain[0] << " then " << chain[1] << " on " << reference;
    }
  }
}

TEST_F(RoundTrip, DisplacementFieldThenItsFixedPointInverseIsTheIdentityInside)
{
  EXPECT_GT(MaxNorm(Compose({ "field.mha,displacement" }), margin), 1.0 * voxel);
  std::string                     out;
  const VectorField::ConstPointer composed =
    Compose({ "field.mha,displacement", "field.mha,displacement,inverse" }, &out);
  const double worst = MaxNorm(composed, margin) / voxel;
  RecordProperty("displacement_round_trip_voxels", Figure(worst));
  EXPECT_LT(worst, 0.05);
  // Between the voxel centres of the fields, where both are interpolated.
  const double between =
    MaxNorm(Compose({ "field.mha,displacement", "field.mha,displacement,inverse" }, nullptr, "between.nii.gz"),
            margin) /
    voxel;
  RecordProperty("displacement_round_trip_between_voxels", Figure(between));
  EXPECT_LT(between, 0.05);

  // The residual of the fixed-point inverse is reported, in millimetres and in voxels.
  const double residual = NumberAfter(out, "Fixed-point inverse of field.mha: residual max ");
  const double voxels   = NumberAfter(out, " mm (");
  RecordProperty("fixed_point_residual_mm", Figure(residual));
  ASSERT_FALSE(std::isnan(residual)) << out;
  EXPECT_LT(residual, 0.05 * voxel);
  EXPECT_NEAR(voxels, residual / voxel, 1e-3 * residual / voxel + 1e-6);
}

TEST_F(RoundTrip, ImageWarpedForwardThenBackIsTheImageWithinInterpolationError)
{
  // Half a voxel along every axis and back: the worst case of two linear interpolations,
  // the measure of what interpolation alone costs.
  auto half  = itk::AffineTransform<double, 3>::New();
  auto shift = half->GetTranslation();
  shift[0]   = 0.5;
  shift[1]   = 0.625;
  shift[2]   = 0.375;
  half->SetTranslation(shift);
  WriteTransform(half, m_Folder.File("half.tfm"));
  const auto warpTwice = [this](const std::string & name, const std::string & there, const std::string & back)
  {
    for (const auto & step :
         { std::make_pair(std::string("image.nii.gz"), there), std::make_pair(std::string("there.nii.gz"), back) })
    {
      const std::string output = step.first == "image.nii.gz" ? "there.nii.gz" : name;
      const RunResult   run =
        RunApplyIn(m_Folder.Path(), { "-r", "image.nii.gz", "-i", step.first, "-o", output, "-t", step.second });
      EXPECT_EQ(run.status, 0) << run.err;
    }
    return zem::readImage<ScalarImage>(m_Folder.File(name));
  };
  const auto   image         = zem::readImage<ScalarImage>(m_Folder.File("image.nii.gz"));
  const auto   interpolated  = warpTwice("interpolated.nii.gz", "half.tfm", "half.tfm,inverse");
  const auto   restored      = warpTwice("restored.nii.gz", "field.mha", "field.mha,inverse");
  const auto   warped        = zem::readImage<ScalarImage>(m_Folder.File("there.nii.gz"));
  const double moved         = RmsDifference(warped, image, margin);
  const double interpolation = RmsDifference(interpolated, image, margin);
  const double left          = RmsDifference(restored, image, margin);
  RecordProperty("image_round_trip_rms", Figure(left));
  RecordProperty("half_voxel_interpolation_rms", Figure(interpolation));
  EXPECT_GT(moved, 2.0 * left);
  EXPECT_LT(left, 1.1 * interpolation);
}
} // namespace
