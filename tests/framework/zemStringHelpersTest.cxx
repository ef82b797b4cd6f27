#include "framework/zemStringHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
struct ListCase
{
  const char *              text;
  std::vector<unsigned int> expected;
};

TEST(zemStringHelpers, StringToVectorSplitsOnLowerCaseX)
{
  const ListCase cases[] = {
    { "30x20x10", { 30, 20, 10 } },    { "10", { 10 } }, { "010x5", { 8, 5 } },
    { "0x10x5", { 0, 10, 5 } },        { " 7", { 7 } },  { "-1", { 4294967295u } },
    { "2147483646", { 2147483646u } },
  };
  for (const ListCase & c : cases)
  {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zem::StringToVector<unsigned int>(c.text), c.expected);
  }
}

TEST(zemStringHelpers, VectorToStringFormat)
{
  EXPECT_EQ(zem::VectorToString<unsigned int>({ 30, 20, 10 }), "[ 30, 20, 10 ]");
  EXPECT_EQ(zem::VectorToString<unsigned int>({ 5 }), "[ 5 ]");
  EXPECT_EQ(zem::VectorToString<unsigned int>({ 4294967295u, 0 }), "[ 4294967295, 0 ]");
}

TEST(zemStringHelpers, AtoiCheckReturnsValue)
{
  EXPECT_EQ(zem::atoi_check("42"), 42);
  EXPECT_EQ(zem::atoi_check("-2147483647"), -2147483647);
  EXPECT_EQ(zem::atoi_check("+017"), 15);
}

// A bad list ends the process with status 1 and a one-line message on the error stream,
// nothing on standard output. The child writes its standard output to a file the test
// reads back.
TEST(zemStringHelpers, BadListEndsProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string nonDigits  = "Cannot parse integer. Contains non-digits or is empty.\n";
  const std::string outOfBound = "Cannot parse integer. Out of bound.\n";
  struct Case
  {
    const char *        text;
    const std::string & message;
  };
  const Case cases[] = { { "10x", nonDigits },
                         { "10xx5", nonDigits },
                         { "x10", nonDigits },
                         { "", nonDigits },
                         { "10X5", nonDigits },
                         { "1.5", nonDigits },
                         { "2147483647", outOfBound },
                         { "-2147483648", outOfBound },
                         { "10x99999999999", outOfBound } };
  int        index   = 0;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.text);
    // A fixed name: in the threadsafe style the child re-runs this test from the start.
    const std::string path = ::testing::TempDir() + "zemStringHelpers_stdout_" + std::to_string(index++) + ".txt";
    std::remove(path.c_str());
    EXPECT_EXIT(
      {
        // Whatever the test runner buffered so far must not land in the file.
        std::fflush(stdout);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0)
        {
          _exit(127);
        }
        zem::StringToVector<unsigned int>(c.text);
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      ::testing::Eq(c.message));
    std::ifstream     in(path);
    std::stringstream out;
    out << in.rdbuf();
    EXPECT_EQ(out.str(), "");
    std::remove(path.c_str());
  }
}
} // namespace
