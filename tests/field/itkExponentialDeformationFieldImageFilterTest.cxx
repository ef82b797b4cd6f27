/*
 * Tests a filter that computes the exponential of a velocity field by scaling and squaring: the
 * field is divided by 2^n and then composed with itself n times. Expected results come from closed
 * forms for constant and linear fields, from composing a field with its inverse, and from a
 * reference assembled out of ITK filters. The number of squarings is recovered from progress
 * events, and the reference repeats exactly that number. Further tests cover object reuse, work
 * units, modified times and a shared scratch field. The reuse test changes process-wide state, a
 * static counter and the factory registry, and so has to reset the one and unregister from the
 * other.
 */
#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "zemLibrarySquaringStep.h"
#include "zemTestImages.h"
#include "zemWorkUnits.h"

#include "itkAddImageFilter.h"
#include "itkDivideImageFilter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkMultiplyImageFilter.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"
#include "itkWarpVectorImageFilter.h"
#include "itkObjectFactoryBase.h"
#include "itkVectorLinearInterpolateImageFunction.h"
#include "itkVersion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
using ExpFilter     = itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>;
using FieldFunction = std::function<VectorField::PixelType(const VectorField::PointType &)>;

/** Runs the filter and returns the number of squarings it did, read from its progress:
 * it reports n + 1 equal steps for n squarings. */
unsigned int
UpdateAndCountSquarings(ExpFilter * filter)
{
  // Starts above 1, the largest progress value, so the first positive report replaces it.
  float         smallest = 2.0f;
  unsigned long tag      = filter->AddObserver(itk::ProgressEvent(),
                                          [filter, &smallest](const itk::EventObject &)
                                          {
                                            const float p = filter->GetProgress();
                                            // A report of zero is passed over, since it would end
                                            // up as the divisor below. The smallest positive value
                                            // is the first step, 1 / (n + 1).
                                            if (p > 0.0f && p < smallest)
                                            {
                                              smallest = p;
                                            }
                                          });
  filter->Update();
  // The observer refers to a local variable, so it must be gone before this function returns.
  filter->RemoveObserver(tag);
  // Rounding absorbs the float error of the reciprocal. With three squarings the first report is
  // 0.25, which gives 4 - 1 = 3; without squarings it is 1, which gives 0.
  return static_cast<unsigned int>(std::lround(1.0 / smallest)) - 1;
}

/** Largest |a - b| (Euclidean, world units) over the voxels at least margin voxels inside. */
double
MaxDistance(const VectorField * a, const VectorField * b, unsigned int margin)
{
  // The margin is taken off both ends of each axis, which keeps voxels near the border out of the
  // comparison.
  VectorField::RegionType inner = a->GetLargestPossibleRegion();
  inner.ShrinkByRadius(margin);
  double                                              worst = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, inner);
  for (; !it.IsAtEnd(); ++it)
  {
    worst = std::max(worst, (it.Get() - b->GetPixel(it.GetIndex())).GetNorm());
  }
  return worst;
}

/** A smooth field whose largest displacement is amplitude (world units), on about one
 * period over the grid. */
FieldFunction
SmoothField(double amplitude, double period)
{
  const double k = 2.0 * itk::Math::pi / period;
  // The amplitude and wave number are captured by value because the returned function outlives
  // this call. The components are bounded by 1, 0.7 and 0.8 times the amplitude.
  return [amplitude, k](const VectorField::PointType & p)
  {
    return zemtest::Vec(amplitude * std::sin(k * p[1]) * std::cos(0.5 * k * p[2]),
                        0.7 * amplitude * std::cos(k * p[2] + 0.3),
                        0.8 * amplitude * std::sin(k * p[0]) * std::sin(0.5 * k * p[1] + 1.0));
  };
}

zemtest::Grid
SmoothGrid()
{
  // The smallest spacing, 0.9, is the h that enters the number of squarings. Rotated axes make
  // index directions differ from world directions.
  zemtest::Grid grid;
  grid.size    = { { 32, 30, 28 } };
  grid.spacing = { { 1.0, 1.25, 0.9 } };
  grid.origin  = { { -10.0, 4.0, 2.0 } };
  grid.rotated = true;
  return grid;
}
} // namespace

