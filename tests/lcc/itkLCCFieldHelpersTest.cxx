/*
 * Tests the free functions that combine, divide, root, smooth and repair scalar images and vector
 * fields. Inputs come from analytic waves, so a test can rebuild an identical image by calling the
 * same helper with the same arguments. Voxelwise operations are compared exactly with a formula
 * written out in the test, and Gaussian smoothing within a tolerance with a reference. Further
 * tests run the functions with one and with four work units, and check that invalid arguments
 * raise exceptions. Most functions return a new image and leave the argument alone;
 * SmoothGivenFieldsInPlace overwrites what it is given.
 */
#include "lcc/itkLCCFieldHelpers.h"
#include "zemCloseValues.h"
#include "zemReferenceSmoothing.h"
#include "zemTestImages.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkRecursiveGaussianImageFilter.h"
#include "itkRescaleIntensityImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
/** Large enough to be split into many work units, with a non-trivial geometry. */
zemtest::Grid
SplitGrid()
{
  // Size, spacing and origin differ per axis, and the grid is rotated, so a result that drops or
  // swaps part of the geometry fails ExpectSameGeometry.
  zemtest::Grid g;
  g.size    = { { 32, 24, 20 } };
  g.spacing = { { 1.5, 0.75, 2.0 } };
  g.origin  = { { -3.0, 4.0, 1.0 } };
  g.rotated = true;
  return g;
}

double
Wave(const ScalarImage::PointType & p, double a, double b)
{
  // The value depends on nothing but the point and the two parameters. Equal arguments therefore
  // give equal images, which several tests use in place of a copy.
  return a * std::sin(0.3 * p[0] + b) * std::cos(0.2 * p[1] - 0.5 * b) + 0.1 * p[2] - b;
}

ScalarImage::Pointer
MakeWave(const zemtest::Grid & g, double a, double b)
{
  return zemtest::MakeScalar(g, [a, b](const ScalarImage::PointType & p) { return Wave(p, a, b); });
}

VectorField::Pointer
MakeWaveField(const zemtest::Grid & g, double a, double b)
{
  // Each component gets other parameters, so a function that read the wrong component would give a
  // visibly different number.
  return zemtest::MakeField(g,
                            [a, b](const VectorField::PointType & p)
                            { return zemtest::Vec(Wave(p, a, b), Wave(p, -a, b + 1.0), Wave(p, 0.5 * a, 2.0 - b)); });
}

template<typename TImage>
void
ExpectSameGeometry(const TImage * result, const itk::ImageBase<3> * model)
{
  EXPECT_EQ(result->GetBufferedRegion(), model->GetBufferedRegion());
  // The largest region of the result is held against the buffered region of the model: a result
  // covers what was in memory, not what the model might have had in full.
  EXPECT_EQ(result->GetLargestPossibleRegion(), model->GetBufferedRegion());
  EXPECT_EQ(result->GetOrigin(), model->GetOrigin());
  EXPECT_EQ(result->GetSpacing(), model->GetSpacing());
  EXPECT_EQ(result->GetDirection(), model->GetDirection());
}

/** Exact comparison of two images over the first one's buffered region. */
template<typename TImage>
void
ExpectIdentical(const TImage * actual, const TImage * expected)
{
  // A fatal check, because comparing voxel by voxel makes sense only when both images cover the
  // same region.
  ASSERT_EQ(actual->GetBufferedRegion(), expected->GetBufferedRegion());
  EXPECT_EQ(zemtest::CountMismatches(actual, expected), 0u);
}

double
Apply(int op, double a, double b)
{
  // The test's own version of the operation codes: 0 adds, 1 subtracts b from a, and the remaining
  // code used here, 2, multiplies. The order of the operands matters for subtraction only.
  return op == 0 ? a + b : op == 1 ? a - b : a * b;
}

struct OperationCase
{
  const char * name;
  int          op;
};
const OperationCase operationCases[] = { { "addition", 0 },
                                         { "subtraction, first minus second", 1 },
                                         { "multiplication", 2 } };

