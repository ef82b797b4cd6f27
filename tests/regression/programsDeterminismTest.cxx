// One binary on one machine gives the same bits at any number of threads and on every run:
// each program of the regression cases runs at one thread, at two and at all the machine
// has, then once more at all, and every file and every line it writes must be the same.

#include "framework/zemFileFormats.h"
#include "zemProgramRuns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace zemtest;

const bool formatsRegistered = (zem::registerImageFormats(), zem::registerTransformFormats(), true);

// What one run wrote: its console output, and each file's raw buffer (images) or text.
struct Outputs
{
  std::string                    console;
  std::vector<std::vector<char>> images;
  std::vector<std::string>       texts;
};

Outputs
RunAt(const Case & c, int threads)
{
  const zemtest::TempFolder folder;
  for (const std::string & input : c.inputs)
  {
    fs::copy_file(DataPath(input), folder.File(fs::path(input).filename().string()));
  }
  const RunResult result = Run(folder.Path(), c.exe, c.args, threads);
  Outputs         outputs;
  EXPECT_EQ(result.status, 0) << result.out;
  outputs.console = result.out;
  for (const std::string & image : c.images)
  {
    outputs.images.push_back(fs::exists(folder.File(image)) ? ReadRaw(folder.File(image)).buffer : std::vector<char>{});
  }
  for (const std::string & text : c.texts)
  {
    outputs.texts.push_back(ReadText(folder.File(text)));
  }
  return outputs;
}

class ProgramsDeterminism : public ::testing::TestWithParam<Case>
{};

TEST_P(ProgramsDeterminism, SameBitsAtEveryThreadCount)
{
  const Case & c   = GetParam();
  const int    all = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // The first run at all threads is the one every other run is compared with.
  const Outputs first = RunAt(c, all);
  for (const int threads : { 1, 2, all })
  {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outputs again = RunAt(c, threads);
    EXPECT_EQ(again.console, first.console);
    for (std::size_t i = 0; i < c.images.size(); ++i)
    {
      ASSERT_FALSE(first.images[i].empty()) << c.images[i] << " was not written";
      EXPECT_TRUE(again.images[i] == first.images[i]) << c.images[i] << " differs";
    }
    for (std::size_t i = 0; i < c.texts.size(); ++i)
    {
      EXPECT_EQ(again.texts[i], first.texts[i]) << c.texts[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ProgramsDeterminism,
                         ::testing::ValuesIn(RegressionCases()),
                         [](const ::testing::TestParamInfo<Case> & param) { return param.param.name; });
} // namespace
