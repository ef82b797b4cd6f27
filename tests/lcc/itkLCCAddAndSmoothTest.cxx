/*
 * Checks that adding an update field to a velocity field and smoothing the sum in one call gives,
 * bit for bit, what a separate addition followed by a smoothing gives. SmoothingProbe exposes the
 * filter's combined step; each case builds two analytic fields, sends them through the probe, then
 * repeats the work with the toolkit's adder and the same probe's SmoothGivenField. DifferentBits
 * compares the two buffers. The cases vary grid size, spacing, rotation, units and thread count,
 * so the equality is not tied to one layout.
 */
#include "lcc/itkSymmetricLCCzedEzadizRegistrationFilter.h"
#include "zemDifferentBits.h"
#include "zemTestImages.h"

#include "itkAddImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using FilterType = itk::SymmetricLCCzedEzadizRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

/** Lets the test smooth fields through the filter as its update does. */
class SmoothingProbe : public FilterType
{
public:
  using Self    = SmoothingProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  /** v + u smoothed with the velocity field deviations in one call. */
  void
  AddAndSmooth(VectorField * v, const VectorField * u)
  {
    // Grafting makes the filter's output share v's pixel buffer, so the step below finds the
    // velocity in the output. It has to come first, because only u is passed on.
    this->GraftOutput(v);
    this->AddUpdateAndSmoothVelocityField(u);
  }
};

std::size_t
DifferentBits(const VectorField * a, const VectorField * b)
{
  // Each pixel is read as three consecutive doubles, so 16 x 16 x 16 voxels give 12288 values to
  // compare.
  return zemtest::DifferentBits(reinterpret_cast<const double *>(a->GetBufferPointer()),
                                reinterpret_cast<const double *>(b->GetBufferPointer()),
                                3 * a->GetBufferedRegion().GetNumberOfPixels());
}

TEST(LCCAddAndSmooth, TheSumFormedInTheSmoothingIsTheAdderThenTheSmoothing)
{
  struct Case
  {
    zemtest::Grid grid;
    double        sd[3];
    bool          worldUnits;
    unsigned int  threads;
  };
  std::vector<Case> cases(4);
  cases[0].grid.size = { { 16, 16, 16 } };
  cases[0].sd[0] = cases[0].sd[1] = cases[0].sd[2] = 1.5;
  cases[0].worldUnits                              = true;
  cases[0].threads                                 = 1;
  // Unequal odd sizes, unequal spacing and a different deviation per axis would bring out a
  // mixed-up axis, which the cubic first case cannot show.
  cases[1].grid.size                               = { { 19, 23, 17 } };
  cases[1].grid.spacing                            = { { 1.25, 1.0, 1.5 } };
  cases[1].sd[0]                                   = 2.0;
  cases[1].sd[1]                                   = 1.0;
  cases[1].sd[2]                                   = 3.0;
  cases[1].worldUnits                              = true;
  cases[1].threads                                 = 3;
  cases[2].grid.size                               = { { 33, 18, 21 } };
  cases[2].grid.spacing                            = { { 0.8, 1.3, 1.0 } };
  cases[2].grid.rotated                            = true;
  cases[2].sd[0] = cases[2].sd[1] = cases[2].sd[2] = 1.2;
  cases[2].worldUnits                              = false;
  cases[2].threads                                 = 2;
  cases[3].grid.size                               = { { 17, 29, 16 } };
  cases[3].grid.spacing                            = { { 2.0, 0.7, 1.1 } };
  cases[3].sd[0]                                   = 0.9;
  cases[3].sd[1]                                   = 2.5;
  cases[3].sd[2]                                   = 1.7;
  cases[3].worldUnits                              = false;
  cases[3].threads                                 = 5;

  for (const Case & c : cases)
  {
    const zemtest::WorkUnitScope scope(c.threads);
    auto                         velocity = [](const VectorField::PointType & p)
    { return zemtest::Vec(std::sin(0.3 * p[0]) * p[2], -0.5 * p[1] + 0.1, std::cos(0.2 * p[0] * p[1])); };
    auto update = [](const VectorField::PointType & p)
    { return zemtest::Vec(1e-3 * p[1], std::sin(0.7 * p[2]) / 3.0, -0.25 * std::cos(p[0])); };
    auto v = zemtest::MakeField(c.grid, velocity);
    auto u = zemtest::MakeField(c.grid, update);

    auto probe = SmoothingProbe::New();
    if (c.worldUnits)
    {
      probe->SetStandardDeviationsWorldUnit(c.sd);
    }
    else
    {
      probe->SetStandardDeviationsVoxelUnit(c.sd);
    }
    probe->AddAndSmooth(v, u);

    // The adder's sum, then the filter's own smoothing of it.
    auto adder = itk::AddImageFilter<VectorField, VectorField, VectorField>::New();
    // Built afresh from the formula, because v shares its buffer with the probe's output and
    // cannot be counted on to still hold the original velocity.
    adder->SetInput1(zemtest::MakeField(c.grid, velocity));
    adder->SetInput2(u);
    adder->Update();
    VectorField::Pointer expected = adder->GetOutput();
    // Detaches the sum from the adder, so the in-place smoothing below works on a field that no
    // pipeline will regenerate.
    expected->DisconnectPipeline();
    // The probe keeps the units chosen above, so c.sd is read the same way in both computations.
    probe->SmoothGivenField(expected, c.sd);

    EXPECT_EQ(DifferentBits(probe->GetOutput(), expected), 0u) << c.grid.size[0] << " voxels along x";
  }
}
} // namespace
