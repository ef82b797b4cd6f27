/*
 * Checks what an iteration observer prints to the console and writes to a table when a
 * registration filter or a multi-level driver calls it. The filter is set up so that its forces
 * vanish, which leaves the field chosen by the test in place and makes the expected numbers
 * computable by hand or by a plain scan. The usual path is to attach the observer, run Update with
 * stdout captured, drop the observer and then read the table back. The table has a relative name,
 * so the tests depend on the fixture having entered a private working directory first.
 */
#include "monitor/itkDemonsCommandIterationUpdate.h"

#include "zemTestImages.h"
#include "zemUnprivileged.h"

#include "itkDemonsRegistrationFunction.h"
#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using FilterType    = itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;
using DriverType    = itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;
using ObserverType  = itk::DemonsCommandIterationUpdate<FilterType, DriverType, double, 3>;
using FieldFunction = std::function<VectorField::PixelType(const VectorField::PointType &)>;

// Relative on purpose of the fixture: it resolves to the temporary working directory that SetUp
// enters.
const char * const kTable  = "metricvalues.csv";
// Ten columns, numbered from 0 in the tests: 3 to 8 are the determinant statistics and 9 is the
// folding ratio. With a true field two distance columns follow, as 10 and 11.
const char * const kHeader = "Iteration, MSE before, Harmonic energy, min|Jac|, 0.2% |Jac|, 01% |Jac|, 99% |Jac|, "
                             "99.8% |Jac|, max|Jac|, ratio(|Jac|<=0)";

// Spacing differs per axis, so a derivative divided by the wrong axis's spacing gives a different
// number. The 16 x 16 x 16 size is repeated as a literal voxel count in the distance test, so the
// two have to change together.
zemtest::Grid
SmallGrid()
{
  zemtest::Grid g;
  g.size    = { { 16, 16, 16 } };
  g.spacing = { { 1.0, 1.5, 2.0 } };
  g.origin  = { { 0.0, -4.0, 3.0 } };
  return g;
}

VectorField::PixelType
Zero(const VectorField::PointType &)
{
  return zemtest::Vec(0, 0, 0);
}

/** A filter whose update is exactly zero: demons forces between two constant images. Its
 * velocity field therefore stays the initial one at every iteration. */
FilterType::Pointer
StillFilter(const zemtest::Grid & g, const VectorField * initial, unsigned int iterations)
{
  // A constant image has no gradient, and using it as both fixed and moving image leaves no
  // intensity difference either, so the force has nothing to act on.
  auto image    = zemtest::MakeScalar(g, [](const ScalarImage::PointType &) { return 100.0; });
  auto filter   = FilterType::New();
  auto function = itk::DemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>::New();
  // The start observer below holds the filter by raw pointer. A smart pointer there would make the
  // filter own a reference to itself through its observer list, and it would not be destroyed.
  filter->SetDifferenceFunction(function);
  // The demons function reads the current field; the driver replaces the filter's output
  // after each level, so it is re-pointed at every start.
  filter->AddObserver(itk::StartEvent(),
                      [filter = filter.GetPointer(), function](const itk::EventObject &)
                      { function->SetDisplacementField(filter->GetOutput()); });
  filter->SetFixedImage(image);
  filter->SetMovingImage(image);
  // A null initial field is allowed: the multi-level test passes one and leaves the fields to the
  // driver.
  filter->SetInput(const_cast<VectorField *>(initial));
  filter->SetNumberOfIterations(iterations);
  return filter;
}

/** Makes the filter's exponential the identity map on fields, exp(v) = v, so that the
 * observer sees exactly the field given. */
void
ExponentialIsIdentity(FilterType * filter)
{
  // Scaling and squaring with N steps divides the field by 2^N and composes it with itself N
  // times; with N = 0 the input is passed through. The automatic mode has to be off, because it
  // would choose N from the field's magnitude and ignore the maximum set here.
  auto exponentiator = FilterType::ExponentiatorType::New();
  exponentiator->AutomaticNumberOfIterationsOff();
  exponentiator->SetMaximumNumberOfIterations(0);
  filter->SetExponentiator(exponentiator);
}

