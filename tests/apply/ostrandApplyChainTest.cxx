// The order of a chain, and points against images.

#include "ostrandApplyTestSupport.h"

#include "transform/zemDisplacementFieldTransform.h"
#include "framework/zemFileFormats.h"

#include "itkAffineTransform.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using namespace zemtest;

constexpr double voxel  = 0.75; // smallest spacing of ApplyGrid
constexpr double widest = 1.25; // largest spacing of ApplyGrid

class Chain : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    zem::registerImageFormats();
    zem::registerTransformFormats();
    m_Grid = ApplyGrid(32);
    zem::writeImage<ScalarImage>(MakePhantom(m_Grid), m_Folder.File("image.nii.gz"));
    m_Field = MakeKnownDisplacement(m_Grid, 2.0);
    zem::writeImage<VectorField>(m_Field, m_Folder.File("field.mha"));

    // A rotation about the grid's centre and a shift of a few millimetres.
    m_Linear = itk::AffineTransform<double, 3>::New();
    m_Linear->SetCenter(PhantomFrame(m_Grid).centre);
    m_Linear->Rotate(0, 1, 0.3);
    auto shift = m_Linear->GetTranslation();
    shift[0]   = 2.0;
    shift[1]   = -1.5;
    shift[2]   = 1.0;
    m_Linear->SetTranslation(shift);
    WriteTransform(m_Linear, m_Folder.File("linear.tfm"));
  }

  RunResult
  Apply(const std::vector<std::string> & args)
  {
    const RunResult run = RunApplyIn(m_Folder.Path(), args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }

  Grid                                     m_Grid;
  VectorField::Pointer                     m_Field;
  itk::AffineTransform<double, 3>::Pointer m_Linear;
  TempFolder                               m_Folder;
};

// The transformation given last is applied to the point first.
TEST_F(Chain, TheTransformationGivenLastIsAppliedFirst)
{
  auto field = zem::DisplacementFieldTransform<double, 3>::New();
  field->SetParametersAsVectorField(m_Field);

  Apply({ "-r", "image.nii.gz", "-t", "linear.tfm", "-t", "field.mha,displacement", "--write-field", "lf.mha" });
  EXPECT_LT(MaxFieldError(ReadField(m_Folder.File("lf.mha")),
                          [this, &field](const VectorField::PointType & p)
                          { return m_Linear->TransformPoint(field->TransformPoint(p)) - p; }),
            1e-9);

  Apply({ "-r", "image.nii.gz", "-t", "field.mha,displacement", "-t", "linear.tfm", "--write-field", "fl.mha" });
  EXPECT_LT(MaxFieldError(ReadField(m_Folder.File("fl.mha")),
                          [this, &field](const VectorField::PointType & p)
                          { return field->TransformPoint(m_Linear->TransformPoint(p)) - p; }),
            1e-9);

  // The two orders differ by far more than that.
  EXPECT_GT(MaxDifference(ReadField(m_Folder.File("lf.mha")), ReadField(m_Folder.File("fl.mha"))), 0.5);
}

// The worked example of the documentation: A scales by 2 about the origin, u is (0, 2, 0)
// mm everywhere; at p = (10, 10, 10) the input is sampled at (20, 24, 20) with
// "-t A -t u" and at (20, 22, 20) with "-t u -t A".
TEST_F(Chain, WorkedExampleOfTheDocumentation)
{
  Grid g;
  g.size   = { { 3, 3, 3 } };
  g.origin = { { 9.0, 9.0, 9.0 } };
  zem::writeImage<ScalarImage>(MakeScalar(g, [](const ScalarImage::PointType &) { return 0.0; }),
                               m_Folder.File("small.nii.gz"));
  zem::writeImage<VectorField>(MakeField(g, [](const VectorField::PointType &) { return Vec(0.0, 2.0, 0.0); }),
                               m_Folder.File("u.mha"));
  auto scale = itk::AffineTransform<double, 3>::New();
  scale->Scale(2.0);
  WriteTransform(scale, m_Folder.File("A.tfm"));

  const struct
  {
    const char * first;
    const char * second;
    double       expected[3];
  } orders[] = { { "A.tfm", "u.mha,displacement", { 20.0, 24.0, 20.0 } },
                 { "u.mha,displacement", "A.tfm", { 20.0, 22.0, 20.0 } } };
  for (const auto & order : orders)
  {
    Apply({ "-r", "small.nii.gz", "-t", order.first, "-t", order.second, "--write-field", "example.mha" });
    const auto                   field  = ReadField(m_Folder.File("example.mha"));
    const VectorField::IndexType centre = { { 1, 1, 1 } };
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_NEAR(10.0 + field->GetPixel(centre)[d], order.expected[d], 1e-12)
        << order.first << " then " << order.second;
    }
  }
}

