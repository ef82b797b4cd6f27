// The sum-of-squared-differences rules end to end: the default command line, rule 0, the
// mask (which these rules do not use) and images on different grids.

#include "ostrandTestRun.h"

#include "itkImageRegionConstIterator.h"

#include <regex>

namespace
{
using namespace zemtest;

// The two vectors grow together in ReadProgress, so separators[i] is the number printed on the
// line that closed levels[i].
struct Progress
{
  std::vector<std::vector<int>> levels; // iteration numbers printed within each level
  std::vector<int>              separators;
};

// Iteration lines ("<n>: Metric ...") and level separators, in the order printed. The
// first iteration line follows the registering label on the same line.
Progress
ReadProgress(const std::string & out)
{
  Progress           p;
  std::vector<int>   current;
  // The number must open the line or follow ": ". Thus "0: Metric" matches alone and also after
  // the "Registering images ... : " label, giving 0 both times.
  const std::regex   iteration(R"((?:^|: )(\d+): Metric )");
  const std::regex   separator(R"(^Finished Multi-resolution iteration :(\d+)$)");
  std::istringstream lines(out);
  std::string        line;
  std::smatch        m;
  while (std::getline(lines, line))
  {
    if (std::regex_search(line, m, iteration))
    {
      current.push_back(std::stoi(m[1]));
    }
    else if (std::regex_match(line, m, separator))
    {
      // Only a separator closes a level. Iterations printed after the last separator never reach
      // levels, and a missing separator would merge two levels into one, which the tests' size
      // checks catch.
      p.separators.push_back(std::stoi(m[1]));
      p.levels.push_back(current);
      current.clear();
    }
  }
  return p;
}

std::vector<int>
Counting(int n)
{
  // Requires n >= 0. Counting(3) gives { 0, 1, 2 } and Counting(0) an empty vector.
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i)
  {
    v[i] = i;
  }
  return v;
}

std::size_t
CountLines(const std::string & text)
{
  // Counts newline characters, so a last row without one would not be counted.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ostrandSSDRules, DefaultCommandLineRunsSymmetricRuleOverThreeLevels)
{
  const RunFolder folder;
  const RunResult r = RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz" });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  Similarity metric:                           : SSD\n"), std::string::npos);
  EXPECT_NE(r.out.find("  Iterations                                   : [ 30, 20, 10 ]\n"), std::string::npos);

  // Progress is reported without -V, one line per iteration numbered from 0 in each
  // level, and a separator after each level.
  const Progress p = ReadProgress(r.out);
  // Fatal on mismatch, because the lines below index levels[0] to levels[2].
  ASSERT_EQ(p.levels.size(), 3u);
  // Comparing whole vectors catches a skipped, repeated or reordered iteration as well as a wrong
  // count.
  EXPECT_EQ(p.levels[0], Counting(30));
  EXPECT_EQ(p.levels[1], Counting(20));
  EXPECT_EQ(p.levels[2], Counting(10));
  EXPECT_EQ(p.separators, (std::vector<int>{ 0, 1, 2 }));
  // The SSD rules write no "Creating images" line.
  EXPECT_EQ(r.out.find("Creating images"), std::string::npos);
  EXPECT_NE(r.out.find("  Registering images                    : "), std::string::npos);
  EXPECT_NE(r.out.find("  Writing image                        : OK\n\n"), std::string::npos);

  // The table: a header and one row per filter iteration.
  const std::string table = ReadFile(folder.File("metricvalues.csv"));
  // 61 lines in all, each ended by a newline.
  EXPECT_EQ(CountLines(table), 1u + 30u + 20u + 10u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(table.rfind("Iteration,", 0), 0u);
}

