#pragma once
// The SHA-256 of a file as sha256sum gives it, to compare what a download
// client put together with what was served.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/subprocess.hpp"

namespace oxlet::test {

// The 64 hex digits of `file`'s SHA-256. When sha256sum fails the test
// fails, and the digest is empty.
inline std::string sha256(const std::filesystem::path& file) {
  const ProcessResult r = run_process({"sha256sum", file.string()});
  if (r.exit_code != 0 || r.out.size() < 64) {
    ADD_FAILURE() << "sha256sum " << file << " failed: " << r.err;
    return {};
  }
  return r.out.substr(0, 64);
}

}  // namespace oxlet::test
