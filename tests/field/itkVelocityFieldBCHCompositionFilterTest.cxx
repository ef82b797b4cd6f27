/*
 * Checks a filter that combines two velocity fields v and u by a truncated
 * Baker-Campbell-Hausdorff series: v + u, then half the Lie bracket [v, u], then a twelfth of [v,
 * [v, u]]. Input fields are sampled from functions of physical position on one shared grid, and
 * results are compared with plain sums, with closed-form affine brackets or with a second run of
 * the filter. Most tests go through a helper that builds a fresh filter for each call, so its
 * result can act as the reference for a filter that is kept and run again.
 */
#include "field/itkVelocityFieldBCHCompositionFilter.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace
{
using BCHFilter     = itk::VelocityFieldBCHCompositionFilter<VectorField, VectorField>;
using Matrix3       = itk::Matrix<double, 3, 3>;
using Vector3       = VectorField::PixelType;
using FieldFunction = std::function<Vector3(const VectorField::PointType &)>;

// Two matrices without special structure, row by row.
const double aRows[] = { 0.1, -0.2, 0.05, 0.3, 0.0, -0.1, 0.02, 0.15, -0.25 };
const double bRows[] = { -0.05, 0.1, 0.2, 0.0, 0.12, 0.07, -0.3, 0.04, 0.1 };

// Size and spacing differ on each axis and the grid is rotated, so code that mixes up axes or
// ignores the direction matrix gives different numbers here.
zemtest::Grid
BCHGrid()
{
  zemtest::Grid grid;
  grid.size    = { { 16, 17, 18 } };
  grid.spacing = { { 0.5, 1.0, 1.5 } };
  grid.origin  = { { 3.0, -6.0, 1.0 } };
  grid.rotated = true;
  return grid;
}

// Runs a new filter once and returns its output. A workUnits of 0 leaves the filter's own default
// in place.
VectorField::Pointer
Compose(const VectorField * v, const VectorField * u, unsigned int terms, unsigned int workUnits = 0)
{
  auto filter = BCHFilter::New();
  if (workUnits > 0)
  {
    filter->SetNumberOfWorkUnits(workUnits);
  }
  filter->SetInput(0, v);
  filter->SetInput(1, u);
  filter->SetNumberOfApproximationTerms(terms);
  filter->Update();
  VectorField::Pointer out = filter->GetOutput();
  // The filter dies when this function returns; detaching leaves the caller with a standalone
  // image that no later pipeline update can touch.
  out->DisconnectPipeline();
  return out;
}

// Both wavy fields take physical coordinates, not voxel indices, and neither is affine, so their
// brackets have no simple closed form. Tests using them compare runs with each other or check
// sums.
const FieldFunction wavyV = [](const VectorField::PointType & p)
{ return zemtest::Vec(std::sin(0.4 * p[1]), 0.3 * std::cos(0.2 * p[0] + p[2]), 0.05 * p[0] * p[1]); };
const FieldFunction wavyU = [](const VectorField::PointType & p)
{ return zemtest::Vec(0.2 * p[2], std::sin(0.3 * p[0] * p[2]), -0.7 + 0.1 * std::cos(p[1])); };
} // namespace