TEST(ostrandSSDRules, RuleZeroRuns)
{
  const RunFolder folder;
  const RunResult r =
    RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "0", "-a", "3x2" });
  ASSERT_EQ(r.status, 0) << r.err;
  const Progress p = ReadProgress(r.out);
  // "3x2" asks for two levels, with 3 iterations in the first and 2 in the second.
  ASSERT_EQ(p.levels.size(), 2u);
  EXPECT_EQ(p.levels[0], Counting(3));
  EXPECT_EQ(p.levels[1], Counting(2));
  EXPECT_EQ(CountLines(ReadFile(folder.File("metricvalues.csv"))), 1u + 3u + 2u);
  EXPECT_TRUE(std::filesystem::exists(folder.File("output_stationary_velocity_field.mha")));
}

TEST(ostrandSSDRules, MaskHasNoEffect)
{
  for (const char * rule : { "0", "1" })
  {
    SCOPED_TRACE(rule);
    // Both runs write the same file names, so each needs its own folder; in a shared one the
    // second field would replace the first and be compared with itself.
    const RunFolder                without;
    const RunFolder                with;
    const std::vector<std::string> args{ "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", rule, "-a", "3x2" };
    std::vector<std::string>       masked = args;
    masked.insert(masked.end(), { "-M", "mask.nii.gz" });
    ASSERT_EQ(RunOstrandIn(without.Path(), args).status, 0);
    const RunResult r = RunOstrandIn(with.Path(), masked);
    ASSERT_EQ(r.status, 0) << r.err;
    // Shows that the mask option was taken in, so equal fields below do not come from an ignored
    // argument.
    EXPECT_NE(r.out.find("  Mask image path                            : mask.nii.gz\n"), std::string::npos);

    // ta and tb must stay in scope while the raw pointers a and b are used.
    const auto          ta = zem::readDisplacementField<double>(without.File("output_stationary_velocity_field.mha"));
    const auto          tb = zem::readDisplacementField<double>(with.File("output_stationary_velocity_field.mha"));
    const VectorField * a  = ta->GetParametersAsVectorField();
    const VectorField * b  = tb->GetParametersAsVectorField();
    // The loop tests only ia for its end, so ib must cover the same region.
    ASSERT_EQ(a->GetBufferedRegion(), b->GetBufferedRegion());
    itk::ImageRegionConstIterator<VectorField> ia(a, a->GetBufferedRegion());
    itk::ImageRegionConstIterator<VectorField> ib(b, b->GetBufferedRegion());
    double                                     largest = 0.0;
    double                                     differs = 0.0;
    for (; !ia.IsAtEnd(); ++ia, ++ib)
    {
      largest = std::max(largest, ia.Get().GetNorm());
      differs = std::max(differs, (ia.Get() - ib.Get()).GetNorm());
    }
    // Two all-zero fields would also agree, so the run must have produced some motion.
    EXPECT_GT(largest, 0.0);
    // Exact on purpose: no rounding allowance between the two runs.
    EXPECT_EQ(differs, 0.0);
  }
}

TEST(ostrandSSDRules, ImagesOnDifferentGridsAreRefusedBeforeAnyWork)
{
  // The first image has 23 voxels instead of 24 along the first axis; the second keeps the size
  // and shifts the origin by 2 mm, so comparing sizes alone would let it through.
  for (const char * moving : { "moving_size.nii.gz", "moving_origin.nii.gz" })
  {
    for (const char * rule : { "0", "1", "2" })
    {
      SCOPED_TRACE(std::string(moving) + " rule " + rule);
      const RunFolder folder;
      const RunResult r = RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", moving, "-r", rule, "-a", "2" });
      // Distinct from 127, which the runner's child gives when the program cannot be started, and
      // from -1 for a crash.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "The fixed and moving images must share a grid (size, origin, spacing and direction).\n");
      // Refused before the summary, so before the pyramid is built.
      EXPECT_EQ(r.out, "");
      // The copied inputs include neither output file, so finding one would mean this run wrote
      // it.
      EXPECT_FALSE(std::filesystem::exists(folder.File("output_stationary_velocity_field.mha")));
      EXPECT_FALSE(std::filesystem::exists(folder.File("metricvalues.csv")));
    }
  }
}
} // namespace
