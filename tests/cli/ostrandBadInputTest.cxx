/*
 * Runs the registration program on one bad command line after another and checks that each is
 * refused with exit status 1 and the expected error text, with the files of its folder left as
 * they were. One table holds the cases, and one loop takes each through the same steps: a new
 * folder, an optional change of owner, optional preparation, a snapshot, the run, a second
 * snapshot. The order matters, because the first snapshot has to include what the preparation did
 * and precede what the program might do. Cases that rely on file permissions run as an
 * unprivileged user when the tests themselves run as root.
 */
#include "ostrandTestRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{
using zemtest::RunFolder;
using zemtest::RunOstrandIn;
using zemtest::RunResult;

// Path and content of every regular file of folder, links followed.
std::map<std::string, std::string>
Contents(const std::string & folder)
{
  // Keyed by path, so two snapshots are equal only when the same files exist with the same bytes:
  // an added, removed or changed file each makes them differ.
  std::map<std::string, std::string> files;
  // The iterator enters real subfolders but, by default, not folders reached through a symbolic
  // link.
  for (const auto & entry : std::filesystem::recursive_directory_iterator(folder))
  {
    // With an error code, is_regular_file returns false instead of throwing when an entry cannot
    // be examined, so a dangling link is skipped and does not end the test.
    std::error_code error;
    if (std::filesystem::is_regular_file(entry.path(), error))
    {
      // A link to a file is stored under its own path with the bytes of its target, so a write
      // through the link shows up even though the link itself is unchanged.
      files[entry.path().string()] = zemtest::ReadFile(entry.path().string());
    }
  }
  return files;
}

// Object addresses in the image library's messages differ from run to run.
std::string
WithoutAddresses(const std::string & text)
{
  // Matches lowercase hexadecimal in parentheses only: "(0x7f3a10)" becomes "(ADDRESS)", while a
  // number without the parentheses stays as it is.
  return std::regex_replace(text, std::regex("\\(0x[0-9a-f]+\\)"), "(ADDRESS)");
}

