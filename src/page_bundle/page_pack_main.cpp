// oxlet-page-pack: turns page files into the C++ tables the program carries.
//
//   oxlet-page-pack --out FILE --table NAME --root DIR [--domain D] [--skip-empty] -- PATH...
//
// PATHs are relative to DIR. --domain writes D into main.js as SERVER_DOMAIN;
// --skip-empty leaves empty files out (a build-info that could not be made).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "page_bundle/page_pack.hpp"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& message) {
  std::cerr << "oxlet-page-pack: " << message << "\n";
  return 1;
}

// An empty file counts as success with empty `out`: inserting nothing sets the fail state of
// `bytes`, not of `in`. On failure `out` keeps its old value.
bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(bytes).str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, table, root, domain;
  bool have_domain = false, skip_empty = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances `i` past the value, so the loop never sees it as an option; `--out --table` takes
    // "--table" as the path.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--") {
      paths.assign(argv + i + 1, argv + argc);
      break;
    }
    bool ok = true;
    if (arg == "--out") {
      ok = value(out_path);
    } else if (arg == "--table") {
      ok = value(table);
    } else if (arg == "--root") {
      ok = value(root);
    } else if (arg == "--domain") {
      // Kept apart from the text, so an empty D still counts as given.
      ok = have_domain = value(domain);
    } else if (arg == "--skip-empty") {
      skip_empty = true;
    } else {
      ok = false;
    }
    if (!ok) return fail("bad argument " + arg);
  }
  if (out_path.empty() || table.empty() || root.empty()) {
    return fail("--out, --table and --root are required");
  }

  std::vector<oxlet::PackedFile> files;
  bool saw_main = false;
  for (const std::string& rel : paths) {
    oxlet::PackedFile file{rel, {}};
    if (!read_all(fs::path(root) / rel, file.bytes)) return fail("cannot read " + root + "/" + rel);
    // Comes before the main.js check: a skipped main.js leaves saw_main false.
    if (skip_empty && file.bytes.empty()) continue;
    // Compares the whole relative path, so "sub/main.js" is carried unchanged.
    if (rel == "main.js" && have_domain) {
      saw_main = true;
      auto substituted =
          oxlet::set_server_domain(std::move(file.bytes), OXLET_PAGE_COMMITTED_DOMAIN, domain);
      if (!substituted) return fail(substituted.error());
      file.bytes = std::move(*substituted);
    }
    files.push_back(std::move(file));
  }
  // The committed domain passes without a main.js, since it would change nothing there.
  if (have_domain && !saw_main && domain != OXLET_PAGE_COMMITTED_DOMAIN) {
    return fail("the service domain " + domain + " needs " + root +
                "/main.js to be written into, and there is none");
  }

  // The output is opened only once the source is complete, so an earlier failure leaves an
  // existing file untouched.
  auto source = oxlet::carried_source(table, files);
  if (!source) return fail(source.error());
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << *source;
  // Closing flushes what is still buffered, so a full disk shows in the check below; the
  // destructor would drop that error.
  out.close();
  if (!out) return fail("cannot write " + out_path);
  return 0;
}
