// What an archive keeps of its files' permissions: whether the owner may run
// a file. Everything else is left to the recipient's umask.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_server/served_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::run_process;

class ArchiveModes : public test::ServedTree {};

TEST_F(ArchiveModes, FilesKeepTheOwnersExecuteBitFoldersAre0755) {
  struct Case {
    std::string name;
    mode_t mode;
    std::string archived;  // octal, as the archive's external attributes hold it
  };
  // Only the owner's execute bit decides: 0700 becomes 755, while 0654 and 0645, executable for
  // group or others alone, become 644. The leading 100 marks a regular file.
  const Case cases[] = {
      {"run.sh", 0755, "100755"},    {"owner-only", 0700, "100755"}, {"owner-x", 0744, "100755"},
      {"plain.txt", 0644, "100644"}, {"private", 0600, "100644"},    {"group-x", 0654, "100644"},
      {"others-x", 0645, "100644"},  {"read-only", 0444, "100644"},
  };
  for (const auto& c : cases) {
    const fs::path file = box_.write("tree/" + c.name, "#!/bin/sh\n");
    // The mode is set after the file is created because chmod, unlike creation, is not subject to
    // the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  }
  box_.mkdir("tree/sub");
  // The folder is private on disk, yet is expected as 0755 in the archive.
  ASSERT_EQ(::chmod((root_ / "tree/sub").c_str(), 0700), 0);
  add("tree", "tree", true);
  start();

  const fs::path archive = box_.path() / "tree.zip";
  const auto got = run_process(
      {"curl", "-sS", "--max-time", "60", "-o", archive.string(), url("id=tree&zip=1")});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // The upper 16 bits of a ZIP entry's external attributes hold the Unix mode; the slice removes
  // Python's "0o" prefix.
  const auto listed = run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
       "    print(i.filename, oct(i.external_attr >> 16)[2:])\n",
       archive.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> lines = {"tree/ 40755", "tree/sub/ 40755"};
  for (const auto& c : cases) lines.push_back("tree/" + c.name + " " + c.archived);
  // Sorting whole lines gives the script's order by name, since the space after "tree/" sorts
  // before any letter.
  std::sort(lines.begin(), lines.end());
  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(listed.out, expected);

  // Info-ZIP's unzip restores them.
  const fs::path out = box_.mkdir("out");
  const auto unzip = run_process({"unzip", "-q", archive.string(), "-d", out.string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  EXPECT_TRUE(fs::status(out / "tree/run.sh").permissions() == fs::perms(0755));
  // Only the owner's bit is checked, as that is the one the archive preserves.
  EXPECT_TRUE((fs::status(out / "tree/group-x").permissions() & fs::perms::owner_exec) ==
              fs::perms::none);
}

}  // namespace
}  // namespace oxlet