// Runs the callable with stdout redirected and returns what it printed. An exception passes
// through to the caller, after the redirection has been undone.
template<typename TUpdate>
std::string
CaptureConsole(TUpdate update)
{
  testing::internal::CaptureStdout();
  try
  {
    update();
  }
  catch (...)
  {
    // Ends the capture and discards the text. GoogleTest permits one stdout capture at a time, so
    // one left open would abort the next test that starts its own.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Lines come back without their newline. A file that cannot be opened gives an empty vector, which
// the callers notice through their line count.
std::vector<std::string>
ReadLines(const char * path)
{
  std::ifstream            in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
  {
    lines.push_back(line);
  }
  return lines;
}

// Splits at commas; std::stod skips the blank after each one, so "0, 0.5, 1" gives 0, 0.5 and 1. A
// cell that is not a number, as in the header, makes std::stod throw.
std::vector<double>
ParseRow(const std::string & row)
{
  std::vector<double> values;
  std::istringstream  in(row);
  for (std::string cell; std::getline(in, cell, ',');)
  {
    values.push_back(std::stod(cell));
  }
  return values;
}

// Compared for exact equality, so the labels, the blanks and the closing newline are all part of
// what the tests pin down.
std::string
ZeroFieldLine(unsigned int iteration)
{
  // No displacement: metric 0 (base filter), no energy, determinant 1 everywhere.
  return std::to_string(iteration) + ": Metric 0 - harmo. 0 - max|Jac| 1 - min|Jac| 1 - ratio(|Jac|<=0) 0\n";
}
} // namespace

/** Every test runs in its own empty working directory, where the table is written. */
class DemonsCommandIterationUpdate : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    // mkdtemp overwrites the X characters with the name it chose, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zem-monitor-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_Folder = pattern;
    // The old directory has to be recorded before chdir, since TearDown needs it to get back.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    m_Previous = here;
    ASSERT_EQ(chdir(m_Folder.c_str()), 0);
  }

  void
  TearDown() override
  {
    // Leave the folder before deleting it. The paths below still work because m_Folder is
    // absolute.
    ASSERT_EQ(chdir(m_Previous.c_str()), 0);
    const std::string table = m_Folder + "/" + kTable;
    // rmdir removes empty directories only, so the table goes first. A test that wrote no table
    // makes this call fail, and the result is ignored.
    std::remove(table.c_str());
    rmdir(m_Folder.c_str());
  }

  // Absolute path of the temporary folder, followed by the working directory that was current
  // before the test.
  std::string m_Folder;
  std::string m_Previous;
};

TEST_F(DemonsCommandIterationUpdate, OneLineAndOneRowPerIteration)
{
  // A zero velocity has the identity as its exponential, so the filter's normal exponentiator can
  // stay in place here.
  const auto initial = zemtest::MakeField(SmallGrid(), Zero);
  auto       filter  = StillFilter(SmallGrid(), initial, 3);
  {
    auto observer = ObserverType::New();
    filter->AddObserver(itk::IterationEvent(), observer);
    const std::string console = CaptureConsole([&] { filter->Update(); });
    EXPECT_EQ(console, ZeroFieldLine(0) + ZeroFieldLine(1) + ZeroFieldLine(2));
    // Releases the filter's reference, so the observer is destroyed at the closing brace, before
    // the table is read. It also removes the start observer that StillFilter installed, so the
    // filter should not be updated again afterwards.
    filter->RemoveAllObservers();
  }
  // In each row the first three values are iteration, metric and energy, the six ones are minimum,
  // four percentiles and maximum of the determinant, and the last zero is the folding ratio.
  const std::vector<std::string> expected{
    kHeader, "0, 0, 0, 1, 1, 1, 1, 1, 1, 0", "1, 0, 0, 1, 1, 1, 1, 1, 1, 0", "2, 0, 0, 1, 1, 1, 1, 1, 1, 0"
  };
  EXPECT_EQ(ReadLines(kTable), expected);
}

