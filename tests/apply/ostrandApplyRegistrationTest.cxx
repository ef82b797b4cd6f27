// The application program against the registration program's own outputs.

#include "ostrandApplyTestSupport.h"

#include "framework/zemFieldExponential.h"

#include <gtest/gtest.h>

namespace
{
using namespace zemtest;

// One registration per interpolator: the moving image resampled by the registration
// program and by the application program through the velocity field it wrote.
class ApplyMatchesRegistration : public ::testing::TestWithParam<const char *>
{
};

TEST_P(ApplyMatchesRegistration, ResampledMovingImageIsExactlyTheRegistrationOutput)
{
  const RunFolder folder;
  const RunResult registered = RunOstrandIn(folder.Path(),
                                            { "-f",
                                              "fixed.nii.gz",
                                              "-m",
                                              "moving.nii.gz",
                                              "-a",
                                              "4x4",
                                              "--interpolator-type",
                                              GetParam(),
                                              "-i",
                                              "registered.nii.gz" });
  ASSERT_EQ(registered.status, 0) << registered.err;
  const RunResult applied = RunApplyIn(folder.Path(),
                                       { "-r",
                                         "fixed.nii.gz",
                                         "-i",
                                         "moving.nii.gz",
                                         "-o",
                                         "applied.nii.gz",
                                         "-t",
                                         "output_stationary_velocity_field.mha",
                                         "-n",
                                         GetParam() });
  ASSERT_EQ(applied.status, 0) << applied.err;

  // The field of the chain, sampled at the voxel centres p as T(p) - p, is the written
  // displacement field up to the rounding of that difference.
  const RunResult field =
    RunApplyIn(folder.Path(),
               { "-r", "fixed.nii.gz", "-t", "output_stationary_velocity_field.mha", "--write-field", "field.mha" });
  ASSERT_EQ(field.status, 0) << field.err;
  const auto written = ReadField(folder.File("output_displacement_field.mha"));
  EXPECT_LT(MaxDifference(ReadField(folder.File("field.mha")), written), 1e-12);
  // The registration moved the image by more than rounding.
  EXPECT_GT(MaxNorm(written, 0), 0.2);

  const auto ours   = zem::readImage<ScalarImage>(folder.File("applied.nii.gz"));
  const auto theirs = zem::readImage<ScalarImage>(folder.File("registered.nii.gz"));
  ASSERT_EQ(ours->GetLargestPossibleRegion(), theirs->GetLargestPossibleRegion());
  EXPECT_EQ(CountMismatches<ScalarImage>(ours, theirs), 0u);
}

INSTANTIATE_TEST_SUITE_P(Interpolators, ApplyMatchesRegistration, ::testing::Values("0", "1", "2", "3"));

TEST(OstrandInverseDisplacementField, IsTheFieldOfExpMinusVOnTheFixedGrid)
{
  const RunFolder folder;
  const RunResult registered = RunOstrandIn(
    folder.Path(),
    { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-a", "4x4", "--output-inverse-displacement-field", "inverse.mha" });
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_NE(registered.out.find("  Writing inverse displacement field    : OK"), std::string::npos) << registered.out;

  const auto inverse = ReadField(folder.File("inverse.mha"));
  const auto fixed   = zem::readImage<ScalarImage>(folder.File("fixed.nii.gz"));
  EXPECT_EQ(inverse->GetLargestPossibleRegion(), fixed->GetLargestPossibleRegion());
  EXPECT_TRUE(inverse->GetDirection() == fixed->GetDirection());

  // The inverse chain element of the application program gives the same field, up to the
  // rounding of T(p) - p.
  const RunResult applied = RunApplyIn(folder.Path(),
                                       { "-r",
                                         "fixed.nii.gz",
                                         "-t",
                                         "output_stationary_velocity_field.mha,inverse",
                                         "--write-field",
                                         "applied_inverse.mha" });
  ASSERT_EQ(applied.status, 0) << applied.err;
  const auto appliedInverse = ReadField(folder.File("applied_inverse.mha"));
  EXPECT_LT(MaxDifference(inverse, appliedInverse), 1e-12);

  // And it undoes the forward field: forward after inverse is near the identity inside.
  const RunResult composed = RunApplyIn(folder.Path(),
                                        { "-r",
                                          "fixed.nii.gz",
                                          "-t",
                                          "output_displacement_field.mha,displacement",
                                          "-t",
                                          "inverse.mha,displacement",
                                          "--write-field",
                                          "composed.mha" });
  ASSERT_EQ(composed.status, 0) << composed.err;
  const auto forward  = ReadField(folder.File("output_displacement_field.mha"));
  const auto identity = ReadField(folder.File("composed.mha"));
  EXPECT_GT(MaxNorm(forward, 3), 0.2);
  EXPECT_LT(MaxNorm(identity, 3), 0.05 * 0.75);
}

TEST(OstrandInverseDisplacementField, NotWrittenUnlessAsked)
{
  const RunFolder folder;
  const auto      before = FolderContents(folder.Path());
  const RunResult registered =
    RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-a", "2", "-i", "out.nii.gz" });
  ASSERT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(registered.out.find("inverse"), std::string::npos);
  const auto after = FolderContents(folder.Path());
  // The three usual outputs and the progress table, nothing else.
  EXPECT_EQ(after.size(), before.size() + 4);
}
} // namespace
