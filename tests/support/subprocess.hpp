#pragma once
// Runs a program to completion with its standard streams captured: for the
// harness tests and for the third-party tools that check our output.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace oxlet::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                                             // written to stdin, then closed
  std::vector<std::pair<std::string, std::string>> env;          // set on top of ours
  std::vector<std::string> unset_env;                            // removed from ours
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // then SIGKILL
};

// Our environment with `set` put on top and `unset` taken out, as NAME=VALUE.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

// argv[0] is looked up in PATH when it has no slash.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace oxlet::test
