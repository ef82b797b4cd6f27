#include "ostrandTestRun.h"

#include "framework/zemImageIO.h"
#include "zemPhantom.h"

#include "itkShiftScaleImageFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the accurate preset does to a registration of the LCC rule, against the known
// displacement of the phantom pair.

namespace
{
using zemtest::RunOstrandIn;
using zemtest::RunResult;
using zemtest::TempFolder;

// A 1 mm grid with room for three levels; the pair differs by a smooth displacement of
// up to 2.5 voxels and a 10 % bias, and has the finer texture the LCC rule needs.
zemtest::Grid
PresetGrid()
{
  return zemtest::PhantomGrid(32);
}

constexpr double amplitude = 2.5;

// (x + shift) scale at every voxel, by the image library.
ScalarImage::Pointer
ShiftScale(const ScalarImage * image, double shift, double scale)
{
  auto filter = itk::ShiftScaleImageFilter<ScalarImage, ScalarImage>::New();
  filter->SetInput(image);
  filter->SetShift(shift);
  filter->SetScale(scale);
  filter->Update();
  return filter->GetOutput();
}

// The displacement field of ostrand -r 2 with the options on the pair of the folder.
VectorField::Pointer
Register(const TempFolder &               folder,
         const std::string &              fixed,
         const std::string &              moving,
         const std::vector<std::string> & options)
{
  std::vector<std::string> args{ "-f", fixed, "-m", moving, "-r", "2", "--output-displacement-field", "u.mha" };
  args.insert(args.end(), options.begin(), options.end());
  const RunResult r = RunOstrandIn(folder.Path(), args);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  const auto transform = zem::readDisplacementField<double>(folder.File("u.mha"));
  return const_cast<VectorField *>(transform->GetParametersAsVectorField());
}

class ostrandPreset : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    zem::registerImageFormats();
    const zemtest::Grid g      = PresetGrid();
    const auto          fixed  = zemtest::MakePhantom(g, 15.0);
    const auto          moving = zemtest::MakeWarpedPhantom(g, amplitude, 0.1, 15.0);
    zem::writeImage<ScalarImage>(fixed, m_Folder.File("fixed.mha"));
    zem::writeImage<ScalarImage>(moving, m_Folder.File("moving.mha"));
    // A constant on the moving image and a factor on the fixed one: the phantom's
    // background of 100 becomes 1100 and 300.
    zem::writeImage<ScalarImage>(ShiftScale(moving, 1000.0, 1.0), m_Folder.File("moving_offset.mha"));
    zem::writeImage<ScalarImage>(ShiftScale(fixed, 0.0, 3.0), m_Folder.File("fixed_scaled.mha"));
  }

  TempFolder m_Folder;
};

TEST_F(ostrandPreset, AccurateRecoversMoreOfAKnownWarpThanClassic)
{
  const zemtest::Grid g        = PresetGrid();
  const auto          classic  = Register(m_Folder, "fixed.mha", "moving.mha", {});
  const auto          accurate = Register(m_Folder, "fixed.mha", "moving.mha", { "--preset", "accurate" });
  const double        left     = zemtest::RemainingOfKnownDisplacement(classic, g, amplitude);
  const double        leftNow  = zemtest::RemainingOfKnownDisplacement(accurate, g, amplitude);
  // Both register; the accurate preset leaves at most half of what classic leaves.
  EXPECT_LT(left, 0.9);
  EXPECT_LT(leftNow, 0.5 * left) << "classic leaves " << left << ", accurate " << leftNow;
}

TEST_F(ostrandPreset, CentredMomentsRecoverMoreOfAKnownWarpUnderABias)
{
  // The pair's smooth 10 % bias on a background of 100 shifts the local means by up to
  // 10, which the uncentred moments take for structure.
  const zemtest::Grid g         = PresetGrid();
  const auto          centred   = Register(m_Folder, "fixed.mha", "moving.mha", { "--preset", "accurate" });
  const auto          uncentred = Register(
    m_Folder, "fixed.mha", "moving.mha", { "--preset", "accurate", "--centred-moments", "off" });
  const double left    = zemtest::RemainingOfKnownDisplacement(uncentred, g, amplitude);
  const double leftNow = zemtest::RemainingOfKnownDisplacement(centred, g, amplitude);
  EXPECT_LT(leftNow, 0.7 * left) << "uncentred leaves " << left << ", centred " << leftNow;
}

TEST_F(ostrandPreset, SmallerSquaringMarginChangesTheRunButNotItsAccuracy)
{
  // The margin reaches the iterations' exponentials: the fields differ, by far less than
  // what is left of the warp. Both runs write their fields with the full count.
  const zemtest::Grid g = PresetGrid();
  const auto full = Register(m_Folder, "fixed.mha", "moving.mha", { "--preset", "accurate", "--squaring-margin", "3" });
  const auto coarse    = Register(m_Folder, "fixed.mha", "moving.mha", { "--preset", "accurate" });
  const double left    = zemtest::RemainingOfKnownDisplacement(full, g, amplitude);
  const double leftNow = zemtest::RemainingOfKnownDisplacement(coarse, g, amplitude);
  const double moved   = zemtest::RmsDistance(full, coarse, 0);
  EXPECT_GT(moved, 0.0);
  EXPECT_LT(leftNow, left + 0.02) << "margin 3 leaves " << left << ", margin 1 " << leftNow;
}

TEST_F(ostrandPreset, AccurateIgnoresAnOffsetAndAScaleOfTheImages)
{
  // A short schedule: the mapping of the intensities does not depend on it.
  const std::vector<std::string> accurate{ "--preset", "accurate", "-a", "10x5x5" };
  const auto                     plain   = Register(m_Folder, "fixed.mha", "moving.mha", accurate);
  const auto                     changed = Register(m_Folder, "fixed_scaled.mha", "moving_offset.mha", accurate);
  // Asked: less than 0.05 mm. The images the rule sees are the same but for rounding.
  EXPECT_LT(zemtest::RmsDistance(plain, changed, 0), 1e-6);

  // Without the standardised intensities the same change moves the result: the check
  // above sees a difference where there is one.
  const std::vector<std::string> raw{ "--preset", "accurate", "-a", "10x5x5", "--standardize-intensities", "off" };
  const auto                     rawPlain   = Register(m_Folder, "fixed.mha", "moving.mha", raw);
  const auto                     rawChanged = Register(m_Folder, "fixed_scaled.mha", "moving_offset.mha", raw);
  EXPECT_GT(zemtest::RmsDistance(rawPlain, rawChanged, 0), 0.05);
}
} // namespace
