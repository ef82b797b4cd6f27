#ifndef zemStagedOutputs_h
#define zemStagedOutputs_h

#include <string>
#include <vector>

namespace zem
{
/** \class StagedOutputs
 * \brief The output files of one run, written under temporary names and put in place
 * together once all of them are complete.
 *
 * Each output is written into a hidden folder of its own, created next to the file it will
 * replace (the target of a link, so the link stays), under its final name: a format that
 * writes two files (a header and its data) writes both there, and the header's reference
 * to its data file stays right. Commit() renames every file of every folder into place,
 * one rename per file, so a file under an output's name is always either the one that was
 * there or a complete new one. Whatever was not committed is removed by the destructor,
 * and by the signal handling of installStagedOutputCleanup() when the process is
 * interrupted. Not copyable. */
class StagedOutputs
{
public:
  StagedOutputs() = default;
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs &) = delete;
  StagedOutputs &
  operator=(const StagedOutputs &) = delete;

  /** The path to write instead of finalPath. Throws std::runtime_error "Could not write
   * <what>: <reason>." when the hidden folder cannot be created; what names the output. */
  std::string
  Stage(const std::string & finalPath, const std::string & what);

  /** Renames every staged file into place. Throws std::runtime_error when a rename fails;
   * the files not renamed yet are removed. */
  void
  Commit();

  /** Removes every staged file and folder. */
  void
  Discard();

private:
  struct Entry
  {
    std::string folder;    // the hidden folder
    std::string finalName; // the file name written in it
    std::string target;    // the folder the files go to
  };
  std::vector<Entry> m_Entries;
};

/** \class QuietErrorStream
 * \brief While it lives, the process's error stream goes nowhere.
 *
 * The image libraries' readers and writers print their own complaints there (the
 * MetaImage and NIfTI libraries directly), on top of the one-line message the programs
 * give for the same failure. For short sections of the main thread only. */
class QuietErrorStream
{
public:
  QuietErrorStream();
  ~QuietErrorStream();
  QuietErrorStream(const QuietErrorStream &) = delete;
  QuietErrorStream &
  operator=(const QuietErrorStream &) = delete;

private:
  int m_Saved{ -1 };
};

/** The file a path ends in: the target of a link (of a chain of links), the path itself
 * otherwise. */
std::string
resolveOutputPath(const std::string & path);

/** Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started
 * after it, and starts one thread that waits for them: it removes the folders of every
 * StagedOutputs not committed yet, then ends the process by the same signal. To be called
 * first in main, before any other thread exists. */
void
installStagedOutputCleanup();
} // namespace zem

#endif
