/*
 * Checks how files are opened without following symbolic links, both relative to a folder handle
 * and by absolute path. A sandbox holds real files next to links, and each refusal must carry a
 * particular errno value: ELOOP for a link, EXDEV for a path that leaves the folder. Ordinary
 * failures keep their usual codes, such as ENOENT.
 */
#include "base/open_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

// The same rules whichever way the platform resolves (the fallback walk runs
// these cases again under a filter that denies openat2).
TEST(OpenBeneath, OpensPlainPathsAndRefusesLinksAndWaysOut) {
  test::Sandbox sb;
  sb.write("root/a/b/file.txt", "inside");
  sb.write("outside/secret.txt", "secret");
  fs::create_symlink(sb / "outside", sb / "root/out");
  // Points to its sibling directory, so a/inner/file.txt would stay inside the root. ELOOP is
  // still expected: a link is refused wherever it leads.
  fs::create_symlink("b", sb / "root/a/inner");
  fs::create_symlink("file.txt", sb / "root/a/b/alias");
  const auto root = open_without_links((sb / "root").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(root);

  struct Case {
    const char* relative;
    int flags;
    int error;  // 0: opens
  };
  // The way out may be hidden behind a real directory: a/../../outside steps into a, back to root,
  // then above it, and gives EXDEV. O_PATH must not return a handle to the link itself either.
  const Case cases[] = {
      {"a/b/file.txt", O_RDONLY, 0},
      {"a//b/./file.txt", O_RDONLY, 0},
      {"a/b", O_RDONLY | O_DIRECTORY, 0},
      {"a/b/file.txt", O_PATH, 0},
      {".", O_RDONLY | O_DIRECTORY, 0},
      {"a/b/missing", O_RDONLY, ENOENT},
      {"a/b/file.txt/x", O_RDONLY, ENOTDIR},
      {"out/secret.txt", O_RDONLY, ELOOP},
      {"out", O_RDONLY | O_DIRECTORY, ELOOP},
      {"out", O_PATH, ELOOP},
      {"a/inner/file.txt", O_RDONLY, ELOOP},
      {"a/b/alias", O_RDONLY, ELOOP},
      {"a/b/alias", O_PATH, ELOOP},
      {"../outside/secret.txt", O_RDONLY, EXDEV},
      {"a/../../outside/secret.txt", O_RDONLY, EXDEV},
  };
  for (const Case& c : cases) {
    auto fd = open_beneath(root->get(), c.relative, c.flags);
    if (c.error == 0) {
      EXPECT_TRUE(fd) << c.relative << ": " << (fd ? 0 : fd.error());
    } else {
      ASSERT_FALSE(fd) << c.relative;
      EXPECT_EQ(fd.error(), c.error) << c.relative;
    }
  }
  // An absolute path never lies below the folder.
  auto absolute = open_beneath(root->get(), (sb / "root/a/b/file.txt").c_str(), O_RDONLY);
  // This file does exist below the root, so only the absolute form of the path can cause the
  // refusal.
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error(), EXDEV);

  // What was opened is the file itself, with its close-on-exec flag.
  auto file = open_beneath(root->get(), "a/b/file.txt", O_RDONLY);
  ASSERT_TRUE(file);
  // Zero-filled and longer than the six bytes read, so text stays terminated for the std::string
  // below.
  char text[16] = {};
  EXPECT_EQ(::read(file->get(), text, sizeof text), 6);
  EXPECT_EQ(std::string(text), "inside");
  EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(OpenBeneath, AbsolutePathsOpenOnlyWithoutALinkAnywhere) {
  test::Sandbox sb;
  sb.write("real/file.txt", "x");
  fs::create_symlink(sb / "real", sb / "alias");
  // Links in the path leading to the sandbox would be refused too, so they are resolved first; the
  // only link left is alias.
  const fs::path base = fs::canonical(sb.path());
  EXPECT_TRUE(open_without_links((base / "real/file.txt").c_str(), O_RDONLY));
  EXPECT_TRUE(open_without_links((base / "real").c_str(), O_PATH | O_DIRECTORY));
  for (const fs::path& p : {base / "alias/file.txt", base / "alias"}) {
    for (int flags : {O_RDONLY, O_PATH}) {
      auto fd = open_without_links(p.c_str(), flags);
      ASSERT_FALSE(fd) << p;
      EXPECT_EQ(fd.error(), ELOOP) << p;
    }
  }
  auto missing = open_without_links((base / "real/none").c_str(), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace oxlet