TEST(ostrandBadInput, RefusedWithOneLineAndNothingLost)
{
  // Filled by position, so the order of the fields is part of the table's format. Most rows stop
  // after err and take the defaults; a row that needs a later field must spell out those before
  // it, as the parse error rows do with nullptr, false, true.
  struct Case
  {
    const char *                             name;
    std::vector<std::string>                 args;
    std::string                              err; // the whole error stream, addresses replaced
    // Empty by default. Receives the path of the case's own folder and may change files or
    // permissions there before the first snapshot.
    std::function<void(const std::string &)> prepare{};
    bool                                     needsPermissions{ false }; // root ignores file permissions
    bool parseError{ false }; // err is only the start: the command-line library follows with its usage
  };
  const Case cases[] = {
    { "missing fixed image",
      { "-f", "none.nii.gz", "-m", "moving.nii.gz" },
      "Error: Could not read image none.nii.gz.\n" },
    { "missing moving image",
      { "-f", "fixed.nii.gz", "-m", "none.nii.gz" },
      "Error: Could not read image none.nii.gz.\n" },
    { "unreadable fixed image",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz" },
      "Error: Could not read image fixed.nii.gz.\n",
      [](const std::string & folder)
      { std::filesystem::permissions(folder + "/fixed.nii.gz", std::filesystem::perms::none); },
      true },
    { "text as fixed image",
      { "-f", "garbage.nii", "-m", "moving.nii.gz" },
      "Error: Could not read image garbage.nii.\n" },
    { "folder as moving image", { "-f", "fixed.nii.gz", "-m", "sub" }, "Error: Could not read image sub.\n" },
    { "truncated fixed image",
      { "-f", "truncated.nii", "-m", "moving.nii.gz" },
      "Could not read the input image (--fixed-image truncated.nii).\n" },
    { "2-D moving image",
      { "-f", "fixed.nii.gz", "-m", "slice2d.nii.gz" },
      "Error: Only images of dimension 3 are supported yet.\n" },
    { "colour fixed image",
      { "-f", "rgb.nii.gz", "-m", "moving.nii.gz" },
      "Error: Only scalar images are supported yet.\n" },
    { "missing mask",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-M", "none.nii.gz" },
      "Could not read the input image (--mask-image none.nii.gz).\n" },
    { "folder as mask",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-M", "sub" },
      "Could not read the input image (--mask-image sub).\n" },
    { "missing true field",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-T", "none.mha" },
      "Could not read the input transformation (--true-field none.mha).\n" },
    { "missing initial field",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--initial-transform", "none.mha" },
      "Could not read the input transformation (--initial-transform none.mha).\n" },
    { "scalar image as initial field",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--initial-transform", "moving.nii.gz" },
      "Could not read the input transformation (--initial-transform moving.nii.gz).\n" },
    { "missing initial linear transformation",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--initial-linear-transform", "none.tfm" },
      "Could not read the input transformation (--initial-linear-transform none.tfm).\n" },
    { "initial field on another grid",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--initial-transform", "field_size.mha" },
      "The initial stationary velocity field --initial-transform field_size.mha is not on the grid of the fixed "
      "image.\n" },
    { "images of different sizes, SSD rule",
      { "-f", "fixed.nii.gz", "-m", "moving_size.nii.gz", "-a", "1" },
      "The fixed and moving images must share a grid (size, origin, spacing and direction).\n" },
    { "images with different origins, LCC rule",
      { "-f", "fixed.nii.gz", "-m", "moving_origin.nii.gz", "-r", "2", "-a", "1" },
      "The fixed and moving images must share a grid (size, origin, spacing and direction).\n" },
    { "true field on another grid",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "2", "-V", "-T", "field_size.mha", "-a", "1" },
      "The true field --true-field field_size.mha is not on the grid of the fixed image.\n" },
    { "output folder missing",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-i", "none/out.nii.gz" },
      "The folder of --output-image none/out.nii.gz does not exist.\n" },
    { "output folder is a file",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-t", "garbage.nii/v.mha" },
      "The folder of --output-transform garbage.nii/v.mha does not exist.\n" },
    { "output folder not writable",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--output-displacement-field", "sub/d.mha" },
      "The folder of --output-displacement-field sub/d.mha is not writable.\n",
      [](const std::string & folder)
      {
        // Takes away only the owner's write bit. Reading and searching stay allowed, so the
        // snapshots can still list the folder, and the program finds that it exists but cannot
        // create a file in it.
        std::filesystem::permissions(
          folder + "/sub", std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
      },
      true },
    { "output file not writable",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-t", "old.mha" },
      "--output-transform old.mha is not writable.\n",
      [](const std::string & folder)
      {
        // The file has to exist with known content first: if the program opened it for writing and
        // truncated it before refusing, the second snapshot would no longer hold "kept".
        zemtest::WriteText(folder + "/old.mha", "kept\n");
        // Without an option, permissions replaces the whole mode, leaving 0400: nobody has a write
        // bit, and the owner can still read the file.
        std::filesystem::permissions(folder + "/old.mha", std::filesystem::perms::owner_read);
      },
      true },
    { "output is a folder",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--output-displacement-field", "sub" },
      "--output-displacement-field sub is a folder.\n" },
    { "output without an image format",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-t", "v.xyz" },
      "No image format writes --output-transform v.xyz.\n" },
    { "output over the fixed image",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-i", "fixed.nii.gz" },
      "--output-image fixed.nii.gz would overwrite the fixed image.\n" },
    { "output over the moving image through a link",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-i", "link.nii.gz" },
      "--output-image link.nii.gz would overwrite the moving image.\n" },
    { "output over the mask by another spelling",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-M", "mask.nii.gz", "-i", "sub/../mask.nii.gz" },
      "--output-image sub/../mask.nii.gz would overwrite the mask image.\n" },
    { "output over the true field",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-T", "true.mha", "--output-displacement-field", "true.mha" },
      "--output-displacement-field true.mha would overwrite the true field.\n" },
    { "output over the initial field",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--initial-transform", "init.mha", "-t", "init.mha" },
      "--output-transform init.mha would overwrite the initial stationary velocity field.\n" },
    { "output over the initial linear transformation",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--initial-linear-transform", "lin.tfm", "-t", "lin.tfm" },
      "--output-transform lin.tfm would overwrite the initial linear transformation.\n" },
    // The command-line library wraps a negative value of an unsigned option silently.
    { "negative gradient type",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "2", "-g", "-1" },
      "The value of --gradient-type must not be negative (-1 given).\n" },
    { "negative BCH terms",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--bch-expansion", "-2" },
      "The value of --bch-expansion must not be negative (-2 given).\n" },
    { "negative update rule in one word",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r -1" },
      "The value of --update-rule must not be negative (-1 given).\n" },
    { "negative iteration count",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-a", "3x-1" },
      "The value of --iterations must not hold a negative count (3x-1 given).\n" },
    { "word as a number",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-d", "wide" },
      "PARSE ERROR: Argument: -d (--velocity-field-sigma)\n"
      "             Couldn't read argument value from string 'wide'\n",
      nullptr,
      false,
      true },
    { "fraction as an unsigned number",
      { "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "--bch-expansion", "1.5" },
      "PARSE ERROR: Argument: (--bch-expansion)\n"
      "             Couldn't read argument value from string '1.5'\n",
      nullptr,
      false,
      true },
  };
  for (const Case & c : cases)
  {
    // The expectations below do not stop the loop, so one run can report several failing cases;
    // the trace adds the case's name to each failure.
    SCOPED_TRACE(c.name);
    // Created inside the loop, so files and permissions altered by one case never reach the next.
    const RunFolder folder;
    // Root ignores permissions: such a case runs as an unprivileged user who owns the folder.
    const bool          asUser = c.needsPermissions && zemtest::RunningAsRoot();
    // The current ids only fill the variable when no switch is needed; the run below then gets a
    // null user instead.
    const zemtest::User user   = asUser ? zemtest::UnprivilegedUser() : zemtest::User{ getuid(), getgid() };
    if (asUser)
    {
      // Done before the preparation, so the owner bits that it changes on these files are the ones
      // that apply to the user running the program.
      zemtest::GiveTo(user, folder.Path());
    }
    // Calling an empty std::function throws, and both the default and a nullptr in the table give
    // an empty one.
    if (c.prepare)
    {
      c.prepare(folder.Path());
    }
    // Taken after the preparation, so a file it adds, such as old.mha, does not count as a change
    // made by the program.
    const auto      before = Contents(folder.Path());
    const RunResult r      = RunOstrandIn(folder.Path(), c.args, asUser ? &user : nullptr);
    EXPECT_EQ(r.status, 1);
    if (c.parseError)
    {
      // If the error stream is shorter than the expected start, substr returns what there is and
      // the comparison fails normally; the usage text after the start is ignored.
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    else
    {
      // The whole stream must match, so an extra warning or a second message fails the case even
      // when the expected line is present.
      EXPECT_EQ(WithoutAddresses(r.err), c.err);
    }
    // No input changed, and no output appeared.
    const auto after = Contents(folder.Path());
    // Compared as a plain truth value: EXPECT_EQ would print both maps on failure, image bytes
    // included.
    EXPECT_TRUE(after == before);
  }
}
} // namespace
