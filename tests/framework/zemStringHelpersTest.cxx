#include "zemStringHelpers.h"

#include <gtest/gtest.h>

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
    { "30x20x10", { 30, 20, 10 } }, { "10", { 10 } },           { "010x5", { 8, 5 } },
    { "0x10x5", { 0, 10, 5 } },     { " 7", { 7 } },            { "-1", { 4294967295u } },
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
}

TEST(zemStringHelpers, AtoiCheckReturnsValue)
{
  EXPECT_EQ(zem::atoi_check("42"), 42);
  EXPECT_EQ(zem::atoi_check("-2147483647"), -2147483647);
}
} // namespace
