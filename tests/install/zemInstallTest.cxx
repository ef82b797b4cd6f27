// The installed programs and the Debian package, as a user gets them: installed into a
// fresh prefix and run from there, the package's contents and declared dependencies, and
// (as root) the package installed by apt and run from the system's path.

#include "framework/zemFileFormats.h"
#include "zemTestFiles.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

struct Output
{
  int         status;
  std::string text; // standard output and error together
};

// Runs a command line through the shell; every path given to it comes from the build or
// from a temporary folder of the test, so none holds a quote.
Output
Shell(const std::string & command)
{
  Output       result{ -1, "" };
  FILE * const pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
  {
    return result;
  }
  std::array<char, 4096> buffer{};
  size_t                 n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
  {
    result.text.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string>
Split(const std::string & text, char separator)
{
  std::vector<std::string> parts;
  std::stringstream        in(text);
  std::string              part;
  while (std::getline(in, part, separator))
  {
    if (!part.empty())
    {
      parts.push_back(part);
    }
  }
  return parts;
}

const std::vector<std::string> &
Programs()
{
  static const std::vector<std::string> programs = Split(ZEM_PROGRAMS, ',');
  return programs;
}

// A bright ball on a dark background, centred at c (mm), on a 16^3 grid of 2 mm voxels.
void
WriteBall(const std::string & path, double c)
{
  zem::registerImageFormats();
  using ImageType = itk::Image<float, 3>;
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize({ { 16, 16, 16 } });
  image->SetRegions(region);
  image->SetSpacing(2.0);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, region); !it.IsAtEnd(); ++it)
  {
    ImageType::PointType p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    const double r2 = (p[0] - c) * (p[0] - c) + (p[1] - 15.0) * (p[1] - 15.0) + (p[2] - 15.0) * (p[2] - 15.0);
    it.Set(static_cast<float>(100.0 * std::exp(-r2 / 50.0)));
  }
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  writer->Update();
}

// Registers a tiny pair with the given ostrand and checks that its three outputs exist.
void
ExpectRegisters(const std::string & ostrand, const zemtest::TempFolder & folder)
{
  WriteBall(folder.File("fixed.nii.gz"), 15.0);
  WriteBall(folder.File("moving.nii.gz"), 17.0);
  const Output run = Shell("cd " + folder.Path() + " && " + ostrand +
                         " -f fixed.nii.gz -m moving.nii.gz -r 2 -a 3x2 -i out.nii.gz -t v.mha "
                         "--output-displacement-field u.mha");
  EXPECT_EQ(run.status, 0) << run.text;
  for (const char * name : { "out.nii.gz", "v.mha", "u.mha" })
  {
    EXPECT_TRUE(fs::is_regular_file(folder.File(name))) << name << " not written\n" << run.text;
  }
}

// The package, built by CPack into folder; its path.
std::string
BuildPackage(const zemtest::TempFolder & folder)
{
  const Output pack = Shell(std::string("cd ") + ZEM_BUILD_DIR + " && " + CPACK_EXE + " -G DEB -B " + folder.Path());
  EXPECT_EQ(pack.status, 0) << pack.text;
  for (const auto & entry : fs::directory_iterator(folder.Path()))
  {
    if (entry.path().extension() == ".deb")
    {
      return entry.path().string();
    }
  }
  ADD_FAILURE() << "no .deb in " << folder.Path() << "\n" << pack.text;
  return "";
}

std::string
Field(const std::string & deb, const std::string & name)
{
  std::string value = Shell("dpkg-deb -f " + deb + " " + name).text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
  {
    value.pop_back();
  }
  return value;
}

bool
HaveTool(const std::string & tool)
{
  return Shell("command -v " + tool).status == 0;
}

TEST(Install, EveryProgramRunsFromTheInstalledPrefix)
{
  const zemtest::TempFolder prefix;
  const Output install = Shell(std::string(CMAKE_EXE) + " --install " + ZEM_BUILD_DIR + " --prefix " + prefix.Path());
  ASSERT_EQ(install.status, 0) << install.text;

  ASSERT_FALSE(Programs().empty());
  for (const std::string & program : Programs())
  {
    const std::string path = prefix.File("bin/" + program);
    ASSERT_TRUE(fs::is_regular_file(path)) << program << " is not installed";
    const Output version = Shell(path + " --version");
    EXPECT_EQ(version.status, 0) << program << ": " << version.text;
    EXPECT_NE(version.text.find(ZEM_VERSION), std::string::npos) << program << ": " << version.text;
  }
  for (const char * doc : { "README.md", "LICENSE" })
  {
    EXPECT_TRUE(fs::is_regular_file(prefix.File(std::string("share/doc/ostrand/") + doc))) << doc;
  }

  const zemtest::TempFolder work;
  ExpectRegisters(prefix.File("bin/ostrand"), work);
}

