#ifndef zemUnprivileged_h
#define zemUnprivileged_h

// Root reads and writes whatever the permissions say, so a check of what happens without
// permission means nothing when the tests run as root (as they do in CI). Such checks run
// in a child process as the unprivileged user "nobody" instead.

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

namespace zemtest
{
struct User
{
  uid_t uid;
  gid_t gid;
};

inline bool
RunningAsRoot()
{
  return geteuid() == 0;
}

/** The user "nobody"; throws when the system has none. */
inline User
UnprivilegedUser()
{
  const passwd * entry = getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0)
  {
    throw std::runtime_error("no unprivileged user \"nobody\" on this system");
  }
  return User{ entry->pw_uid, entry->pw_gid };
}

/** Makes user the owner of path and of everything under it. */
inline void
GiveTo(const User & user, const std::string & path)
{
  namespace fs    = std::filesystem;
  const auto give = [&user](const fs::path & p)
  {
    if (lchown(p.c_str(), user.uid, user.gid) != 0)
    {
      throw std::runtime_error("cannot give " + p.string() + " to another user");
    }
  };
  give(path);
  if (fs::is_directory(fs::symlink_status(path)))
  {
    for (const auto & entry : fs::recursive_directory_iterator(path))
    {
      give(entry.path());
    }
  }
}

/** Gives up root for user, for good; to be called in a child process only. */
inline bool
BecomeUser(const User & user)
{
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0 && geteuid() == user.uid &&
         setuid(0) != 0;
}

/** Runs body in a child process as user and returns the child's exit status: 0 when every
 * check of the body held (its failures are printed as they happen), 1 when one failed,
 * 2 when it threw, 3 when root could not be given up. The child runs the library's
 * filters on threads of its own: the parent's thread pool does not survive the fork. */
inline int
StatusAs(const User & user, const std::function<void()> & body)
{
  std::cout.flush();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0)
  {
    int status = 3;
    if (BecomeUser(user))
    {
      itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Platform);
      try
      {
        body();
        status = ::testing::Test::HasFailure() ? 1 : 0;
      }
      catch (const std::exception & e)
      {
        std::cout << "exception as an unprivileged user: " << e.what() << std::endl;
        status = 2;
      }
    }
    std::cout.flush();
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/** Runs body as the user running the tests or, for root, as the unprivileged user in a
 * child process that owns folder; the checks of body count either way. */
inline void
WithoutPrivileges(const std::string & folder, const std::function<void()> & body)
{
  if (!RunningAsRoot())
  {
    body();
    return;
  }
  const User user = UnprivilegedUser();
  GiveTo(user, folder);
  EXPECT_EQ(StatusAs(user, body), 0) << "the checks run as user " << user.uid << " failed (see above)";
}
} // namespace zemtest

#endif
