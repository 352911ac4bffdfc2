#pragma once
// Looking at processes from a test: alive or not, and our own children.

#include <sys/types.h>

#include <string>
#include <vector>

namespace oxlet::test {

// True while `pid` runs; false once it is gone or only a zombie is left.
bool process_running(pid_t pid);
// Whether `pid` exists at all, zombie included.
bool process_exists(pid_t pid);
// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> children_of(pid_t parent);

// The "record=" file of the stand-in frpc: its pid and its argv, one a line.
struct StubRecord {
  pid_t pid = 0;
  std::vector<std::string> argv;
};
// Waits for the record file to appear and reads it.
StubRecord read_stub_record(const std::string& path);

}  // namespace oxlet::test