TEST_F(DemonsCommandIterationUpdate, SeparatorAfterEachLevel)
{
  // Three different counts, so that levels run in the wrong order or with another level's count
  // would change the expected text.
  const unsigned int iterations[3] = { 2, 1, 3 };
  zemtest::Grid      g             = SmallGrid();
  g.size                           = { { 32, 32, 32 } };
  auto image                       = zemtest::MakeScalar(g, [](const ScalarImage::PointType &) { return 100.0; });
  // The count of 1 given here does not survive: the expected output has 2, 1 and 3 iterations, the
  // driver's own counts per level.
  auto filter                      = StillFilter(g, nullptr, 1);
  auto driver                      = DriverType::New();
  driver->SetFixedImage(image);
  driver->SetMovingImage(image);
  driver->SetRegistrationFilter(filter);
  driver->SetNumberOfLevels(3);
  driver->SetNumberOfIterations(iterations);
  {
    // As the registration method does: the filter's observer first, then the driver's.
    auto filterObserver = ObserverType::New();
    // One class plays both roles. Called by the filter it reports an iteration, called by the
    // driver it prints the separator of the finished level.
    auto driverObserver = ObserverType::New();
    filter->AddObserver(itk::IterationEvent(), filterObserver);
    driver->AddObserver(itk::IterationEvent(), driverObserver);
    const std::string console = CaptureConsole([&] { driver->Update(); });

    // Built in the order of the events: a level's iteration lines, numbered from 0, then its
    // separator.
    std::string expected;
    for (unsigned int level = 0; level < 3; ++level)
    {
      for (unsigned int k = 0; k < iterations[level]; ++k)
      {
        expected += ZeroFieldLine(k);
      }
      expected += "Finished Multi-resolution iteration :" + std::to_string(level) + "\n";
      expected += "==============================\n\n";
    }
    EXPECT_EQ(console, expected);
    filter->RemoveAllObservers();
    driver->RemoveAllObservers();
  }
  const std::vector<std::string> lines = ReadLines(kTable);
  // Header plus 2, 1 and 3 rows make seven lines: separators go to the console alone. Index 3 is
  // therefore the single row of level 1, and index 6 the third row of level 2.
  ASSERT_EQ(lines.size(), 1u + 2u + 1u + 3u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[3], "0, 0, 0, 1, 1, 1, 1, 1, 1, 0"); // numbering restarts at each level
  EXPECT_EQ(lines[6], "2, 0, 0, 1, 1, 1, 1, 1, 1, 0");
}