TEST(LCCFieldHelpers, OperationOnScalarImagesCombinesFirstWithSecond)
{
  const zemtest::Grid grid = SplitGrid();
  auto                a    = MakeWave(grid, 3.0, 0.5);
  auto                b    = MakeWave(grid, -2.0, 1.25);
  for (const OperationCase & c : operationCases)
  {
    SCOPED_TRACE(c.name);
    auto result = itk::Operation(a, b, c.op);
    ExpectSameGeometry(result.GetPointer(), a);
    itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(result, result->GetBufferedRegion());
    std::size_t                                         wrong = 0;
    for (; !it.IsAtEnd(); ++it)
    {
      // A comparison yields 0 or 1, so the sum counts the mismatches. One check after the loop
      // then reports a single number instead of thousands of failures.
      wrong += it.Get() != Apply(c.op, a->GetPixel(it.GetIndex()), b->GetPixel(it.GetIndex()));
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(LCCFieldHelpers, OperationOfFieldAndScalarCombinesEveryComponent)
{
  const zemtest::Grid grid = SplitGrid();
  auto                v    = MakeWaveField(grid, 2.0, 0.25);
  auto                s    = MakeWave(grid, 1.5, -0.75);
  for (const OperationCase & c : operationCases)
  {
    SCOPED_TRACE(c.name);
    // The one scalar at a voxel is applied to all three components of the vector there, for
    // addition and subtraction as well as for multiplication.
    auto result = itk::Operation(v, s, c.op);
    ExpectSameGeometry(result.GetPointer(), v);
    itk::ImageRegionConstIteratorWithIndex<VectorField> it(result, result->GetBufferedRegion());
    std::size_t                                         wrong = 0;
    for (; !it.IsAtEnd(); ++it)
    {
      for (unsigned int i = 0; i < 3; ++i)
      {
        wrong += it.Get()[i] != Apply(c.op, v->GetPixel(it.GetIndex())[i], s->GetPixel(it.GetIndex()));
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(LCCFieldHelpers, OperationVCombinesComponentByComponent)
{
  const zemtest::Grid grid = SplitGrid();
  auto                a    = MakeWaveField(grid, 2.0, 0.25);
  auto                b    = MakeWaveField(grid, -1.0, 1.5);
  for (const OperationCase & c : operationCases)
  {
    // With n = 2 the first two components are combined and the third must stay as it was in the
    // first field.
    for (unsigned int n : { 3u, 2u })
    {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(n);
      auto result = itk::OperationV(a, b, c.op, n);
      ExpectSameGeometry(result.GetPointer(), a);
      itk::ImageRegionConstIteratorWithIndex<VectorField> it(result, result->GetBufferedRegion());
      std::size_t                                         wrong = 0;
      for (; !it.IsAtEnd(); ++it)
      {
        const auto pa = a->GetPixel(it.GetIndex());
        const auto pb = b->GetPixel(it.GetIndex());
        for (unsigned int i = 0; i < 3; ++i)
        {
          // Components beyond n pass through from the first field.
          wrong += it.Get()[i] != (i < n ? Apply(c.op, pa[i], pb[i]) : pa[i]);
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(LCCFieldHelpers, DivisionsDivideFirstBySecondUnchecked)
{
  const zemtest::Grid grid = SplitGrid();
  auto                a    = MakeWave(grid, 3.0, 0.5);
  auto                v    = MakeWaveField(grid, 2.0, 0.25);
  auto                b    = MakeWave(grid, -2.0, 1.25);
  // One voxel divides 2 by an exact 0, which gives positive infinity in floating point. The
  // function must pass that on and not replace it.
  const itk::Index<3> zeroAt{ { 3, 5, 7 } };
  b->SetPixel(zeroAt, 0.0);
  a->SetPixel(zeroAt, 2.0);

  auto quotient      = itk::Division(a, b);
  auto fieldQuotient = itk::DivisionV(v, b, 3);
  ExpectSameGeometry(quotient.GetPointer(), a);
  ExpectSameGeometry(fieldQuotient.GetPointer(), v);
  itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(quotient, quotient->GetBufferedRegion());
  std::size_t                                         wrong = 0;
  for (; !it.IsAtEnd(); ++it)
  {
    const double divisor = b->GetPixel(it.GetIndex());
    // An infinity equals itself, so the planted voxel passes this exact comparison. A NaN would
    // not, but 0 / 0 is ruled out there by the dividend of 2.
    wrong += it.Get() != a->GetPixel(it.GetIndex()) / divisor;
    for (unsigned int i = 0; i < 3; ++i)
    {
      const double expected = v->GetPixel(it.GetIndex())[i] / divisor;
      const double actual   = fieldQuotient->GetPixel(it.GetIndex())[i];
      // NaN differs from everything, itself included, so it has to be accepted explicitly in case
      // a field component is 0 where the divisor is 0.
      wrong += !(actual == expected || (std::isnan(actual) && std::isnan(expected)));
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(quotient->GetPixel(zeroAt), std::numeric_limits<double>::infinity());
}

TEST(LCCFieldHelpers, SqrtMapsNonPositiveAndNaNToZero)
{
  const double  values[] = { -4.0, 0.0, 4.0, std::numeric_limits<double>::quiet_NaN(), 2.25 };
  const double  roots[]  = { 0.0, 0.0, 2.0, 0.0, 1.5 };
  zemtest::Grid grid;
  // The values repeat along x + y. The check below uses voxel indices in place of points, so it
  // relies on the default grid having both the same: at index (1, 2) the sum 3 picks the NaN,
  // whose root must be 0.
  auto          image = zemtest::MakeScalar(
    grid, [&values](const ScalarImage::PointType & p) { return values[static_cast<int>(p[0] + p[1]) % 5]; });
  auto root = itk::Sqrt(image);
  ExpectSameGeometry(root.GetPointer(), image);
  itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(root, root->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // The square roots of 4 and 2.25 are exact in binary floating point, so no tolerance is
    // needed.
    const auto & i = it.GetIndex();
    ASSERT_EQ(it.Get(), roots[(i[0] + i[1]) % 5]) << i;
  }
}

using zemtest::ReferenceSmoothing;

TEST(LCCFieldHelpers, SmoothGivenFieldIsTheLibrarysSeparableGaussianAndLeavesTheArgument)
{
  const zemtest::Grid grid      = SplitGrid();
  const double        sigma[]   = { 2.0, 1.5, 3.0 };
  auto                image     = MakeWave(grid, 3.0, 0.5);
  auto                field     = MakeWaveField(grid, 2.0, 0.25);
  // Equal twins of the inputs serve twice: the reference smoothing reads them, and afterwards they
  // show that the arguments were not modified.
  auto                imageCopy = MakeWave(grid, 3.0, 0.5);
  auto                fieldCopy = MakeWaveField(grid, 2.0, 0.25);

  auto smoothImage = itk::SmoothGivenField(image, sigma);
  auto smoothField = itk::SmoothGivenField(field, sigma);
  ExpectSameGeometry(smoothImage.GetPointer(), image);
  ExpectSameGeometry(smoothField.GetPointer(), field);
  // The result must be a separate object, or smoothing would have changed the caller's image.
  EXPECT_NE(smoothImage.GetPointer(), image.GetPointer());
  // The smoothed values are compared within a tolerance, because the two computations may round
  // differently; the untouched arguments below must match exactly.
  EXPECT_TRUE(zemtest::CloseValues(ReferenceSmoothing(imageCopy.GetPointer(), sigma).GetPointer(), smoothImage.GetPointer()));
  EXPECT_TRUE(zemtest::CloseValues(ReferenceSmoothing(fieldCopy.GetPointer(), sigma).GetPointer(), smoothField.GetPointer()));
  ExpectIdentical(image.GetPointer(), imageCopy.GetPointer());
  ExpectIdentical(field.GetPointer(), fieldCopy.GetPointer());
}

TEST(LCCFieldHelpers, BoundarySmoothingRaisesLowValuesToTheSmallestKeptOne)
{
  zemtest::Grid grid;
  // The values span 0 to 30, so the 7% level lies at 2.1. The zeros fall below it, and 10 is the
  // smallest value above it, so 10 takes their place while 20 and 30 stay.
  const double  values[]   = { 0.0, 0.0, 10.0, 20.0, 30.0 };
  const double  expected[] = { 10.0, 10.0, 10.0, 20.0, 30.0 };
  auto          image      = zemtest::MakeScalar(
    grid, [&values](const ScalarImage::PointType & p) { return values[static_cast<int>(p[0] + 2 * p[2]) % 5]; });
  auto result = itk::BoundarySmoothing(image, true);
  ExpectSameGeometry(result.GetPointer(), image);
  itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(result, result->GetBufferedRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const auto & i = it.GetIndex();
    ASSERT_EQ(it.Get(), expected[(i[0] + 2 * i[2]) % 5]) << i;
    ASSERT_EQ(image->GetPixel(i), values[(i[0] + 2 * i[2]) % 5]) << "argument modified at " << i;
  }
}

TEST(LCCFieldHelpers, BoundarySmoothingOfAConstantImageGivesTheFallbackEverywhere)
{
  // A constant image has no range, so no voxel stands out above the level and no smallest kept
  // value is found. What remains is the starting value 1e11, whatever the sign of the constant.
  for (double value : { 5.0, 0.0, -3.0 })
  {
    SCOPED_TRACE(value);
    auto result = itk::BoundarySmoothing(zemtest::MakeScalar(zemtest::Grid{}, [value](auto) { return value; }), true);
    itk::ImageRegionConstIterator<ScalarImage> it(result, result->GetBufferedRegion());
    std::size_t                                wrong = 0;
    for (; !it.IsAtEnd(); ++it)
    {
      wrong += it.Get() != 1e11;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(LCCFieldHelpers, BoundarySmoothingWithTheFlagOffReturnsTheSameObject)
{
  auto image  = MakeWave(zemtest::Grid{}, 1.0, 0.0);
  auto result = itk::BoundarySmoothing(image, false);
  // With the flag off no copy is made. A caller who then writes to the result also changes the
  // argument.
  EXPECT_EQ(result.GetPointer(), image.GetPointer());
}

/** The boundary treatment computed serially, with the library's intensity rescaling. */
ScalarImage::Pointer
ReferenceBoundarySmoothing(const ScalarImage * image)
{
  auto rescaler = itk::RescaleIntensityImageFilter<ScalarImage, ScalarImage>::New();
  rescaler->SetInput(image);
  // After this rescaling the level can be a fixed 0.07, whatever range the image has.
  rescaler->SetOutputMinimum(0.0);
  rescaler->SetOutputMaximum(1.0);
  rescaler->Update();
  auto result = ScalarImage::New();
  result->CopyInformation(image);
  result->SetRegions(image->GetBufferedRegion());
  result->Allocate();
  // The search starts from a value larger than the test intensities. If no voxel is kept, it
  // remains and becomes the fill value.
  double                                     smallest = 1e11;
  itk::ImageRegionConstIterator<ScalarImage> in(image, image->GetBufferedRegion());
  itk::ImageRegionConstIterator<ScalarImage> r(rescaler->GetOutput(), image->GetBufferedRegion());
  itk::ImageRegionIterator<ScalarImage>      out(result, image->GetBufferedRegion());
  for (; !out.IsAtEnd(); ++in, ++r, ++out)
  {
    // Zero serves as the mark for a dropped voxel, while kept voxels retain their original
    // intensity and not the rescaled one.
    out.Set(r.Get() > 0.07 ? in.Get() : 0.0);
    if (r.Get() > 0.07 && in.Get() < smallest)
    {
      smallest = in.Get();
    }
  }
  // A second pass is needed because the smallest kept value is known only once the whole image has
  // been read. A kept voxel that is exactly 0 carries the same mark and is filled too.
  for (out.GoToBegin(); !out.IsAtEnd(); ++out)
  {
    if (out.Get() == 0.0)
    {
      out.Set(smallest);
    }
  }
  return result;
}

TEST(LCCFieldHelpers, ParallelLoopsMatchTheSerialFormulaWithAnyNumberOfWorkUnits)
{
  const zemtest::Grid grid = SplitGrid();
  // Exact zeros (below the 7% level), a negative minimum, and the smallest value above the
  // level at one voxel of a middle slab, so that one work unit alone finds it.
  auto image = zemtest::MakeScalar(grid,
                                   [](const ScalarImage::PointType & p)
                                   {
                                     const double w = Wave(p, 4.0, 0.3);
                                     return std::abs(w) < 0.4 ? 0.0 : 10.0 + w;
                                   });
  // With a minimum of -1 a zero rescales to 1 / (maximum + 1), which stays at or below 0.07 once
  // the maximum reaches about 13.3. The zeros are thus dropped although they are not the lowest
  // value.
  image->SetPixel({ { 0, 0, 0 } }, -1.0);
  image->SetPixel({ { 5, 7, 11 } }, 2.0);
  auto other = MakeWave(grid, -2.0, 1.25);
  auto field = MakeWaveField(grid, 2.0, 0.25);

  // Computed once by a plain serial loop, this is independent of the number of work units used in
  // the runs below.
  const auto reference = ReferenceBoundarySmoothing(image);
  struct Results
  {
    // The member order matters: run() fills this struct by position, so a new or moved member
    // needs the same change in the initialiser there.
    ScalarImage::Pointer boundary, product, quotient, root;
    VectorField::Pointer scaled, difference, fieldQuotient;
  };
  auto run = [&](unsigned int threads)
  {
    // The object has to live until the results are built, so that all seven calls run with the
    // requested number of work units.
    const zemtest::WorkUnitScope scope(threads);
    // Here the divisor of the scalar quotient is the image with the exact zeros, so infinities are
    // among the values compared between the two runs.
    return Results{ itk::BoundarySmoothing(image, true), itk::Operation(image, other, 2),
                    itk::Division(other, image),         itk::Sqrt(other),
                    itk::Operation(field, other, 0),     itk::OperationV(field, field, 1, 3),
                    itk::DivisionV(field, other, 3) };
  };
  const Results one     = run(1);
  const Results several = run(4);
  // The boundary treatment needs one minimum over the whole image, so each work unit's own minimum
  // has to be merged before filling. That is why both runs are also held against the serial
  // reference.
  ExpectIdentical(one.boundary.GetPointer(), reference.GetPointer());
  ExpectIdentical(several.boundary.GetPointer(), reference.GetPointer());
  // The remaining functions treat each voxel by itself. Their formulas are checked in the tests
  // above, so equality between one and four work units is enough here.
  ExpectIdentical(several.product.GetPointer(), one.product.GetPointer());
  ExpectIdentical(several.root.GetPointer(), one.root.GetPointer());
  ExpectIdentical(several.scaled.GetPointer(), one.scaled.GetPointer());
  ExpectIdentical(several.difference.GetPointer(), one.difference.GetPointer());
  ExpectIdentical(several.fieldQuotient.GetPointer(), one.fieldQuotient.GetPointer());
  // Division by the exact zeros gives infinities, which compare equal; no NaN arises here.
  ExpectIdentical(several.quotient.GetPointer(), one.quotient.GetPointer());
}

TEST(LCCFieldHelpers, RefusesUnknownCodesTooManyComponentsAndShortOperands)
{
  const zemtest::Grid grid      = SplitGrid();
  auto                a         = MakeWave(grid, 3.0, 0.5);
  auto                v         = MakeWaveField(grid, 2.0, 0.25);
  zemtest::Grid       smallGrid = grid;
  // One slice fewer along z than the full grid, so the short image covers 19 of the 20 slices that
  // the first operand needs.
  smallGrid.size                = { { 32, 24, 19 } };
  auto shortImage               = MakeWave(smallGrid, 1.0, 0.0);

  EXPECT_THROW(itk::Operation(a, a, 3), itk::ExceptionObject);
  // The whole text is compared, since it names the function and the rejected code and so tells the
  // caller which argument was wrong.
  EXPECT_EQ(zemtest::ItkErrorOf([&] { itk::Operation(a, a, 3); }),
            "ITK ERROR: Operation: unknown operation code 3 (0 addition, 1 subtraction, 2 multiplication)");
  // A negative code must be refused as well, so checking only for codes above 2 would not be
  // enough.
  EXPECT_EQ(zemtest::ItkErrorOf([&] { itk::OperationV(v, v, -1, 3); }),
            "ITK ERROR: OperationV: unknown operation code -1 (0 addition, 1 subtraction, 2 multiplication)");
  // Pixels have three components, so asking for a fourth would reach past the end of the vector.
  EXPECT_EQ(zemtest::ItkErrorOf([&] { itk::OperationV(v, v, 0, 4); }),
            "ITK ERROR: OperationV: 4 components requested of a pixel of 3");
  EXPECT_EQ(zemtest::ItkErrorOf([&] { itk::DivisionV(v, a, 4); }),
            "ITK ERROR: DivisionV: 4 components requested of a pixel of 3");
  const std::string shortError = zemtest::ItkErrorOf([&] { itk::Division(a, shortImage); });
  // Only the beginning of the message is fixed by this test; whatever follows it may change
  // freely.
  EXPECT_EQ(
    shortError.rfind("ITK ERROR: Division: the second operand is not buffered over the first operand's region", 0), 0u)
    << shortError;
  // The other way round the second operand covers the first.
  EXPECT_EQ(itk::Division(shortImage, a)->GetBufferedRegion(), shortImage->GetBufferedRegion());
}

TEST(LCCFieldHelpers, SmoothingSeveralImagesInPlaceGivesEachOnesSmoothing)
{
  // Lines along every axis, bundles that do not fill the last lanes (sizes not multiples of
  // the lane count), scalar and vector images; and grids the lanes do not handle (an axis
  // shorter than four voxels) through the library, its refusal included.
  const double  sigma[] = { 2.0, 1.5, 3.0 };
  // None of 19, 23 and 7 is a multiple of 4, and the shortest axis still has the four voxels that
  // the lanes need.
  zemtest::Grid odd     = SplitGrid();
  odd.size              = { { 19, 23, 7 } };
  // Its y axis has 3 voxels, one below the limit of four, so this grid takes the library path.
  zemtest::Grid thin    = SplitGrid();
  thin.size             = { { 12, 3, 9 } };
  for (const zemtest::Grid & grid : { SplitGrid(), odd })
  {
    ScalarImage::Pointer images[3] = { MakeWave(grid, 3.0, 0.5), MakeWave(grid, -1.0, 2.0), MakeWave(grid, 7.0, -1.0) };
    VectorField::Pointer fields[2] = { MakeWaveField(grid, 2.0, 0.25), MakeWaveField(grid, -0.5, 1.0) };
    ScalarImage::Pointer expectedImages[3];
    VectorField::Pointer expectedFields[2];
    for (unsigned int i = 0; i < 3; ++i)
    {
      // The references must be computed before the calls below, which overwrite the very images
      // they are made from.
      expectedImages[i] = ReferenceSmoothing(images[i].GetPointer(), sigma);
    }
    for (unsigned int i = 0; i < 2; ++i)
    {
      expectedFields[i] = ReferenceSmoothing(fields[i].GetPointer(), sigma);
    }
    // The function takes arrays of plain pointers. The smart pointers above keep ownership and
    // must stay in scope until the comparison is done.
    ScalarImage * const imagePointers[3] = { images[0], images[1], images[2] };
    VectorField * const fieldPointers[2] = { fields[0], fields[1] };
    // The count is passed separately and has to match the array length. Each image has its own
    // parameters, so results written to the wrong image would not match their reference.
    itk::SmoothGivenFieldsInPlace(imagePointers, 3, sigma);
    itk::SmoothGivenFieldsInPlace(fieldPointers, 2, sigma);
    for (unsigned int i = 0; i < 3; ++i)
    {
      EXPECT_TRUE(zemtest::CloseValues(expectedImages[i].GetPointer(), images[i].GetPointer()));
    }
    for (unsigned int i = 0; i < 2; ++i)
    {
      EXPECT_TRUE(zemtest::CloseValues(expectedFields[i].GetPointer(), fields[i].GetPointer()));
    }
  }

  auto                thinImage      = MakeWave(thin, 3.0, 0.5);
  ScalarImage * const thinPointer[1] = { thinImage };
  // The library's own refusal has to reach the caller as an exception here, instead of being
  // swallowed on the way back from the library path.
  EXPECT_THROW(itk::SmoothGivenFieldsInPlace(thinPointer, 1, sigma), itk::ExceptionObject);

  // Images on different grids are refused.
  auto                other    = MakeWave(odd, 3.0, 0.5);
  // The sizes are 12 x 3 x 9 and 19 x 23 x 7, so a loop laid out for one image would not fit the
  // other.
  ScalarImage * const mixed[2] = { thinImage, other };
  EXPECT_THROW(itk::SmoothGivenFieldsInPlace(mixed, 2, sigma), itk::ExceptionObject);
}
} // namespace