TEST(VelocityFieldBCHCompositionFilter, FieldsWithoutBracketTermsAddExactly)
{
  // Two terms are v + u whatever the fields; constant fields, and u = v, have zero
  // brackets at every voxel, so three and four terms give v + u too.
  struct Case
  {
    const char *  name;
    FieldFunction v;
    FieldFunction u;
    unsigned int  terms;
  };
  // With the constant pair, each output voxel should be (1.5 - 0.5, -2 + 3, 0.25 + 1) = (1, 1,
  // 1.25).
  const FieldFunction constantV = [](const VectorField::PointType &) { return zemtest::Vec(1.5, -2, 0.25); };
  const FieldFunction constantU = [](const VectorField::PointType &) { return zemtest::Vec(-0.5, 3, 1); };
  const Case          cases[]   = {
               { "2 terms, varying fields", wavyV, wavyU, 2 },
               { "3 terms, constant fields", constantV, constantU, 3 },
               { "4 terms, constant fields", constantV, constantU, 4 },
               { "2 terms, u = v", wavyV, wavyV, 2 },
               { "3 terms, u = v", wavyV, wavyV, 3 },
               { "4 terms, u = v", wavyV, wavyV, 4 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto v = zemtest::MakeField(BCHGrid(), c.v);
    auto u = zemtest::MakeField(BCHGrid(), c.u);
    auto z = Compose(v, u, c.terms);
    ASSERT_EQ(z->GetLargestPossibleRegion(), v->GetLargestPossibleRegion());
    EXPECT_EQ(z->GetDirection(), v->GetDirection());
    itk::ImageRegionConstIterator<VectorField> vi(v, v->GetLargestPossibleRegion());
    // Walking u over v's region is valid because both come from the same grid. The three iterators
    // advance together, so testing only zi for the end is enough.
    itk::ImageRegionConstIterator<VectorField> ui(u, v->GetLargestPossibleRegion());
    itk::ImageRegionConstIterator<VectorField> zi(z, v->GetLargestPossibleRegion());
    for (; !zi.IsAtEnd(); ++vi, ++ui, ++zi)
    {
      // The comparison is exact, with no tolerance: a bracket that left even a rounding residue
      // would fail here.
      ASSERT_EQ(zi.Get(), vi.Get() + ui.Get());
    }
  }
}

TEST(VelocityFieldBCHCompositionFilter, BracketTermsOfAffineFields)
{
  // For v = A x + p and u = B x + q: [v, u] = A u - B v = C x + (A q - B p) with
  // C = AB - BA, and [v, [v, u]] = A [v, u] - C v; central differences are exact for
  // these, one voxel inside for the first bracket and two for the second.
  const Matrix3 A       = Matrix3(Matrix3::InternalMatrixType(aRows));
  const Matrix3 B       = Matrix3(Matrix3::InternalMatrixType(bRows));
  const Vector3 p       = zemtest::Vec(1, 0, -2);
  const Vector3 q       = zemtest::Vec(-0.5, 2, 1);
  // A and B do not commute: C[0][0] = -0.02 - 0.029 = -0.049. The first bracket therefore varies
  // with x, and the second has a non-zero derivative to take.
  const Matrix3 C       = A * B - B * A;
  const auto    v       = [&](const VectorField::PointType & x) -> Vector3 { return A * x.GetVectorFromOrigin() + p; };
  const auto    u       = [&](const VectorField::PointType & x) -> Vector3 { return B * x.GetVectorFromOrigin() + q; };
  const auto    bracket = [&](const VectorField::PointType & x) -> Vector3 { return A * u(x) - B * v(x); };
  const auto    second  = [&](const VectorField::PointType & x) -> Vector3 { return A * bracket(x) - C * v(x); };
  // The algebra above, checked on one point against C.
  const VectorField::PointType probe = []
  {
    VectorField::PointType x;
    x[0] = 0.3;
    x[1] = -1.2;
    x[2] = 2.5;
    return x;
  }();
  ASSERT_LT((bracket(probe) - (C * probe.GetVectorFromOrigin() + (A * q - B * p))).GetNorm(), 1e-12);

  auto vField = zemtest::MakeField(BCHGrid(), v);
  auto uField = zemtest::MakeField(BCHGrid(), u);

  struct Case
  {
    const char *  name;
    unsigned int  terms;
    // Border layers left out of the comparison. The second bracket differentiates the first, whose
    // outermost layer is already inexact, so four terms lose one layer more than three.
    unsigned int  margin;
    FieldFunction expected;
  };
  // The expected functions capture v, u, bracket and second by reference, so they may only be
  // called while those locals are alive.
  const Case cases[] = {
    { "3 terms", 3, 1, [&](const VectorField::PointType & x) { return v(x) + u(x) + 0.5 * bracket(x); } },
    { "4 terms",
      4,
      2,
      [&](const VectorField::PointType & x) { return v(x) + u(x) + 0.5 * bracket(x) + second(x) / 12.0; } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_LE(zemtest::MaxFieldError(Compose(vField, uField, c.terms), c.expected, c.margin), 1e-12);
  }
}

TEST(VelocityFieldBCHCompositionFilter, UnsupportedNumbersOfTermsFailAtUpdate)
{
  auto v = zemtest::MakeField(BCHGrid(), wavyV);
  auto u = zemtest::MakeField(BCHGrid(), wavyU);
  for (const unsigned int terms : { 5u, 0u, 1u })
  {
    SCOPED_TRACE(terms);
    auto filter = BCHFilter::New();
    filter->SetInput(0, v);
    filter->SetInput(1, u);
    // The setter accepts and stores any of these counts; the rejection comes only when the filter
    // runs.
    EXPECT_NO_THROW(filter->SetNumberOfApproximationTerms(terms));
    EXPECT_EQ(filter->GetNumberOfApproximationTerms(), terms);
    std::ostringstream expected;
    // The message contains the address of the filter object, so the expected text has to be built
    // anew for each filter.
    expected << "ITK ERROR: VelocityFieldBCHCompositionFilter(" << filter.GetPointer()
             << "): NumberOfApproximationTerms (" << terms << ") not supported";
    try
    {
      filter->Update();
      ADD_FAILURE() << "no error";
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_EQ(std::string(e.GetDescription()), expected.str());
    }
  }
}

TEST(VelocityFieldBCHCompositionFilter, ReusedFilterFollowsTheNumberOfTerms)
{
  // One filter, fed again with other term counts, as a registration filter re-runs it.
  auto v      = zemtest::MakeField(BCHGrid(), wavyV);
  auto u      = zemtest::MakeField(BCHGrid(), wavyU);
  auto filter = BCHFilter::New();
  // Remembered so that the end of the test can show that the runs kept the same internal filters
  // and did not replace them.
  auto adder  = filter->GetAdder();
  auto first  = filter->GetLieBracketFilterFirstOrder();
  filter->SetInput(0, v);
  filter->SetInput(1, u);
  // The count drops from 4 to 2, then climbs back through 3 to 4, so a bracket connection left
  // over from an earlier run, or one not restored, would change a result.
  for (const unsigned int terms : { 4u, 2u, 3u, 4u })
  {
    SCOPED_TRACE(terms);
    filter->SetNumberOfApproximationTerms(terms);
    filter->Update();
    auto   reference = Compose(v, u, terms);
    double worst     = 0.0;
    for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(reference, reference->GetLargestPossibleRegion());
         !it.IsAtEnd();
         ++it)
    {
      worst = std::max(worst, (it.Get() - filter->GetOutput()->GetPixel(it.GetIndex())).GetNorm());
    }
    // The reused filter must match a fresh one bit for bit, hence zero and not a tolerance.
    EXPECT_EQ(worst, 0.0);
  }
  EXPECT_EQ(filter->GetAdder(), adder);
  EXPECT_EQ(filter->GetLieBracketFilterFirstOrder(), first);
  // The brackets do contribute: 3 terms differ from 2.
  const auto two   = Compose(v, u, 2);
  const auto three = Compose(v, u, 3);
  EXPECT_GT((two->GetPixel({ { 8, 8, 8 } }) - three->GetPixel({ { 8, 8, 8 } })).GetNorm(), 1e-3);
}

TEST(VelocityFieldBCHCompositionFilter, TwoTermsInPlaceWriteIntoTheVelocityField)
{
  auto v         = zemtest::MakeField(BCHGrid(), wavyV);
  auto u         = zemtest::MakeField(BCHGrid(), wavyU);
  // Computed before the in-place run below, which overwrites the voxels of v.
  auto reference = Compose(v, u, 2);

  auto filter = BCHFilter::New();
  EXPECT_FALSE(filter->GetInPlace());
  filter->SetInput(0, v);
  filter->SetInput(1, u);
  filter->Update();
  EXPECT_NE(filter->GetOutput()->GetBufferPointer(), v->GetBufferPointer());
  // After a run that is not in place, v must still hold its original samples; one voxel is
  // recomputed from its physical position to check this.
  EXPECT_EQ(v->GetPixel({ { 3, 4, 5 } }),
            wavyV(
              [&]
              {
                VectorField::PointType x;
                v->TransformIndexToPhysicalPoint({ { 3, 4, 5 } }, x);
                return x;
              }()));

  // The address is taken beforehand, because an in-place run may hand v's buffer over to the
  // output.
  const VectorField::PixelType * buffer = v->GetBufferPointer();
  // Switching the flag also marks the filter as modified; otherwise the second Update would find
  // the output current and do nothing.
  filter->InPlaceOn();
  filter->Update();
  EXPECT_EQ(filter->GetOutput()->GetBufferPointer(), buffer);
  EXPECT_EQ(filter->GetOutput()->GetPixel({ { 3, 4, 5 } }), reference->GetPixel({ { 3, 4, 5 } }));
}

TEST(VelocityFieldBCHCompositionFilter, OneOrSeveralWorkUnitsGiveTheSameField)
{
  auto v = zemtest::MakeField(BCHGrid(), wavyV);
  auto u = zemtest::MakeField(BCHGrid(), wavyU);
  // Four terms bring in both brackets as well as the sums, so the whole chain is exercised under
  // each split of the work.
  zemtest::ExpectSameForAnyWorkUnits([&](unsigned int units) { return Compose(v, u, 4, units); });
}

TEST(VelocityFieldBCHCompositionFilter, DefaultsAndPrintout)
{
  auto filter = BCHFilter::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "VelocityFieldBCHCompositionFilter");
  EXPECT_EQ(filter->GetNumberOfApproximationTerms(), 2u);
  EXPECT_TRUE(filter->GetMultiplierByHalf()->GetInPlace());
  EXPECT_TRUE(filter->GetMultiplierByTwelfth()->GetInPlace());
  EXPECT_NE(filter->GetLieBracketFilterFirstOrder(), filter->GetLieBracketFilterSecondOrder());

  auto                        adder  = BCHFilter::AdderType::New();
  // Read after the adder is created. ITK draws modification times from one increasing counter, so
  // only a change to the filter itself can raise its time above this value.
  const itk::ModifiedTimeType before = filter->GetMTime();
  filter->SetAdder(adder);
  EXPECT_GT(filter->GetMTime(), before);
  EXPECT_EQ(filter->GetAdder(), adder.GetPointer());

  // Differs from the default of 2, so the printed value must come from the stored setting.
  filter->SetNumberOfApproximationTerms(3);
  std::ostringstream printed;
  filter->Print(printed);
  const std::string text = printed.str();
  for (const char * label : { "Adder: ",
                              "LieBracketFilterFirstOrder: ",
                              "LieBracketFilterSecondOrder: ",
                              "MultiplierByHalf: ",
                              "MultiplierByTwelfth: ",
                              "NumberOfApproximationTerms: 3\n" })
  {
    EXPECT_NE(text.find(label), std::string::npos) << label;
  }
  // Printing has to cope with a missing internal filter. This filter is only printed afterwards,
  // not updated.
  filter->SetMultiplierByHalf(nullptr);
  std::ostringstream withNull;
  filter->Print(withNull);
  EXPECT_NE(withNull.str().find("MultiplierByHalf: (null)"), std::string::npos);
}
