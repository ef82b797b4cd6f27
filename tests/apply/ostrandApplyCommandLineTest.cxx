// The command line of the application program and the chain elements as typed.

#include "ostrandApplyChain.h"
#include "ostrandApplyCommandLine.h"
#include "ostrandApplyTestSupport.h"

#include "framework/zemFileFormats.h"

#include "itkAffineTransform.h"

#include <gtest/gtest.h>

namespace
{
using namespace zemtest;

// One row: an element as typed, and the three things parsing must make of it.
struct ElementCase
{
  const char *       text; // relative to the folder of the files
  const char *       path; // what is left of it as the path
  apply::ElementKind kind;
  bool               inverse;
};

// Writes real files first, because the expected kind depends on them: a vector image without a
// keyword is a velocity, a transform file is linear.
TEST(ApplyChainElement, KeywordsComeOffTheEndAndTheKindFollowsTheFile)
{
  zem::registerImageFormats();
  zem::registerTransformFormats();
  const TempFolder folder;
  zem::writeImage<VectorField>(MakeKnownDisplacement(ApplyGrid(6), 1.0), folder.File("v.mha"));
  // A comma inside a file name must survive. Cutting at the first comma would leave "a" as the
  // path, while taking known keywords off the end leaves "a,b.mha".
  zem::writeImage<VectorField>(MakeKnownDisplacement(ApplyGrid(6), 1.0), folder.File("a,b.mha"));
  WriteTransform(itk::AffineTransform<double, 3>::New(), folder.File("lin.tfm"));

  using K                   = apply::ElementKind;
  // The two keywords are accepted in either order, and "displacement" overrides the default kind
  // of a vector image.
  const ElementCase cases[] = {
    { "v.mha", "v.mha", K::Velocity, false },
    { "v.mha,inverse", "v.mha", K::Velocity, true },
    { "v.mha,displacement", "v.mha", K::Displacement, false },
    { "v.mha,displacement,inverse", "v.mha", K::Displacement, true },
    { "v.mha,inverse,displacement", "v.mha", K::Displacement, true },
    { "lin.tfm", "lin.tfm", K::Linear, false },
    { "lin.tfm,inverse", "lin.tfm", K::Linear, true },
    { "a,b.mha,inverse", "a,b.mha", K::Velocity, true },
    { "a,b.mha", "a,b.mha", K::Velocity, false },
  };
  for (const ElementCase & c : cases)
  {
    // The folder is put in front of the whole text, so the keywords remain at the end, where the
    // parser looks for them.
    const apply::ChainElement element = apply::parseChainElement(folder.File(c.text));
    EXPECT_EQ(element.path, folder.File(c.path)) << c.text;
    EXPECT_EQ(element.kind, c.kind) << c.text;
    EXPECT_EQ(element.inverse, c.inverse) << c.text;
  }

  // Inverting a chain reverses it and flips every element.
  const std::vector<apply::ChainElement> chain{ apply::parseChainElement(folder.File("lin.tfm")),
                                                apply::parseChainElement(folder.File("v.mha,inverse")) };
  // The chain is the linear map after the inverse of v, so its inverse is v after the inverse
  // linear map: v comes first and loses its flag, the linear file comes second and gains one.
  const std::vector<apply::ChainElement> inverted = apply::invertChain(chain);
  ASSERT_EQ(inverted.size(), 2u);
  EXPECT_EQ(inverted[0].path, folder.File("v.mha"));
  EXPECT_FALSE(inverted[0].inverse);
  EXPECT_EQ(inverted[1].path, folder.File("lin.tfm"));
  EXPECT_TRUE(inverted[1].inverse);
}

// Builds an argument vector as main would receive it. The words are taken by value because the
// parser wants writable characters.
apply::Param
Parse(std::vector<std::string> words)
{
  words.insert(words.begin(), "ostrand-apply");
  std::vector<char *> argv;
  // Pointers are collected only after the program name has been inserted, since the insertion can
  // move the strings and leave earlier pointers dangling.
  for (std::string & word : words)
  {
    argv.push_back(&word[0]);
  }
  apply::Param param;
  apply::parseParameters(static_cast<int>(argv.size()), argv.data(), param);
  return param;
}

// No files are written for these words: the parser is checked on text alone, and the transforms
// come back in the order typed with ",inverse" still attached.
TEST(ApplyCommandLine, DefaultsPointsInTwoWordsAndInterpolations)
{
  const apply::Param defaults = Parse({ "-r", "r.nii", "-i", "i.nii", "-o", "o.nii", "-t", "a", "-t", "b,inverse" });
  EXPECT_EQ(defaults.interpolation, apply::Interpolation::Linear);
  EXPECT_EQ(defaults.fillValue, 0.0);
  EXPECT_EQ(defaults.labelSigma, 0.5);
  EXPECT_FALSE(defaults.labelSigmaInMillimetres);
  EXPECT_EQ(defaults.transforms, (std::vector<std::string>{ "a", "b,inverse" }));

  // The "-t" that follows shows that "--points" takes exactly two words and leaves the next option
  // to be read normally.
  const apply::Param points = Parse({ "--points", "in.csv", "out.csv", "-t", "v.mha" });
  EXPECT_EQ(points.inputPointsPath, "in.csv");
  EXPECT_EQ(points.outputPointsPath, "out.csv");
  EXPECT_EQ(points.transforms, std::vector<std::string>{ "v.mha" });

  // Numbers are accepted beside names: "0" gives the same value as "nearest", and "3" selects
  // Sinc.
  const struct
  {
    const char *         typed;
    apply::Interpolation value;
  } interpolations[] = { { "nearest", apply::Interpolation::NearestNeighbor },
                         { "0", apply::Interpolation::NearestNeighbor },
                         { "bspline", apply::Interpolation::BSpline },
                         { "3", apply::Interpolation::Sinc },
                         { "label", apply::Interpolation::Label } };
  for (const auto & c : interpolations)
  {
    EXPECT_EQ(Parse({ "-r", "r", "-i", "i", "-o", "o", "-n", c.typed }).interpolation, c.value) << c.typed;
  }
  // The suffix is split from the number: "0.8mm" gives 0.8 and sets the millimetre flag, "2vox"
  // gives 2.0. The bad-input cases refuse "2cm".
  const apply::Param millimetres = Parse({ "-r", "r", "-i", "i", "-o", "o", "--label-sigma", "0.8mm" });
  EXPECT_EQ(millimetres.labelSigma, 0.8);
  EXPECT_TRUE(millimetres.labelSigmaInMillimetres);
  EXPECT_EQ(Parse({ "-r", "r", "-i", "i", "-o", "o", "--label-sigma", "2vox" }).labelSigma, 2.0);
}
} // namespace
