#include "simd/itkGaussianTaps.h"
#include "zemSimdTargets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
struct TapsCase
{
  const char * name;
  std::size_t  taps;
  std::size_t  length;
  std::size_t  lines;
};

void
PrintTo(const TapsCase & c, std::ostream * os)
{
  *os << c.name;
}

// Kernels shorter than a group of lines and longer, lengths below one register, with a tail
// of every size and without one, and numbers of lines that leave groups of every size.
const TapsCase kTapsCases[] = {
  { "one_tap", 1, 37, 5 },          { "two_taps", 2, 9, 6 },         { "three_taps_short_line", 3, 5, 9 },
  { "three_taps", 3, 543, 7 },      { "four_taps", 4, 64, 4 },       { "seven_taps", 7, 77, 3 },
  { "eight_taps", 8, 1, 8 },        { "eleven_taps", 11, 543, 13 },  { "thirteen_taps", 13, 130, 2 },
  { "long_kernel", 31, 96, 11 },    { "empty_line", 5, 0, 4 },
};

/** sources[s][e] random, some of them exact zeros of either sign, the kernel's taps positive
 * and summing to about 1 as a Gaussian's do. */
struct TapsData
{
  TapsData(const TapsCase & c, unsigned int seed)
    : kernel(c.taps)
    , rows(c.taps + c.lines - 1, std::vector<double>(c.length))
  {
    std::mt19937                           engine(seed);
    std::uniform_real_distribution<double> value(-4.0, 4.0);
    std::uniform_int_distribution<int>     kind(0, 15);
    for (auto & row : rows)
    {
      for (double & v : row)
      {
        const int which = kind(engine);
        v               = which == 0 ? 0.0 : which == 1 ? -0.0 : value(engine);
      }
    }
    for (double & k : kernel)
    {
      k = std::uniform_real_distribution<double>(0.01, 2.0)(engine) / static_cast<double>(c.taps);
    }
    for (const auto & row : rows)
    {
      sources.push_back(row.data());
    }
  }

  std::vector<double>              kernel;
  std::vector<std::vector<double>> rows;
  std::vector<const double *>      sources;
};

/** The lines of the case smoothed in calls of the given number of lines each. */
std::vector<std::vector<double>>
Smoothed(const TapsData & data, const TapsCase & c, std::size_t linesPerCall)
{
  std::vector<std::vector<double>> out(c.lines, std::vector<double>(c.length, std::nan("")));
  for (std::size_t j = 0; j < c.lines; j += linesPerCall)
  {
    const std::size_t     lines = std::min(linesPerCall, c.lines - j);
    std::vector<double *> outs;
    for (std::size_t i = 0; i < lines; ++i)
    {
      outs.push_back(out[j + i].data());
    }
    itk::simd::AccumulateTapsOfLines(outs.data(), lines, data.sources.data() + j, data.kernel.data(), c.taps, c.length);
  }
  return out;
}

class GaussianTapsCases : public ::testing::TestWithParam<TapsCase>
{};

// Lines smoothed together give the bits of lines smoothed one at a time, on every target.
TEST_P(GaussianTapsCases, LinesTogetherGiveTheBitsOfLinesAlone)
{
  const TapsCase & c = GetParam();
  const TapsData   data(c, 3);
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      const auto alone    = Smoothed(data, c, 1);
      const auto together = Smoothed(data, c, c.lines);
      for (std::size_t j = 0; j < c.lines; ++j)
      {
        ASSERT_EQ(std::memcmp(alone[j].data(), together[j].data(), c.length * sizeof(double)), 0) << "line " << j;
      }
    });
}

// Every target within a few units in the last place of the sum taken tap by tap, each
// product and sum rounded: a fused multiply-add rounds once where the plain sum rounds twice.
TEST_P(GaussianTapsCases, EveryTargetSumsTheTapsInOrder)
{
  const TapsCase & c = GetParam();
  const TapsData   data(c, 5);
  zemtest::ForEachSimdTarget(
    [&](const std::string &)
    {
      const auto out = Smoothed(data, c, c.lines);
      for (std::size_t j = 0; j < c.lines; ++j)
      {
        for (std::size_t e = 0; e < c.length; ++e)
        {
          double sum   = 0.0;
          double scale = 0.0;
          for (std::size_t t = 0; t < c.taps; ++t)
          {
            const double product = data.kernel[t] * data.sources[j + t][e];
            sum += product;
            scale += std::abs(product);
          }
          // Each of the taps' roundings moves the sum by at most an ulp of the largest
          // partial sum, which scale bounds.
          EXPECT_LE(std::abs(out[j][e] - sum), 2.0 * static_cast<double>(c.taps) * 0x1p-52 * scale)
            << "line " << j << " element " << e;
        }
      }
    });
}

INSTANTIATE_TEST_SUITE_P(Kernels,
                         GaussianTapsCases,
                         ::testing::ValuesIn(kTapsCases),
                         [](const ::testing::TestParamInfo<TapsCase> & entry) { return entry.param.name; });
} // namespace
