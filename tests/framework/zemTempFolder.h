/*
 * Ties a uniquely named folder to the lifetime of an object, so tests can write files without
 * clashing.
 */
#ifndef zemTempFolder_h
#define zemTempFolder_h

// A fresh folder for the files a test writes, removed with everything in it when the
// test ends.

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
    // mkdtemp replaces the six X in place, so pattern holds the real path only after this call.
    if (mkdtemp(&pattern[0]) == nullptr)
    {
      throw std::runtime_error("cannot create a temporary folder");
    }
    m_Path = pattern;
  }
  ~TempFolder()
  {
    // The error_code overloads report failures without throwing, as a destructor must not throw.
    // Owner rights come back first, because a test may have removed them and deletion needs them.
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

inline void
WriteText(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary);
  out << text;
}
} // namespace zemtest

#endif
