// Label maps: the label mode keeps the set of labels and the volumes the Jacobian predicts.

#include "ostrandApplyTestSupport.h"

#include "itkDisplacementFieldJacobianDeterminantFilter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace
{
using namespace zemtest;

using LabelImage = itk::Image<unsigned char, 3>;

constexpr double pi = 3.14159265358979323846;

// A grid with the identity direction, so that the library's Jacobian filter, which reads
// derivatives along the index axes, gives the physical Jacobian.
Grid
LabelGrid()
{
  Grid g;
  g.size    = { { 36, 36, 36 } };
  g.spacing = { { 1.0, 1.0, 1.25 } };
  g.origin  = { { -17.5, -17.5, -21.875 } };
  return g;
}

// Smooth, zero at the border, expanding about the centre along the first two axes: the
// map into the input covers up to twice the volume there, and half as much near the border.
VectorField::PixelType
CompressingDisplacement(const VectorField::PointType & p)
{
  const double q[3]     = { p[0] / 17.5, p[1] / 17.5, p[2] / 21.875 };
  double       envelope = 1.0;
  for (double c : q)
  {
    envelope *= std::abs(c) < 1.0 ? std::cos(0.5 * pi * c) : 0.0;
  }
  return Vec(2.5 * envelope * std::sin(pi * q[0]), 2.0 * envelope * std::sin(pi * q[1]), 0.0);
}

// Three labels on background 0: a ball, a shell around it, a second ball.
unsigned char
LabelAt(const ScalarImage::PointType & p)
{
  const double r1 = std::hypot(p[0] - 3.0, p[1] + 2.0, p[2] - 1.0);
  const double r2 = std::hypot(p[0] + 10.0, p[1] - 10.0, p[2] + 5.0);
  if (r1 < 6.5)
  {
    return 3;
  }
  if (r1 < 10.5)
  {
    return 7;
  }
  return r2 < 6.0 ? 200 : 0;
}

std::map<int, std::size_t>
CountLabels(const LabelImage * image)
{
  std::map<int, std::size_t> counts;
  const std::size_t          voxels = image->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t k = 0; k < voxels; ++k)
  {
    ++counts[image->GetBufferPointer()[k]];
  }
  return counts;
}

class LabelMode : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    zem::registerImageFormats();
    const Grid g = LabelGrid();
    WriteAny<LabelImage>(MakeImage<LabelImage>(g, LabelAt), m_Folder.File("labels.nii.gz"));
    zem::writeImage<VectorField>(MakeField(g, CompressingDisplacement), m_Folder.File("field.mha"));
  }

  LabelImage::Pointer
  Warp(const std::string & interpolation, const std::string & output)
  {
    const RunResult run = RunApplyIn(m_Folder.Path(),
                                     { "-r",
                                       "labels.nii.gz",
                                       "-i",
                                       "labels.nii.gz",
                                       "-o",
                                       output,
                                       "-t",
                                       "field.mha,displacement",
                                       "-n",
                                       interpolation,
                                       "--write-field",
                                       "chain.mha" });
    EXPECT_EQ(run.status, 0) << run.err;
    const auto information = zem::readImageInformation(m_Folder.File(output));
    EXPECT_EQ(information->GetComponentType(), itk::IOComponentEnum::UCHAR);
    return ReadAny<LabelImage>(m_Folder.File(output));
  }

  TempFolder m_Folder;
};

TEST_F(LabelMode, KeepsExactlyTheSetOfLabels)
{
  const auto    input  = CountLabels(ReadAny<LabelImage>(m_Folder.File("labels.nii.gz")));
  const auto    output = CountLabels(Warp("label", "warped.nii.gz"));
  std::set<int> inputLabels;
  std::set<int> outputLabels;
  for (const auto & entry : input)
  {
    inputLabels.insert(entry.first);
  }
  for (const auto & entry : output)
  {
    outputLabels.insert(entry.first);
  }
  EXPECT_EQ(outputLabels, inputLabels);

  // Linear interpolation of the same map, rounded, invents values between the labels.
  const auto  linear   = CountLabels(Warp("linear", "linear.nii.gz"));
  std::size_t invented = 0;
  for (const auto & entry : linear)
  {
    invented += inputLabels.count(entry.first) == 0;
  }
  EXPECT_GT(invented, 0u);
}

TEST_F(LabelMode, VolumesChangeAsTheJacobianPredicts)
{
  const auto input  = ReadAny<LabelImage>(m_Folder.File("labels.nii.gz"));
  const auto output = Warp("label", "warped.nii.gz");

  // Over the output, the Jacobian of the map x -> x + u(x) into the input turns each
  // voxel's volume into the volume it covers in the input: summed over a label, the
  // input's volume of that label.
  auto jacobian = itk::DisplacementFieldJacobianDeterminantFilter<VectorField, double, ScalarImage>::New();
  jacobian->SetInput(ReadField(m_Folder.File("chain.mha")));
  jacobian->SetUseImageSpacingOn();
  jacobian->Update();
  const double * determinant = jacobian->GetOutput()->GetBufferPointer();

  const std::map<int, std::size_t> inputCounts = CountLabels(input);
  std::map<int, double>            predicted;
  std::map<int, std::size_t>       outputCounts;
  double                           smallest = 1.0;
  double                           largest  = 1.0;
  for (std::size_t k = 0; k < output->GetBufferedRegion().GetNumberOfPixels(); ++k)
  {
    predicted[output->GetBufferPointer()[k]] += determinant[k];
    ++outputCounts[output->GetBufferPointer()[k]];
    smallest = std::min(smallest, determinant[k]);
    largest  = std::max(largest, determinant[k]);
  }
  EXPECT_LT(smallest, 0.8);
  EXPECT_GT(largest, 1.5);

  double largestChange = 0.0;
  for (const int label : { 3, 7, 200 })
  {
    const double before = static_cast<double>(inputCounts.at(label));
    const double change = static_cast<double>(outputCounts[label]) / before - 1.0;
    const double error  = predicted[label] / before - 1.0;
    RecordProperty("label_" + std::to_string(label) + "_volume_change", Figure(change));
    RecordProperty("label_" + std::to_string(label) + "_jacobian_error", Figure(error));
    EXPECT_LT(std::abs(error), 0.04) << "label " << label << ", volume change " << change;
    largestChange = std::max(largestChange, std::abs(change));
  }
  // The warp does change the volumes, by more than the tolerance.
  EXPECT_GT(largestChange, 0.2);
}
} // namespace
