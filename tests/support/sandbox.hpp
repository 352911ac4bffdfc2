#pragma once
// Test fixtures shared by every suite: a temporary directory that cleans up
// after itself, small file helpers, and waiting on a condition without sleeps.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace oxlet::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the Sandbox goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  // Creates the file (and its parent folders) with the given bytes.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  // Creates the folder and its parents.
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path root_;
};

std::string read_file(const std::filesystem::path& p);

// Polls `done` until it holds or `timeout` passes; returns its last value.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace oxlet::test
