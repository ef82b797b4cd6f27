/*
 * Checks the memory budget from both ends: the estimate and the limit as library calls, then the
 * program's use of them in real runs. The library tests vary one property of a run's shape at a
 * time and compare estimates with each other, so no byte count is fixed here. The program test
 * starts runs in folders of their own and reads exit status, both output streams and the files
 * left behind, first with a limit too small for each rule and then with one that suffices.
 */
#include "ostrandProgram.h"
#include "ostrandTestRun.h"

#include "framework/zemMemoryBudget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace
{
using zemtest::RunFolder;
using zemtest::RunOstrandIn;
using zemtest::RunResult;

// Directory iteration has no specified order; the set sorts the names, so two listings compare
// equal whenever the same entries exist. Subfolders are not entered, and file contents play no
// part.
std::set<std::string>
Names(const std::string & folder)
{
  std::set<std::string> names;
  for (const auto & entry : std::filesystem::directory_iterator(folder))
  {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ostrandMemory, EstimateFollowsTheGridTheRuleAndTheInputs)
{
  zem::RunShape shape;
  shape.size                   = { 100, 120, 90 };
  shape.levels                 = 3;
  std::uint64_t oneExponential = 0;
  // Rule 0 has to come first: it sets the baseline that the other rules are compared with, which
  // would otherwise still be 0 and let any estimate pass.
  for (unsigned int rule : { 0u, 1u, 2u })
  {
    shape.updateRule       = rule;
    const std::uint64_t at = zem::estimatePeakMemory(shape);
    // The SSD rule with one exponential holds least; the symmetric rules hold both.
    if (rule == 0)
    {
      oneExponential = at;
    }
    else
    {
      EXPECT_GT(at, oneExponential) << "rule " << rule;
    }

    // Eight times the voxels: eight times the buffers, the process's own memory once.
    zem::RunShape finer = shape;
    finer.size          = { 200, 240, 180 };
    zem::RunShape empty = shape;
    empty.size          = { 1, 1, 1 };
    // A one-voxel grid stands for the fixed part of the estimate. Subtracting it from both sides
    // leaves the part that grows with the grid: 200 x 240 x 180 is 8,640,000 voxels against
    // 1,080,000, a ratio of 8.
    const double base   = static_cast<double>(zem::estimatePeakMemory(empty));
    EXPECT_NEAR(
      (static_cast<double>(zem::estimatePeakMemory(finer)) - base) / (static_cast<double>(at) - base), 8.0, 0.05);

    // Each further input adds its buffer.
    for (bool zem::RunShape::*input : { &zem::RunShape::mask, &zem::RunShape::trueField, &zem::RunShape::initialField })
    {
      // A fresh copy each time, so that each flag is measured alone against the same estimate.
      zem::RunShape more = shape;
      more.*input        = true;
      EXPECT_GT(zem::estimatePeakMemory(more), at);
    }
    // The centred moments' local means: only the LCC rule holds them.
    zem::RunShape centred  = shape;
    centred.centredMoments = true;
    if (rule == 2)
    {
      EXPECT_GT(zem::estimatePeakMemory(centred), at);
    }
    else
    {
      EXPECT_EQ(zem::estimatePeakMemory(centred), at);
    }
  }
}

TEST(ostrandMemory, MemoryAvailableIsAtMostThePhysicalMemory)
{
  const zem::MemoryLimit limit    = zem::availableMemory();
  const std::uint64_t    physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  EXPECT_GT(limit.bytes, 0u);
  // At most, not equal, because a control group may allow less than the machine has.
  EXPECT_LE(limit.bytes, physical);
  EXPECT_TRUE(limit.source == "physical memory" || limit.source == "control group limit") << limit.source;
}

TEST(ostrandMemory, TinyLimitIsRefusedBeforeAnyOutputIsWritten)
{
  for (const char * rule : { "0", "1", "2" })
  {
    SCOPED_TRACE(rule);
    const RunFolder             folder;
    const std::set<std::string> before = Names(folder.Path());
    const RunResult             r =
      RunOstrandIn(folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", rule, "--max-memory", "1K" });
    EXPECT_EQ(r.status, 1);
    // One line naming the estimate and the limit; the summary was never printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Error: The run would need about "), 0u) << r.err;
    EXPECT_NE(r.err.find("--update-rule " + std::string(rule) +
                         " on 24 x 24 x 24 voxels), more than the 1.00 kB it "
                         "may use (--max-memory).\n"),
              std::string::npos)
      << r.err;
    // The first newline is also the last character, so the message is a single line. An empty
    // stream would pass this check alone, as both sides would be npos; the prefix check above
    // rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
    for (const char * output : { "output_image.nii.gz",
                                 "output_displacement_field.mha",
                                 "output_stationary_velocity_field.mha",
                                 "metricvalues.csv" })
    {
      EXPECT_FALSE(std::filesystem::exists(folder.File(output))) << output;
    }
    // Catches leftovers under any other name too, which the list above would miss.
    EXPECT_EQ(Names(folder.Path()), before);
  }

  // The same run with room enough goes through and prints its estimate in the summary.
  const RunFolder folder;
  const RunResult r = RunOstrandIn(
    folder.Path(), { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "0", "-a", "1", "--max-memory", "1GiB" });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Estimated peak memory                 : "), std::string::npos) << r.out;
  // Sizes are printed in decimal units: 1 GiB is 1,073,741,824 bytes, hence 1.07 GB. Matching
  // across the newline also pins the estimate as the last line before the main program starts.
  EXPECT_NE(r.out.find("(of 1.07 GB, --max-memory)\nSTARTING MAIN PROGRAM"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(folder.File("output_image.nii.gz")));
}
} // namespace