TEST_F(DemonsCommandIterationUpdate, DistancesToTheTrueField)
{
  const zemtest::Grid g      = SmallGrid();
  const FieldFunction smooth = [](const VectorField::PointType & p)
  { return zemtest::Vec(std::sin(0.3 * p[1]), 0.2 * p[0] - 0.01 * p[2] * p[2], std::cos(0.2 * p[0] + 0.1 * p[1])); };
  // The added vector has length sqrt(0.09 + 0.16 + 1.44) = 1.3 at every voxel, so the RMS distance
  // is 1.3, while the derivatives of the two fields agree.
  const FieldFunction shifted = [&smooth](const VectorField::PointType & p)
  { return smooth(p) + zemtest::Vec(0.3, -0.4, 1.2); };
  // Row r holds the derivatives of component r, so column d is the derivative of the whole vector
  // along axis d.
  const double  A[3][3] = { { 0.1, -0.05, 0.02 }, { 0.0, 0.2, 0.03 }, { -0.04, 0.01, -0.1 } };
  FieldFunction linear  = [&A](const VectorField::PointType & p)
  {
    VectorField::PixelType v;
    for (unsigned int r = 0; r < 3; ++r)
    {
      v[r] = A[r][0] * p[0] + A[r][1] * p[1] + A[r][2] * p[2];
    }
    return v;
  };
  // Against a zero current field: the field distance is the RMS of |A x|; the gradient
  // is A where both neighbours exist along an axis and zero on that axis's two faces.
  double fieldSum    = 0.0;
  // Sum of squared derivative entries over all voxels, gathered axis by axis, so that a voxel on
  // one face still contributes its other two axes.
  double gradientSum = 0.0;
  {
    auto                                                reference = zemtest::MakeField(g, linear);
    itk::ImageRegionConstIteratorWithIndex<VectorField> it(reference, reference->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      fieldSum += it.Get().GetSquaredNorm();
      for (unsigned int d = 0; d < 3; ++d)
      {
        // Along an axis 14 of the 16 planes pass this test. The squared columns of A add up to
        // 0.0116 + 0.0426 + 0.0113 = 0.0655, so the mean is 0.0655 * 14 / 16 = 0.0573 and the
        // expected gradient distance about 0.2394.
        if (it.GetIndex()[d] > 0 && it.GetIndex()[d] < static_cast<long>(g.size[d]) - 1)
        {
          gradientSum += A[0][d] * A[0][d] + A[1][d] * A[1][d] + A[2][d] * A[2][d];
        }
      }
    }
  }
  // The mean is taken over every voxel, including the faces that added nothing to the gradient
  // sum.
  const double voxels = 16.0 * 16.0 * 16.0;

  struct Case
  {
    const char *  name;
    FieldFunction current;
    FieldFunction truth;
    double        fieldDistance;
    double        gradientDistance;
  };
  const Case cases[] = {
    { "true field equal to the current one", smooth, smooth, 0.0, 0.0 },
    { "true field shifted by a constant", smooth, shifted, std::sqrt(0.09 + 0.16 + 1.44), 0.0 },
    { "linear true field, zero current field",
      Zero,
      linear,
      std::sqrt(fieldSum / voxels),
      std::sqrt(gradientSum / voxels) },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each case starts without a table, so the two lines read below can come only from its own
    // run.
    std::remove(kTable);
    const auto initial = zemtest::MakeField(g, c.current);
    auto       filter  = StillFilter(g, initial, 1);
    ExponentialIsIdentity(filter);
    std::string console;
    {
      auto observer = ObserverType::New();
      // The true field is set before Update, because the distances are wanted in the very first
      // iteration.
      observer->SetTrueField(zemtest::MakeField(g, c.truth));
      filter->AddObserver(itk::IterationEvent(), observer);
      console = CaptureConsole([&] { filter->Update(); });
      filter->RemoveAllObservers();
    }
    // rfind with position 0 tests for a prefix: the first distance has to follow the metric
    // directly, on the first line printed.
    EXPECT_EQ(console.rfind("0: Metric 0 - d(.,true) ", 0), 0u) << console;
    EXPECT_NE(console.find(" - d(.,Jac(true)) "), std::string::npos) << console;

    const std::vector<std::string> lines = ReadLines(kTable);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kHeader) + ", dist(warp,true warp), dist(Jac,true Jac)");
    const std::vector<double> row = ParseRow(lines[1]);
    // Ten basic columns plus the two distances; indexing 10 and 11 below relies on this.
    ASSERT_EQ(row.size(), 12u);
    // The table holds six significant digits.
    EXPECT_NEAR(row[10], c.fieldDistance, 1e-5 * c.fieldDistance + 1e-12);
    // The relative part covers the rounding of the printed digits, about 1.3e-5 for a distance of
    // 1.3. The absolute part takes over where the expected distance is zero and absorbs what
    // rounding leaves of equal derivatives.
    EXPECT_NEAR(row[11], c.gradientDistance, 1e-5 * c.gradientDistance + 1e-12);
  }
}

