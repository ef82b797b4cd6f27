#ifndef zemTestFiles_h
#define zemTestFiles_h

// Helpers of the file tests: a fresh folder for the files a test writes, removed with
// everything in it when the test ends, and the message of an expected error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zemtest
{
class TempFolder
{
public:
  TempFolder()
  {
    std::string pattern = ::testing::TempDir() + "zem_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
    {
      throw std::runtime_error("cannot create a temporary folder");
    }
    m_Path = pattern;
  }
  ~TempFolder()
  {
    std::error_code ignored;
    std::filesystem::permissions(m_Path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_Path, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &
  operator=(const TempFolder &) = delete;

  std::string
  File(const std::string & name) const
  {
    return m_Path + "/" + name;
  }
  const std::string &
  Path() const
  {
    return m_Path;
  }

private:
  std::string m_Path;
};

// The message of the std::runtime_error f throws, or "no exception".
template<typename TFunction>
std::string
RuntimeErrorOf(TFunction f)
{
  try
  {
    f();
  }
  catch (const std::runtime_error & e)
  {
    return e.what();
  }
  return "no exception";
}

inline void
WriteText(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}
} // namespace zemtest

#endif
