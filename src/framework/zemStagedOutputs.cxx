#include "framework/zemStagedOutputs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace zem
{
namespace
{
namespace fs = std::filesystem;

// The hidden folders not committed yet, shared with the signal thread. A commit holds the
// lock while it renames, so an interruption waits for the renames of the batch to end.
std::mutex &
registryMutex()
{
  static std::mutex mutex;
  return mutex;
}

std::set<std::string> &
registry()
{
  static std::set<std::string> folders;
  return folders;
}

void
removeFolder(const std::string & folder)
{
  // A writer may still create its file while the folder is being emptied.
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!fs::exists(folder, error))
    {
      return;
    }
  }
}
} // namespace

QuietErrorStream::QuietErrorStream()
{
  std::fflush(stderr);
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0)
  {
    return;
  }
  m_Saved = dup(2);
  if (m_Saved >= 0)
  {
    dup2(null, 2);
  }
  close(null);
}

QuietErrorStream::~QuietErrorStream()
{
  if (m_Saved >= 0)
  {
    std::fflush(stderr);
    dup2(m_Saved, 2);
    close(m_Saved);
  }
}

std::string
resolveOutputPath(const std::string & path)
{
  fs::path        resolved(path);
  std::error_code error;
  for (int depth = 0; depth < 40 && fs::is_symlink(resolved, error); ++depth)
  {
    const fs::path link = fs::read_symlink(resolved, error);
    if (error)
    {
      break;
    }
    resolved = link.is_absolute() ? link : resolved.parent_path() / link;
  }
  return resolved.string();
}

StagedOutputs::~StagedOutputs()
{
  this->Discard();
}

std::string
StagedOutputs::Stage(const std::string & finalPath, const std::string & what)
{
  const fs::path target(resolveOutputPath(finalPath));
  fs::path       folder = target.parent_path();
  if (folder.empty())
  {
    folder = ".";
  }
  std::string pattern = (folder / ".zem-XXXXXX").string();
  // Registered before the folder exists, so that an interruption cannot miss it.
  const std::lock_guard<std::mutex> lock(registryMutex());
  if (mkdtemp(&pattern[0]) == nullptr)
  {
    throw std::runtime_error("Could not write " + what + ": " + std::strerror(errno) + ".");
  }
  registry().insert(pattern);
  m_Entries.push_back(Entry{ pattern, target.filename().string(), folder.string() });
  return (fs::path(pattern) / target.filename()).string();
}

void
StagedOutputs::Commit()
{
  const std::lock_guard<std::mutex> lock(registryMutex());
  std::string                       failure;
  for (const Entry & entry : m_Entries)
  {
    std::error_code          error;
    std::vector<std::string> names;
    for (const auto & file : fs::directory_iterator(entry.folder, error))
    {
      names.push_back(file.path().filename().string());
    }
    // The named file last: a header goes in place after its data file.
    std::stable_partition(
      names.begin(), names.end(), [&entry](const std::string & name) { return name != entry.finalName; });
    for (const std::string & name : names)
    {
      const fs::path from = fs::path(entry.folder) / name;
      const fs::path to   = fs::path(entry.target) / name;
      if (failure.empty() && std::rename(from.c_str(), to.c_str()) != 0)
      {
        failure = "Could not put " + to.string() + " in place: " + std::strerror(errno) + ".";
      }
    }
    removeFolder(entry.folder);
    registry().erase(entry.folder);
  }
  m_Entries.clear();
  if (!failure.empty())
  {
    throw std::runtime_error(failure);
  }
}

void
StagedOutputs::Discard()
{
  const std::lock_guard<std::mutex> lock(registryMutex());
  for (const Entry & entry : m_Entries)
  {
    removeFolder(entry.folder);
    registry().erase(entry.folder);
  }
  m_Entries.clear();
}

void
installStagedOutputCleanup()
{
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
  {
    return;
  }
  std::thread(
    [signals]
    {
      int received = 0;
      while (sigwait(&signals, &received) != 0)
      {
      }
      {
        const std::lock_guard<std::mutex> lock(registryMutex());
        for (const std::string & folder : registry())
        {
          removeFolder(folder);
        }
        registry().clear();
        // Ends the process with the signal's own status, as if it had not been caught;
        // the lock is never released, so no commit starts meanwhile.
        signal(received, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, received);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(received);
        _exit(128 + received);
      }
    })
    .detach();
}
} // namespace zem
