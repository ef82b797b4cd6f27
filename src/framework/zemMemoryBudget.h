#ifndef zemMemoryBudget_h
#define zemMemoryBudget_h

#include <array>
#include <cstdint>
#include <string>

namespace zem
{
/** What decides the memory of a registration run, known from the headers and the command
 * line before any voxel is read. */
struct RunShape
{
  std::array<std::uint64_t, 3> size{};       // voxels of the fixed grid along each axis
  unsigned int                 updateRule{}; // 0, 1 or 2
  unsigned int                 levels{ 1 };  // pyramid levels, coarse to fine
  bool                         verbosity{};  // the observer's Jacobian in rule 2
  bool                         centredMoments{}; // the local means of rule 2
  bool                         mask{};
  bool                         trueField{};
  bool                         initialField{}; // an initial velocity field, read or sampled
};

/** The peak resident memory, in bytes, that a run of this shape is expected to reach: at
 * each level the buffers of the rule on the level's grid, plus the full-resolution images
 * and the pyramid levels not yet run, plus what the process holds besides its buffers.
 * The figures per voxel are those of the memory account in bench/README.md. */
std::uint64_t
estimatePeakMemory(const RunShape & shape);

/** The memory a process may use here: the smallest limit of its control group and of its
 * ancestors (cgroup v2, else v1), or the physical memory when no smaller limit is set.
 * source names which one ("control group limit" or "physical memory"). */
struct MemoryLimit
{
  std::uint64_t bytes{};
  std::string   source;
};
MemoryLimit
availableMemory();

/** A size as typed: a number of bytes, or a number (decimals allowed) with a unit of K, M,
 * G or T (powers of 1000, an optional trailing B) or KiB, MiB, GiB, TiB (powers of 1024),
 * letters in either case: "800M", "2G", "1.5GiB", "1073741824". Throws
 * std::invalid_argument for anything else, and for sizes of 0 or beyond 2^64. */
std::uint64_t
parseMemorySize(const std::string & text);

/** Bytes in decimal units with three significant digits: "2.07 GB", "812 MB". */
std::string
formatMemorySize(std::uint64_t bytes);
} // namespace zem

#endif