TEST(ExponentialDeformationFieldImageFilter, NumberOfSquaringsAndConstantFields)
{
  struct Case
  {
    const char *           name;
    std::array<double, 3>  spacing;
    VectorField::PixelType value; // the constant field, or the one non-zero voxel
    bool                   oneVoxel;
    double                 factor;
    bool                   automatic;
    unsigned int           maximum;
    bool                   inverse;
    unsigned int           squarings; // log2(m / h) + 2, truncated, plus one; 0 below zero
    // In general the count is log2(m / h) + k - 1, truncated, plus one, and 0 when that sum is
    // negative. Rows that omit this last value use 3.
    unsigned int           margin = 3; // the k of log2(m / h) + k
  };
  const std::array<double, 3> unit{ { 1.0, 1.0, 1.0 } };
  const std::array<double, 3> mixed{ { 1.0, 0.5, 2.0 } };
  // Three rows traced: m / h = 0.3 gives -1.74 + 2 = 0.26, truncated to 0, so one squaring; m / h
  // = 3 gives 3.58, so four; 0.2 gives -0.32, which is below zero, so none. For 1e6 the formula
  // gives 22 and the maximum of 20 applies. With the automatic count off, the maximum itself is
  // used, even for a zero field.
  const Case                  cases[] = {
                     { "zero field", unit, zemtest::Vec(0, 0, 0), false, 1.0, true, 20, false, 0 },
                     { "zero field, inverse", unit, zemtest::Vec(0, 0, 0), false, 1.0, true, 20, true, 0 },
                     { "m/h = 0.2, in [1/8, 1/4)", unit, zemtest::Vec(0.2, 0, 0), false, 1.0, true, 20, false, 0 },
                     { "m/h = 0.2, inverse", unit, zemtest::Vec(0.2, 0, 0), false, 1.0, true, 20, true, 0 },
                     { "m/h = 0.3, in [1/4, 1/2)", unit, zemtest::Vec(0, 0.3, 0), false, 1.0, true, 20, false, 1 },
                     { "m/h = 1", unit, zemtest::Vec(1, 0, 0), false, 1.0, true, 20, false, 3 },
                     { "m/h = 1, inverse", unit, zemtest::Vec(1, 0, 0), false, 1.0, true, 20, true, 3 },
                     { "m/h = 3", unit, zemtest::Vec(0, 0, -3), false, 1.0, true, 20, false, 4 },
                     { "spacing (1, 0.5, 2): h is the smallest", mixed, zemtest::Vec(0, 0, 0.5), false, 1.0, true, 20, false, 3 },
                     { "the largest norm counts, not the mean", unit, zemtest::Vec(1, 0, 0), true, 1.0, true, 20, false, 3 },
                     { "the factor applies before counting", unit, zemtest::Vec(2, 0, 0), false, 0.5, true, 20, false, 3 },
                     { "negative factor", unit, zemtest::Vec(0, 2, 0), false, -1.5, true, 20, false, 4 },
                     { "capped at the maximum", unit, zemtest::Vec(1e6, 0, 0), false, 1.0, true, 20, false, 20 },
                     { "capped, squared norm overflows", unit, zemtest::Vec(0, 1e200, 0), false, 1.0, true, 20, false, 20 },
                     { "lowered maximum", unit, zemtest::Vec(1, 0, 0), false, 1.0, true, 2, false, 2 },
                     { "maximum 0", unit, zemtest::Vec(1, 0, 0), false, 1.0, true, 0, false, 0 },
                     { "automatic off, maximum 20", unit, zemtest::Vec(0, 0, 0), false, 1.0, false, 20, false, 20 },
                     { "automatic off, maximum 5", unit, zemtest::Vec(0.2, 0, 0), false, 1.0, false, 5, true, 5 },
                     // A smaller margin counts log2(m / h) + k: fewer squarings for the same field.
                     { "m/h = 1, margin 1", unit, zemtest::Vec(1, 0, 0), false, 1.0, true, 20, false, 1, 1 },
                     { "m/h = 3, margin 1", unit, zemtest::Vec(0, 0, -3), false, 1.0, true, 20, false, 2, 1 },
                     { "m/h = 3, margin 1, inverse", unit, zemtest::Vec(0, 0, -3), false, 1.0, true, 20, true, 2, 1 },
                     { "m/h = 3, margin 0", unit, zemtest::Vec(0, 0, -3), false, 1.0, true, 20, false, 1, 0 },
                     { "m/h = 0.3, margin 0", unit, zemtest::Vec(0, 0.3, 0), false, 1.0, true, 20, false, 0, 0 },
                     { "m/h = 1, margin 5", unit, zemtest::Vec(1, 0, 0), false, 1.0, true, 20, false, 5, 5 },
                     { "margin 1, capped", unit, zemtest::Vec(1e6, 0, 0), false, 1.0, true, 20, false, 20, 1 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    zemtest::Grid grid;
    grid.spacing                        = c.spacing;
    grid.origin                         = { { -2.0, 1.0, 3.0 } };
    // The point of the voxel five steps along each axis, for the rows in which a single voxel is
    // non-zero. It is found from the origin and spacing alone, so the grid must stay axis-aligned.
    const VectorField::PointType marked = [&]
    {
      VectorField::PointType p;
      for (unsigned int d = 0; d < 3; ++d)
      {
        p[d] = grid.origin[d] + 5.0 * c.spacing[d];
      }
      return p;
    }();
    // The voxel is recognised by a small distance instead of equality, since its point may be
    // rounded differently when the grid computes it.
    auto field = zemtest::MakeField(
      grid,
      [&](const VectorField::PointType & p)
      { return (!c.oneVoxel || p.EuclideanDistanceTo(marked) < 1e-9) ? c.value : zemtest::Vec(0, 0, 0); });

    auto filter = ExpFilter::New();
    filter->SetInput(field);
    filter->SetMultiplicativeFactor(c.factor);
    filter->SetAutomaticNumberOfIterations(c.automatic);
    filter->SetMaximumNumberOfIterations(c.maximum);
    filter->SetComputeInverse(c.inverse);
    filter->SetSquaringMargin(c.margin);
    // This call runs the update, so every setting has to be made before it and the output may be
    // read only after it.
    EXPECT_EQ(UpdateAndCountSquarings(filter), c.squarings);

    const VectorField * out = filter->GetOutput();
    EXPECT_EQ(out->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
    EXPECT_EQ(out->GetSpacing(), field->GetSpacing());
    // A single non-zero voxel has no such simple exponential, so for that row only the count and
    // the geometry are checked.
    if (!c.oneVoxel)
    {
      // The exponential of a constant field is that constant (its opposite for the inverse).
      const VectorField::PixelType expected  = c.value * (c.inverse ? -c.factor : c.factor);
      // Relative for large vectors, with a floor of 1 so that the zero field still has a usable
      // tolerance.
      const double                 tolerance = 1e-13 * std::max(1.0, expected.GetNorm());
      double                       worst     = 0.0;
      for (itk::ImageRegionConstIterator<VectorField> it(out, out->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
      {
        worst = std::max(worst, (it.Get() - expected).GetNorm());
      }
      EXPECT_LE(worst, tolerance);
    }
  }
}

TEST(ExponentialDeformationFieldImageFilter, LinearFieldFollowsTheDiscreteScalingAndSquaring)
{
  // For u0(x) = b0 * (x - c) along the first axis, each squaring gives 1 + b <- (1 + b)^2
  // wherever x + u(x) stays inside the field (linear interpolation of a linear function),
  // so n squarings end at (1 + s * a / 2^n)^(2^n) - 1, which tells the divisor and n apart.
  struct Case
  {
    const char * name;
    bool         automatic;
    unsigned int maximum;
    bool         inverse;
    unsigned int squarings; // m / h = 0.62: log2(0.62) + 2 = 1.31
  };
  const Case cases[] = {
    { "automatic", true, 20, false, 2 },
    { "automatic, inverse", true, 20, true, 2 },
    { "automatic, maximum 1", true, 1, false, 1 },
    { "automatic off, maximum 5", false, 5, false, 5 },
    { "automatic off, maximum 20", false, 20, false, 20 },
  };
  const double  a = 0.04;
  zemtest::Grid grid;
  grid.size           = { { 32, 16, 16 } };
  // The middle of the 32 voxels at 0 to 31, so the largest displacement is 0.04 * 15.5 = 0.62 at
  // both ends of the first axis.
  const double centre = 15.5;
  auto         field =
    zemtest::MakeField(grid, [&](const VectorField::PointType & p) { return zemtest::Vec(a * (p[0] - centre), 0, 0); });
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto filter = ExpFilter::New();
    filter->SetInput(field);
    filter->SetAutomaticNumberOfIterations(c.automatic);
    filter->SetMaximumNumberOfIterations(c.maximum);
    filter->SetComputeInverse(c.inverse);
    EXPECT_EQ(UpdateAndCountSquarings(filter), c.squarings);

    // For the first two rows this is 2^2 = 4, so the slopes are 1.01^4 - 1 = 0.04060401 and 0.99^4
    // - 1 = -0.03940399. A single squaring would give 1.02^2 - 1 = 0.0404 instead.
    const double steps = std::ldexp(1.0, static_cast<int>(c.squarings));
    // (1 + e)^N - 1 without the rounding of 1 + e.
    const double slope    = std::expm1(steps * std::log1p((c.inverse ? -a : a) / steps));
    auto         expected = zemtest::MakeField(
      grid, [&](const VectorField::PointType & p) { return zemtest::Vec(slope * (p[0] - centre), 0, 0); });
    // The nearest-neighbour values outside spoil the linearity near the border, at most one
    // voxel further in per squaring and much less while the steps are small.
    EXPECT_LE(MaxDistance(filter->GetOutput(), expected, 8), 1e-12);
  }
}

TEST(ExponentialDeformationFieldImageFilter, InverseUndoesTheExponentialAwayFromTheBorder)
{
  // exp(v) followed by exp(-v): w(x) + u(x + w(x)) should vanish. The largest displacement
  // is 3 world units (3 voxels of the smallest spacing 0.9 and more of the others).
  const zemtest::Grid grid     = SmoothGrid();
  auto                velocity = zemtest::MakeField(grid, SmoothField(3.0, 40.0));

  auto forward = ExpFilter::New();
  forward->SetInput(velocity);
  forward->Update();
  auto backward = ExpFilter::New();
  backward->SetInput(velocity);
  backward->ComputeInverseOn();
  backward->Update();
  const VectorField * w = forward->GetOutput();

  // The displaced points fall between voxels, so the backward field has to be interpolated there.
  auto interpolator = itk::VectorLinearInterpolateImageFunction<VectorField, double>::New();
  interpolator->SetInputImage(backward->GetOutput());

  // The velocity is nowhere longer than 3 * sqrt(1 + 0.49 + 0.64) = 4.38 units, or 4.9 voxels of
  // 0.9. Squaring cannot lengthen the result beyond that, so a margin of six voxels keeps the
  // displaced points in the grid.
  VectorField::RegionType inner = w->GetLargestPossibleRegion();
  inner.ShrinkByRadius(6);
  double largestDisplacement = 0.0;
  double worst               = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(w, inner); !it.IsAtEnd(); ++it)
  {
    VectorField::PointType p;
    w->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    const VectorField::PointType q = p + it.Get();
    // The interpolator may be evaluated only inside its buffer, so a point outside has to end the
    // test before the next line.
    ASSERT_TRUE(interpolator->IsInsideBuffer(q));
    const auto residual = it.Get() + interpolator->Evaluate(q);
    worst               = std::max(worst, residual.GetNorm());
    largestDisplacement = std::max(largestDisplacement, it.Get().GetNorm());
  }
  const double voxel = 0.9;
  // Guards against a pass by default: two nearly zero fields would also cancel each other.
  EXPECT_GT(largestDisplacement, 2.0 * voxel);
  EXPECT_LT(worst / voxel, 0.05) << "largest residual " << worst / voxel << " voxels";
}

namespace
{
using WarperType = itk::WarpVectorImageFilter<VectorField, VectorField, VectorField>;

/** A warper that counts its constructions, handed out by the factory below. */
class CountingWarper : public WarperType
{
public:
  using Self    = CountingWarper;
  using Pointer = itk::SmartPointer<Self>;
  // This New asks the factories for an override of CountingWarper itself. The factory below
  // overrides only the base type, so the request ends in a plain construction and does not
  // recurse.
  itkNewMacro(Self);
  static int created;

protected:
  // Counting in the constructor catches each new object, whichever filter asked for it.
  CountingWarper() { ++created; }
};
int CountingWarper::created = 0;

class CountingWarperFactory : public itk::ObjectFactoryBase
{
public:
  using Self    = CountingWarperFactory;
  using Pointer = itk::SmartPointer<Self>;
  // The factory is constructed directly, without a search through the registered factories.
  itkFactorylessNewMacro(Self);
  const char *
  GetITKSourceVersion() const override
  {
    // ITK compares this string with its own version when the factory is registered.
    return ITK_SOURCE_VERSION;
  }
  const char *
  GetDescription() const override
  {
    return "Counts the vector warpers created";
  }

protected:
  CountingWarperFactory()
  {
    // The override is keyed by the type name of this exact warper instantiation, so warpers with
    // other template arguments are not replaced. The flag enables it at once.
    this->RegisterOverride(typeid(WarperType).name(),
                           typeid(CountingWarper).name(),
                           "counting warper",
                           true,
                           itk::CreateObjectFunction<CountingWarper>::New());
  }
};
} // namespace

TEST(ExponentialDeformationFieldImageFilter, ReusesItsFiltersAcrossUpdatesOfAnySize)
{
  auto factory = CountingWarperFactory::New();
  // Registration has to come before the filter is created, because the count checked right after
  // New shows that the warper is made during construction.
  itk::ObjectFactoryBase::RegisterFactory(factory);
  CountingWarper::created = 0;

  auto filter = ExpFilter::New();
  EXPECT_EQ(CountingWarper::created, 1);

  // Coarse, fine, then coarse again, as a multi-resolution run feeds it.
  zemtest::Grid coarse;
  // Both the size and the spacing differ from the coarse grid, so buffers and geometry left from
  // one step would show up in the next.
  zemtest::Grid fine;
  fine.size    = { { 24, 20, 22 } };
  fine.spacing = { { 0.5, 0.5, 0.5 } };
  struct Step
  {
    const zemtest::Grid *  grid;
    VectorField::PixelType value;
  };
  const Step steps[] = { { &coarse, zemtest::Vec(1.5, 0, -1) },
                         { &fine, zemtest::Vec(0, 0.75, 0.25) },
                         { &coarse, zemtest::Vec(-2, 1, 0) } };
  for (const Step & s : steps)
  {
    auto field = zemtest::MakeField(*s.grid, [&](const VectorField::PointType &) { return s.value; });
    filter->SetInput(field);
    // As its owners do: the region asked for follows the field given.
    filter->GetOutput()->SetRequestedRegion(field->GetLargestPossibleRegion());
    // The same filter object runs all three steps, which is what puts its internal filters to the
    // test of reuse.
    filter->Update();
    const VectorField * out = filter->GetOutput();
    ASSERT_EQ(out->GetLargestPossibleRegion(), field->GetLargestPossibleRegion());
    ASSERT_EQ(out->GetBufferedRegion(), field->GetLargestPossibleRegion());
    EXPECT_EQ(out->GetSpacing(), field->GetSpacing());
    double worst = 0.0;
    for (itk::ImageRegionConstIterator<VectorField> it(out, out->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      worst = std::max(worst, (it.Get() - s.value).GetNorm());
    }
    EXPECT_LE(worst, 1e-13);
    // The velocity field itself is left as it was.
    EXPECT_EQ(field->GetPixel({ { 1, 2, 3 } }), s.value);
  }
  // Still the one warper from construction after three updates.
  EXPECT_EQ(CountingWarper::created, 1);
  // The registry is shared by the whole process, so the override is removed before other tests
  // create warpers.
  itk::ObjectFactoryBase::UnRegisterFactory(factory);
}

TEST(ExponentialDeformationFieldImageFilter, OneOrSeveralWorkUnitsGiveTheSameField)
{
  auto velocity = zemtest::MakeField(SmoothGrid(), SmoothField(2.5, 30.0));
  zemtest::ExpectSameForAnyWorkUnits(
    [&velocity](unsigned int units)
    {
      // A new filter for each count forces a full computation; the returned smart pointer then
      // keeps the field after the filter is gone.
      auto filter = ExpFilter::New();
      filter->SetNumberOfWorkUnits(units);
      filter->SetInput(velocity);
      filter->SetMultiplicativeFactor(1.5);
      filter->Update();
      return VectorField::Pointer(filter->GetOutput());
    });
}

TEST(ExponentialDeformationFieldImageFilter, DefaultsAccessorsAndPrintout)
{
  auto filter = ExpFilter::New();
  EXPECT_STREQ(filter->GetNameOfClass(), "ExponentialDeformationFieldImageFilter");
  EXPECT_TRUE(filter->GetAutomaticNumberOfIterations());
  EXPECT_EQ(filter->GetMaximumNumberOfIterations(), 20u);
  EXPECT_FALSE(filter->GetComputeInverse());
  EXPECT_EQ(filter->GetMultiplicativeFactor(), 1.0);
  EXPECT_EQ(filter->GetSquaringMargin(), 3u);

  // The three calls that follow repeat the default values and must leave this time unchanged, so
  // that no needless update is triggered.
  const itk::ModifiedTimeType t0 = filter->GetMTime();
  filter->SetMaximumNumberOfIterations(20);
  filter->SetMultiplicativeFactor(1.0);
  filter->AutomaticNumberOfIterationsOn();
  EXPECT_EQ(filter->GetMTime(), t0);
  filter->ComputeInverseOn();
  filter->AutomaticNumberOfIterationsOff();
  filter->SetMaximumNumberOfIterations(7);
  filter->SetSquaringMargin(1);
  // The time is read once after four changes, so this shows that at least one of them marked the
  // filter as modified, not which one.
  EXPECT_GT(filter->GetMTime(), t0);

  std::ostringstream printed;
  filter->Print(printed);
  const std::string text = printed.str();
  // The spaces after the colon and the line end belong to the expected text, so a change in the
  // print format fails here too.
  EXPECT_NE(text.find("AutomaticNumberOfIterations: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MaximumNumberOfIterations:   7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ComputeInverse:   On\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SquaringMargin: 1\n"), std::string::npos) << text;
}

namespace
{
/** The scaling and squaring with the library's own filters: f = factor * v, u = f / (+-2^n),
 * then n times u <- u + u o (Id + u) by its vector warp (linear interpolation, nearest voxel
 * outside) and its adder. */
VectorField::Pointer
LibraryScalingAndSquaring(const VectorField * v, double factor, bool inverse, unsigned int n)
{
  auto multiplier = itk::MultiplyImageFilter<VectorField, itk::Image<double, 3>, VectorField>::New();
  multiplier->SetInput1(v);
  multiplier->SetConstant2(factor);
  multiplier->Update();
  VectorField::Pointer u = multiplier->GetOutput();
  // Detached from its filter, the field can be kept and fed to the next filter without the
  // pipeline running the multiplication again.
  u->DisconnectPipeline();
  // A forward exponential without squarings is just factor * v. The inverse still needs its sign
  // changed, so it goes on to the divider.
  if (n == 0 && !inverse)
  {
    return u;
  }
  auto divider = itk::DivideImageFilter<VectorField, itk::Image<double, 3>, VectorField>::New();
  divider->SetInput1(u);
  // The sign of the inverse goes into the divisor: n = 3 gives 8 forward and -8 for the inverse,
  // and n = 0 gives -1. Dividing by a power of two is exact apart from subnormal results, so the
  // order of factor and divisor matters little beyond the rounding of the multiplication.
  divider->SetConstant2(n == 0 ? -1.0 : std::ldexp(inverse ? -1.0 : 1.0, static_cast<int>(n)));
  divider->Update();
  u = divider->GetOutput();
  u->DisconnectPipeline();
  for (unsigned int i = 0; i < n; ++i)
  {
    u = zemtest::LibrarySquaringStep(u);
  }
  return u;
}
} // namespace

TEST(ExponentialDeformationFieldImageFilter, GivesTheLibrarysScalingAndSquaringBitForBit)
{
  // Rotated axes, unequal spacings, a field large enough for several squarings and with
  // voxels moved outside the grid, so that the extrapolation and the border clamps count.
  struct Case
  {
    const char * name;
    double       amplitude;
    double       factor;
    bool         inverse;
  };
  const Case cases[] = {
    { "several squarings", 4.0, 1.0, false },    { "inverse, factor 1.5", 4.0, 1.5, true },
    { "negative factor", 2.5, -0.75, false },    { "no squaring", 0.05, 1.0, false },
    { "no squaring, inverse", 0.05, 1.0, true },
  };
  // Differs from the rotated grid only in its axes, so both orientations see the same sizes,
  // spacings and origin.
  zemtest::Grid axisAligned = SmoothGrid();
  axisAligned.rotated       = false;
  for (const Case & c : cases)
  {
    for (const zemtest::Grid & grid : { SmoothGrid(), axisAligned })
    {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(grid.rotated ? "rotated axes" : "axis-aligned");
      auto velocity = zemtest::MakeField(grid, SmoothField(c.amplitude, 30.0));
      auto filter   = ExpFilter::New();
      filter->SetInput(velocity);
      filter->SetMultiplicativeFactor(c.factor);
      filter->SetComputeInverse(c.inverse);
      // The reference below uses this measured count, so a wrong choice of n would not show in the
      // comparison of values. The earlier test of the counts covers that.
      const unsigned int n = UpdateAndCountSquarings(filter);
      // Confirms that the rows do what their names say. For amplitude 0.05 the norm is at most
      // 0.073, so m / h is about 0.08 and log2(m / h) + 2 is negative.
      EXPECT_EQ(n > 0, c.amplitude > 1.0);
      const auto expected = LibraryScalingAndSquaring(velocity, c.factor, c.inverse, n);
      ASSERT_EQ(filter->GetOutput()->GetBufferedRegion(), expected->GetBufferedRegion());
      EXPECT_EQ(zemtest::CountMismatches(filter->GetOutput(), expected.GetPointer()), 0u);
    }
  }
}

TEST(ExponentialDeformationFieldImageFilter, FiltersSharingOneScratchFieldGiveTheirOwnResults)
{
  // An amplitude of 4 calls for several squarings, so working storage is really used. The two
  // separate filters give the results to compare with.
  auto velocity = zemtest::MakeField(SmoothGrid(), SmoothField(4.0, 30.0));
  auto alone    = ExpFilter::New();
  alone->SetInput(velocity);
  alone->Update();
  auto aloneInverse = ExpFilter::New();
  aloneInverse->SetInput(velocity);
  aloneInverse->ComputeInverseOn();
  aloneInverse->Update();

  // Starts without any buffer; the filters have to give it the size they need.
  auto scratch = VectorField::New();
  auto forward = ExpFilter::New();
  auto inverse = ExpFilter::New();
  forward->SetScratchField(scratch);
  inverse->SetScratchField(scratch);
  EXPECT_EQ(forward->GetScratchField(), scratch.GetPointer());
  inverse->ComputeInverseOn();
  // The filters run one after the other, so the second reuses the scratch field after the first
  // has finished with it.
  for (auto & filter : { forward, inverse })
  {
    filter->SetInput(velocity);
    filter->Update();
  }
  // Compared only after both runs, so a forward result that lived in the shared storage would have
  // been overwritten by now.
  EXPECT_EQ(zemtest::CountMismatches(forward->GetOutput(), alone->GetOutput()), 0u);
  EXPECT_EQ(zemtest::CountMismatches(inverse->GetOutput(), aloneInverse->GetOutput()), 0u);
  // An output must own other memory than the scratch field, or the next filter using that field
  // would change a result already handed out.
  EXPECT_NE(forward->GetOutput()->GetBufferPointer(), scratch->GetBufferPointer());
  EXPECT_NE(inverse->GetOutput()->GetBufferPointer(), scratch->GetBufferPointer());
}