TEST_F(Chain, LinearAndFieldEqualApplyingThemOneAfterTheOther)
{
  // Smooth enough that two linear interpolations cost little next to the difference of
  // the two orders.
  const double pi = 3.14159265358979323846;
  zem::writeImage<ScalarImage>(MakeScalar(m_Grid,
                                          [pi](const ScalarImage::PointType & p)
                                          {
                                            return 100.0 + 50.0 * std::sin(2.0 * pi * p[0] / 40.0) *
                                                             std::cos(2.0 * pi * p[1] / 45.0 + 0.3) *
                                                             std::cos(2.0 * pi * p[2] / 35.0 - 0.2);
                                          }),
                               m_Folder.File("smooth.nii.gz"));
  // In the documented order: "-t linear -t field" samples the input at linear(p + u(p)),
  // which is the image warped by the linear transformation, then by the field.
  Apply({ "-r",
          "image.nii.gz",
          "-i",
          "smooth.nii.gz",
          "-o",
          "chain.nii.gz",
          "-t",
          "linear.tfm",
          "-t",
          "field.mha,displacement" });
  Apply({ "-r", "image.nii.gz", "-i", "smooth.nii.gz", "-o", "first.nii.gz", "-t", "linear.tfm" });
  Apply({ "-r", "image.nii.gz", "-i", "first.nii.gz", "-o", "second.nii.gz", "-t", "field.mha,displacement" });
  Apply({ "-r",
          "image.nii.gz",
          "-i",
          "smooth.nii.gz",
          "-o",
          "reversed.nii.gz",
          "-t",
          "field.mha,displacement",
          "-t",
          "linear.tfm" });

  const auto chain    = zem::readImage<ScalarImage>(m_Folder.File("chain.nii.gz"));
  const auto steps    = zem::readImage<ScalarImage>(m_Folder.File("second.nii.gz"));
  const auto reversed = zem::readImage<ScalarImage>(m_Folder.File("reversed.nii.gz"));
  // Away from the border, where the shifted image has lost its values.
  const double same  = RmsDifference(chain, steps, 6);
  const double other = RmsDifference(chain, reversed, 6);
  RecordProperty("chain_vs_steps_rms", Figure(same));
  RecordProperty("chain_vs_reversed_rms", Figure(other));
  EXPECT_LT(same, 0.2 * other);
}

// A bright voxel moved by the image path lands where the point path sends its centre.
TEST_F(Chain, PointsGoWhereTheImagePathMovesTheirAnatomy)
{
  zem::writeImage<VectorField>(MakeKnownDisplacement(m_Grid, 3.0), m_Folder.File("velocity.mha"));
  const ScalarImage::IndexType bright = { { 13, 17, 15 } };
  auto                         dark   = MakeScalar(m_Grid, [](const ScalarImage::PointType &) { return 0.0; });
  dark->SetPixel(bright, 1000.0);
  zem::writeImage<ScalarImage>(dark, m_Folder.File("bright.nii.gz"));
  ScalarImage::PointType centre;
  dark->TransformIndexToPhysicalPoint(bright, centre);
  std::ostringstream points;
  points << std::setprecision(17) << "x,y,z,name\n" << centre[0] << ',' << centre[1] << ',' << centre[2] << ",bright\n";
  WriteText(m_Folder.File("points.csv"), points.str());

  const std::vector<std::string> chain{ "-t", "linear.tfm", "-t", "velocity.mha" };
  std::vector<std::string>       imageArgs{ "-r", "image.nii.gz", "-i", "bright.nii.gz", "-o", "moved.nii.gz" };
  std::vector<std::string>       pointArgs{ "--points", "points.csv", "moved.csv" };
  imageArgs.insert(imageArgs.end(), chain.begin(), chain.end());
  pointArgs.insert(pointArgs.end(), chain.begin(), chain.end());
  Apply(imageArgs);
  Apply(pointArgs);

  // The mapped point, with the other columns and the header carried through.
  const std::string text = ReadFile(m_Folder.File("moved.csv"));
  ASSERT_EQ(text.rfind("x,y,z,name\n", 0), 0u) << text;
  ASSERT_NE(text.find(",bright\n"), std::string::npos) << text;
  ScalarImage::PointType mapped;
  char                   comma;
  std::istringstream(text.substr(text.find('\n') + 1)) >> mapped[0] >> comma >> mapped[1] >> comma >> mapped[2];

  // The image path: the intensity-weighted centre of the moved bright voxel, and the
  // brightest output voxel.
  const auto             moved = zem::readImage<ScalarImage>(m_Folder.File("moved.nii.gz"));
  ScalarImage::PointType weighted;
  weighted.Fill(0.0);
  double                 total = 0.0;
  double                 peak  = 0.0;
  ScalarImage::PointType brightest;
  for (itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(moved, moved->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    ScalarImage::PointType p;
    moved->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    for (unsigned int d = 0; d < 3; ++d)
    {
      weighted[d] += it.Get() * p[d];
    }
    total += it.Get();
    if (it.Get() > peak)
    {
      peak      = it.Get();
      brightest = p;
    }
  }
  ASSERT_GT(total, 0.0);
  for (unsigned int d = 0; d < 3; ++d)
  {
    weighted[d] /= total;
  }
  RecordProperty("point_vs_image_centre_mm", Figure(weighted.EuclideanDistanceTo(mapped)));
  EXPECT_LT(weighted.EuclideanDistanceTo(mapped), 0.5 * voxel);
  EXPECT_LT(brightest.EuclideanDistanceTo(mapped), widest);
  // The point moved by several voxels: the other direction would miss by far.
  EXPECT_GT(centre.EuclideanDistanceTo(mapped), 3.0 * widest);
}
} // namespace