TEST(Install, PackageHoldsThePrograms)
{
  for (const char * tool : { "dpkg-deb", "dpkg-shlibdeps", "readelf" })
  {
    if (!HaveTool(tool))
    {
      GTEST_SKIP() << "'" << tool << "' is not available (Debian's dpkg-dev and binutils), so no package is built";
    }
  }
  const zemtest::TempFolder folder;
  const std::string         deb = BuildPackage(folder);
  ASSERT_FALSE(deb.empty());

  EXPECT_EQ(Field(deb, "Package"), "ostrand");
  EXPECT_EQ(Field(deb, "Version"), ZEM_VERSION);

  // Every path of the package lies under /usr, and none names a folder of this build.
  const Output          listing = Shell("dpkg-deb -c " + deb + " | awk '{ print $6 }'");
  std::set<std::string> paths;
  for (const std::string & line : Split(listing.text, '\n'))
  {
    paths.insert(line);
    EXPECT_TRUE(line == "./" || line.rfind("./usr/", 0) == 0) << line;
    EXPECT_EQ(line.find(ZEM_SOURCE_DIR), std::string::npos) << line;
    EXPECT_EQ(line.find(ZEM_BUILD_DIR), std::string::npos) << line;
  }
  for (const std::string & program : Programs())
  {
    EXPECT_EQ(paths.count("./usr/bin/" + program), 1u) << program << " not in the package";
  }
  EXPECT_EQ(paths.count("./usr/share/doc/ostrand/README.md"), 1u);
  EXPECT_EQ(paths.count("./usr/share/doc/ostrand/LICENSE"), 1u);

  // The declared dependencies name the package of every library the programs load, and
  // the programs hold neither a run-time search path nor the build's folders.
  const zemtest::TempFolder tree;
  ASSERT_EQ(Shell("dpkg-deb -x " + deb + " " + tree.Path()).status, 0);
  const std::string depends = Field(deb, "Depends");
  std::set<std::string> declared;
  for (const std::string & entry : Split(depends, ','))
  {
    std::stringstream name(entry);
    std::string       first;
    name >> first;
    declared.insert(first);
  }
  for (const std::string & program : Programs())
  {
    const std::string binary = tree.File("usr/bin/" + program);
    if (Shell("head -c 4 " + binary + " | grep -q ELF").status != 0)
    {
      // A script: its interpreter's packages are declared by hand, not read off a binary.
      EXPECT_EQ(declared.count("python3"), 1u) << program << " needs python3: " << depends;
      continue;
    }
    const Output dynamic = Shell("readelf -d " + binary);
    EXPECT_EQ(dynamic.text.find("RUNPATH"), std::string::npos) << program;
    EXPECT_EQ(dynamic.text.find("RPATH"), std::string::npos) << program;
    EXPECT_NE(Shell("grep -c -F " + std::string(ZEM_SOURCE_DIR) + " " + binary).status, 0)
      << program << " holds the source folder's path";

    // The file each library the program names resolves to here, and the package that owns
    // it (the libraries those load in turn are their packages' business).
    const Output loaded = Shell("readelf -d " + binary + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p' >" +
                                tree.File("needed") + " && ldd " + binary + " | awk 'NR == FNR { n[$1] = 1; next } " +
                                "$2 == \"=>\" && ($1 in n) { print $1, $3 }' " + tree.File("needed") + " -");
    ASSERT_EQ(loaded.status, 0) << loaded.text;
    ASSERT_FALSE(Split(loaded.text, '\n').empty()) << program;
    for (const std::string & line : Split(loaded.text, '\n'))
    {
      const std::string path = line.substr(line.find(' ') + 1);
      const Output      owner = Shell("(dpkg -S " + path + " || dpkg -S $(realpath " + path + ") || dpkg -S /usr" +
                                 path + ") 2>/dev/null | head -n 1 | cut -d: -f1");
      const std::vector<std::string> names = Split(owner.text, '\n');
      ASSERT_FALSE(names.empty()) << "no package owns " << path;
      EXPECT_EQ(declared.count(names.front()), 1u)
        << program << " loads " << line << " of " << names.front() << ", not declared in: " << depends;
    }
  }
}

TEST(Install, PackageInstallsWithAptAndRegisters)
{
  if (geteuid() != 0)
  {
    GTEST_SKIP() << "installing the package with apt needs root";
  }
  for (const char * tool : { "apt-get", "dpkg-deb", "dpkg-shlibdeps" })
  {
    if (!HaveTool(tool))
    {
      GTEST_SKIP() << "'" << tool << "' is not available";
    }
  }
  if (Shell("dpkg-query -W -f='${Status}' ostrand | grep -q 'install ok installed'").status == 0)
  {
    GTEST_SKIP() << "an ostrand package is installed on this machine already; it is left alone";
  }
  const zemtest::TempFolder folder;
  const std::string         deb = BuildPackage(folder);
  ASSERT_FALSE(deb.empty());

  // The package comes off the machine again however the test ends.
  struct Removal
  {
    ~Removal() { Shell("DEBIAN_FRONTEND=noninteractive dpkg -r ostrand"); }
  } removal;
  const Output install = Shell("DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "
                               "-o DPkg::Lock::Timeout=300 " + deb);
  ASSERT_EQ(install.status, 0) << install.text;
  const zemtest::TempFolder work;
  for (const std::string & program : Programs())
  {
    EXPECT_EQ(Shell("/usr/bin/" + program + " --version").status, 0) << program;
  }
  ExpectRegisters("/usr/bin/ostrand", work);
  Shell("DEBIAN_FRONTEND=noninteractive dpkg -r ostrand");
  EXPECT_FALSE(fs::exists("/usr/bin/ostrand")) << "the package did not come off";
}
} // namespace
