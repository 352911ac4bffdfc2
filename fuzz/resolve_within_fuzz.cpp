// resolve_within, and its descriptor-based twin, on arbitrary relative paths over a small tree with
// hidden entries and links that lead inside, outside, into a sibling sharing the root's prefix, and
// through hidden folders. A result must exist, be canonical, lie inside the root component by
// component, and have no hidden component below the root.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "check.hpp"
#include "shares/folder.hpp"
#include "shares/item_root.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_base;       // the temporary directory holding everything
fs::path g_root;       // the shared folder, canonical
fs::path g_file_root;  // a shared file, canonical

void write(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

void link(const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }

void remove_fixture() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

void make_fixture() {
  std::string templ = (fs::temp_directory_path() / "resolve-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
  g_base = fs::canonical(templ);
  std::atexit(remove_fixture);

  const fs::path share = g_base / "share";
  write(share / "a.txt");
  write(share / "dir" / "b.txt");
  write(share / "dir" / "sub" / "c.txt");
  write(share / "dir" / ".hidden" / "secret.txt");
  write(share / "dir" / ".dotfile");
  write(share / "dir" / "Thumbs.db");
  write(share / "DESKTOP.INI");
  write(share / ".git" / "config");
  write(share / "con.txt");
  write(share / "\xFF.txt");
  write(g_base / "share-other" / "x.txt");
  write(g_base / "outside.txt");

  link("dir/b.txt", share / "link_in");
  link("dir", share / "link_dir");
  link("../outside.txt", share / "link_out");
  link("../share-other", share / "to_sibling");
  link(".git", share / "link_hidden");
  link(".git/config", share / "link_hidden_file");
  link("dir/.hidden/secret.txt", share / "dir" / "sub" / "deep_hidden");
  link("..", share / "dir" / "up");
  link("../..", share / "dir" / "sub" / "top");
  link("loop", share / "dir" / "loop");
  link("/etc", share / "link_abs");
  link("dir/b.txt", share / ".visible_target");

  g_root = fs::canonical(share);
  g_file_root = fs::canonical(share / "a.txt");
}

bool hidden_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 6> kSystem = {"desktop.ini",  "thumbs.db",
                                                       "ehthumbs.db",  "iconcache.db",
                                                       "$recycle.bin", "system volume information"};
  return lower.starts_with('.') ||
         std::find(kSystem.begin(), kSystem.end(), lower) != kSystem.end();
}

// Every property a result of resolve_within below `root` must have.
void check_result(const fs::path& root, const fs::path& result) {
  std::error_code ec;
  FUZZ_CHECK(fs::exists(result, ec));
  FUZZ_CHECK(fs::canonical(result, ec) == result);

  auto below = result.begin();
  for (const auto& part : root) {
    FUZZ_CHECK(below != result.end());
    FUZZ_CHECK(below->native() == part.native());
    ++below;
  }
  fs::path step = root;
  for (; below != result.end(); ++below) {
    step /= *below;
    FUZZ_CHECK(!hidden_name(below->native()));
    FUZZ_CHECK(!oxlet::is_hidden_entry(step));
  }
}

bool has_piece(std::string_view relative, std::string_view wanted) {
  while (true) {
    const auto slash = relative.find('/');
    if (relative.substr(0, slash) == wanted) return true;
    if (slash == std::string_view::npos) return false;
    relative.remove_prefix(slash + 1);
  }
}

// Only "/" and "." pieces: the relative path names the root itself.
bool names_root(std::string_view relative) {
  while (true) {
    const auto slash = relative.find('/');
    const auto piece = relative.substr(0, slash);
    if (!piece.empty() && piece != ".") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view relative(reinterpret_cast<const char*>(data), size);

  const auto result = oxlet::resolve_within(g_root, relative);
  if (result) {
    check_result(g_root, *result);
    FUZZ_CHECK(!has_piece(relative, ".."));
  }
  if (names_root(relative)) FUZZ_CHECK(result == g_root);

  // Resolving through descriptors names the same object, or none alike.
  const auto opened = oxlet::open_in_item(g_root, relative);
  FUZZ_CHECK(opened.has_value() == result.has_value());
  if (opened) FUZZ_CHECK(opened->path == *result);

  const auto in_file = oxlet::resolve_within(g_file_root, relative);
  FUZZ_CHECK(oxlet::open_in_item(g_file_root, relative).has_value() == in_file.has_value());
  FUZZ_CHECK(in_file == (names_root(relative) ? std::optional(g_file_root) : std::nullopt));
  return 0;
}