TEST_F(DemonsCommandIterationUpdate, DistancesDoNotDependOnTheNumberOfThreads)
{
  const zemtest::Grid g = SmallGrid();
  const auto          initial =
    zemtest::MakeField(g,
                       [](const VectorField::PointType & p) {
                         return zemtest::Vec(std::sin(0.7 * p[1]) / 3.0, std::cos(0.9 * p[0] * p[2]) / 7.0, 0.1 * p[0]);
                       });
  const auto truth = zemtest::MakeField(
    g,
    [](const VectorField::PointType & p)
    { return zemtest::Vec(std::cos(0.3 * p[2]) / 11.0, 0.01 * p[1] * p[0], std::sin(p[0] + p[1]) / 13.0); });
  // The default is global to the process, so it is saved here and put back after the loop for the
  // tests that follow.
  const itk::ThreadIdType  defaultThreads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  std::vector<std::string> consoles;
  // Seven does not divide 16, so the second run splits the grid unevenly.
  for (const itk::ThreadIdType threads : { itk::ThreadIdType{ 1 }, itk::ThreadIdType{ 7 } })
  {
    // Has to come before the filter and observer are created, as ITK objects take their thread
    // count from the default when they are constructed.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    auto filter = StillFilter(g, initial, 1);
    ExponentialIsIdentity(filter);
    auto observer = ObserverType::New();
    observer->SetTrueField(truth);
    filter->AddObserver(itk::IterationEvent(), observer);
    consoles.push_back(CaptureConsole([&] { filter->Update(); }));
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(defaultThreads);
  EXPECT_EQ(consoles[0], consoles[1]);
}

TEST_F(DemonsCommandIterationUpdate, TrueFieldSmallerThanTheGridIsRefused)
{
  zemtest::Grid small = SmallGrid();
  // Same origin and spacing, but along z the planes end at 3 + 11 * 2 = 25 while the registration
  // grid reaches 3 + 15 * 2 = 33.
  small.size          = { { 16, 16, 12 } };
  auto filter         = StillFilter(SmallGrid(), zemtest::MakeField(SmallGrid(), Zero), 1);
  auto observer       = ObserverType::New();
  observer->SetTrueField(zemtest::MakeField(small, Zero));
  filter->AddObserver(itk::IterationEvent(), observer);
  try
  {
    CaptureConsole([&] { filter->Update(); });
    // Reached only if Update returns normally, which is the failure this test looks for.
    ADD_FAILURE() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("The true field does not cover the grid of the registration"),
              std::string::npos)
      << e.GetDescription();
  }
}

TEST_F(DemonsCommandIterationUpdate, JacobianStatisticsOfAFoldingField)
{
  // u_x = x w(y, z) on unit spacing, w from -1.5 to 0.5: the determinant 1 + du_x/dx is
  // 1 + w inside and 1 + w / 2 on the two x faces (one-sided difference), so the field
  // folds wherever w < -1. Expected values come from the sorted list of these.
  zemtest::Grid g;
  g.size           = { { 16, 16, 16 } };
  // The index y + 16 z runs from 0 to 255, so each x line has its own slope in equal steps of 2 /
  // 255.
  const auto w     = [](double y, double z) { return -1.5 + 2.0 * (y + 16.0 * z) / 255.0; };
  const auto field = zemtest::MakeField(
    g, [&w](const VectorField::PointType & p) { return zemtest::Vec(p[0] * w(p[1], p[2]), 0.0, 0.0); });
  std::vector<double> determinants;
  for (unsigned int z = 0; z < 16; ++z)
  {
    for (unsigned int y = 0; y < 16; ++y)
    {
      for (unsigned int x = 0; x < 16; ++x)
      {
        // On a face the missing neighbour is replaced by the voxel itself while the divisor stays
        // two spacings: at x = 0 this is (w - 0) / 2, half the true slope.
        determinants.push_back(x == 0 || x == 15 ? 1.0 + 0.5 * w(y, z) : 1.0 + w(y, z));
      }
    }
  }
  std::sort(determinants.begin(), determinants.end());
  const auto   M  = static_cast<double>(determinants.size());
  // Needs the sorted list. With 4096 values the fraction 0.01 gives floor(40.96) = 40; each
  // interior value occurs 14 times, so that is the third smallest, 1 - 1.5 + 4 / 255 = -0.4843.
  const auto   at = [&](double fraction) { return determinants[static_cast<std::size_t>(std::floor(fraction * M))]; };
  // Interior voxels fold for line indices 0 to 63, which is 64 * 14 = 896 voxels or a ratio of
  // 0.21875. The faces do not fold, their smallest value being 1 - 0.75 = 0.25.
  const double folded =
    static_cast<double>(std::count_if(determinants.begin(), determinants.end(), [](double d) { return d <= 0.0; }));
  ASSERT_GT(folded, 0.0);

  auto filter = StillFilter(g, field, 1);
  ExponentialIsIdentity(filter);
  std::string console;
  {
    auto observer = ObserverType::New();
    filter->AddObserver(itk::IterationEvent(), observer);
    console = CaptureConsole([&] { filter->Update(); });
    filter->RemoveAllObservers();
  }
  // Reads the number after a label on the console. The offset 4 skips the three characters before
  // the label and the blank after it; a label that is not found gives NaN, which fails the
  // comparison.
  const auto printed = [&console](const std::string & label)
  {
    const std::size_t where = console.find(" - " + label + " ");
    return where == std::string::npos ? NAN : std::stod(console.substr(where + label.size() + 4));
  };
  EXPECT_NEAR(printed("max|Jac|"), determinants.back(), 1e-5);
  EXPECT_NEAR(printed("min|Jac|"), determinants.front(), 1e-5);
  EXPECT_NEAR(printed("ratio(|Jac|<=0)"), folded / M, 1e-6);

  const std::vector<std::string> lines = ReadLines(kTable);
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<double> row = ParseRow(lines[1]);
  ASSERT_EQ(row.size(), 10u);
  // In the order of columns 3 to 9 of the table.
  const double expected[] = { determinants.front(), at(0.002), at(0.01), at(0.99), at(0.998),
                              determinants.back(),  folded / M };
  for (unsigned int i = 0; i < 7; ++i)
  {
    EXPECT_NEAR(row[3 + i], expected[i], 1e-5) << "column " << 3 + i;
  }
}

