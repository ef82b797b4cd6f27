#include "framework/zemMemoryBudget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zem
{
namespace
{
// Bytes per voxel of a level's grid that each rule holds at its largest, the images and
// pyramid levels aside (bench/README.md, "Memory account"): fields of 24 bytes (the
// velocity field, the update, the exponentials and the scratch field they share with the
// smoothing and the SSD rules' warped images), the LCC moments and gradient terms (rule 2:
// the normaliser of its own, the rest in the fields' buffers), and the observer's Jacobian
// determinants (always there in rules 0 and 1).
constexpr double ruleBytesPerVoxel[]   = { 104.0, 128.0, 128.0 };
constexpr double observerBytesPerVoxel = 8.0; // rule 2 with -V
// The two local means of rule 2 with --centred-moments.
constexpr double centredMomentsBytesPerVoxel = 16.0;
// The moving image as read, held for the final resampling (the fixed image's voxels go
// once its pyramid is built).
constexpr double imageBytesPerVoxel = 8.0;
// A pyramid level of both images, held until its level is done.
constexpr double pyramidBytesPerVoxel = 16.0;
constexpr double maskBytesPerVoxel    = 8.0;
constexpr double fieldBytesPerVoxel   = 24.0;
// The allocator's slack over the buffers, and the code, libraries and thread stacks of a
// process that has read only the headers.
constexpr double slack        = 1.04;
constexpr double processBytes = 42e6;

std::uint64_t
voxels(const std::array<std::uint64_t, 3> & size)
{
  return size[0] * size[1] * size[2];
}

// The pyramid's grid at a shrink factor: the size divided and rounded down, at least 1.
std::uint64_t
levelVoxels(const std::array<std::uint64_t, 3> & size, std::uint64_t factor)
{
  std::uint64_t n = 1;
  for (std::uint64_t s : size)
  {
    n *= std::max<std::uint64_t>(1, s / factor);
  }
  return n;
}

// The first number in a file, or none.
bool
readNumber(const std::string & path, std::uint64_t & value)
{
  std::ifstream in(path);
  std::string   word;
  if (!(in >> word) || word.empty() || !std::isdigit(static_cast<unsigned char>(word[0])))
  {
    return false; // absent, or "max": no limit
  }
  value = std::stoull(word);
  return true;
}

// The smallest limit set on the group and its ancestors, under root.
bool
groupLimit(const std::string & root, std::string group, const char * file, std::uint64_t & limit)
{
  bool found = false;
  while (true)
  {
    std::uint64_t value = 0;
    if (readNumber(root + group + "/" + file, value))
    {
      limit = found ? std::min(limit, value) : value;
      found = true;
    }
    if (group.empty() || group == "/")
    {
      break;
    }
    group = group.substr(0, group.find_last_of('/'));
  }
  return found;
}
} // namespace

std::uint64_t
estimatePeakMemory(const RunShape & shape)
{
  const auto   full     = static_cast<double>(voxels(shape.size));
  const double perLevel = ruleBytesPerVoxel[std::min(shape.updateRule, 2u)] +
                          (shape.updateRule == 2 && shape.verbosity ? observerBytesPerVoxel : 0.0) +
                          (shape.updateRule == 2 && shape.centredMoments ? centredMomentsBytesPerVoxel : 0.0) +
                          (shape.mask ? maskBytesPerVoxel : 0.0);
  double held = imageBytesPerVoxel * full;
  held += (shape.mask ? maskBytesPerVoxel : 0.0) * full;
  held += (shape.trueField ? fieldBytesPerVoxel : 0.0) * full;
  held += (shape.initialField ? fieldBytesPerVoxel : 0.0) * full;

  const unsigned int  levels = std::max(1u, std::min(shape.levels, 63u));
  std::vector<double> levelSize(levels);
  double              pyramid = 0.0;
  for (unsigned int l = 0; l < levels; ++l)
  {
    levelSize[l] = static_cast<double>(levelVoxels(shape.size, std::uint64_t{ 1 } << (levels - 1 - l)));
    pyramid += pyramidBytesPerVoxel * levelSize[l];
  }
  double peak = 0.0;
  for (unsigned int l = 0; l < levels; ++l)
  {
    peak = std::max(peak, held + pyramid + perLevel * levelSize[l]);
    pyramid -= pyramidBytesPerVoxel * levelSize[l];
  }
  return static_cast<std::uint64_t>(slack * peak + processBytes);
}

MemoryLimit
availableMemory()
{
  MemoryLimit limit;
  const long  pages    = sysconf(_SC_PHYS_PAGES);
  const long  pageSize = sysconf(_SC_PAGE_SIZE);
  limit.bytes  = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                           : std::numeric_limits<std::uint64_t>::max();
  limit.source = "physical memory";

  std::ifstream cgroups("/proc/self/cgroup");
  std::string   line;
  while (std::getline(cgroups, line))
  {
    // "0::/path" (v2), or "N:controllers:/path" (v1) with "memory" among the controllers.
    const std::string::size_type first  = line.find(':');
    const std::string::size_type second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
    {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group       = line.substr(second + 1);
    std::uint64_t     value       = 0;
    bool              found       = false;
    if (controllers.empty())
    {
      found = groupLimit("/sys/fs/cgroup", group, "memory.max", value);
    }
    else if (("," + controllers + ",").find(",memory,") != std::string::npos)
    {
      found = groupLimit("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes", value);
    }
    if (found && value < limit.bytes)
    {
      limit.bytes  = value;
      limit.source = "control group limit";
    }
  }
  return limit;
}

std::uint64_t
parseMemorySize(const std::string & text)
{
  const auto             refuse = [&text]() { return std::invalid_argument("not a memory size: \"" + text + "\""); };
  std::string::size_type end    = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
  {
    ++end;
  }
  const std::string number = text.substr(0, end);
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
  {
    throw refuse();
  }
  std::string unit;
  for (char c : text.substr(end))
  {
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  double scale = 1.0;
  if (!unit.empty() && unit != "b")
  {
    const std::string            prefixes = "kmgt";
    const std::string::size_type power    = prefixes.find(unit[0]);
    const std::string            rest     = unit.substr(1);
    if (power == std::string::npos || !(rest.empty() || rest == "b" || rest == "ib"))
    {
      throw refuse();
    }
    scale = std::pow(rest == "ib" ? 1024.0 : 1000.0, static_cast<double>(power + 1));
  }
  const double bytes = std::round(std::stod(number) * scale);
  // A byte count without a unit must be a whole number.
  if (!(bytes >= 1.0) || bytes >= 18446744073709551616.0 || (scale == 1.0 && number.find('.') != std::string::npos))
  {
    throw refuse();
  }
  return static_cast<std::uint64_t>(bytes);
}

std::string
formatMemorySize(std::uint64_t bytes)
{
  const char * units[] = { "bytes", "kB", "MB", "GB", "TB", "PB", "EB" };
  double       value   = static_cast<double>(bytes);
  unsigned int unit    = 0;
  while (value >= 999.5 && unit + 1 < sizeof(units) / sizeof(units[0]))
  {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  if (unit == 0)
  {
    std::snprintf(text, sizeof(text), "%.0f %s", value, units[unit]);
  }
  else
  {
    std::snprintf(text, sizeof(text), "%.*f %s", value < 9.995 ? 2 : value < 99.95 ? 1 : 0, value, units[unit]);
  }
  return text;
}
} // namespace zem