// Calls Execute directly, without running the filter: an unrelated caller with the right event,
// the right caller with another event, and no caller at all. None may print.
TEST_F(DemonsCommandIterationUpdate, IgnoresOtherCallersAndEvents)
{
  auto              filter   = StillFilter(SmallGrid(), zemtest::MakeField(SmallGrid(), Zero), 1);
  auto              observer = ObserverType::New();
  auto              other    = itk::Object::New();
  const std::string console  = CaptureConsole(
    [&]
    {
      observer->Execute(other.GetPointer(), itk::IterationEvent());
      observer->Execute(filter.GetPointer(), itk::StartEvent());
      // The cast selects the overload for a non-const caller; a bare nullptr would fit the const
      // one equally well.
      observer->Execute(static_cast<itk::Object *>(nullptr), itk::IterationEvent());
    });
  EXPECT_EQ(console, "");
}

TEST_F(DemonsCommandIterationUpdate, NoTableInAFolderWithoutWritePermission)
{
  zemtest::WithoutPrivileges(m_Folder,
                             [this]
                             {
                               ASSERT_EQ(chmod(m_Folder.c_str(), 0555), 0);
                               // Mode bits do not stop a privileged process, so this confirms that
                               // the folder really refuses writing before the test draws
                               // conclusions from it.
                               ASSERT_NE(access(m_Folder.c_str(), W_OK), 0);
                               const auto  initial = zemtest::MakeField(SmallGrid(), Zero);
                               auto        filter  = StillFilter(SmallGrid(), initial, 2);
                               std::string console;
                               {
                                 auto observer = ObserverType::New();
                                 filter->AddObserver(itk::IterationEvent(), observer);
                                 console = CaptureConsole([&] { filter->Update(); });
                                 filter->RemoveAllObservers();
                               }
                               // Write permission returns before the checks, so that the folder
                               // can be cleaned up whatever they find.
                               chmod(m_Folder.c_str(), 0700);
                               // The run completes and the console output is the usual one; a
                               // table that cannot be opened costs nothing but the table.
                               EXPECT_EQ(console, ZeroFieldLine(0) + ZeroFieldLine(1));
                               EXPECT_FALSE(std::ifstream(kTable).good());
                             });
}
