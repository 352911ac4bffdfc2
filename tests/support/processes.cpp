/*
 * Answers questions about processes from /proc and signal 0, and reads the record a stub process
 * leaves. Each answer is a snapshot: a process may end right after it was looked at.
 */
#include "support/processes.hpp"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/sandbox.hpp"

namespace oxlet::test {

namespace {

// The state letter and the parent from /proc/PID/stat; false if it is gone.
bool read_stat(pid_t pid, char* state, pid_t* ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name is in parentheses and may hold spaces.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Searching from the right copes with names that hold a parenthesis: "7 (a) b) S 1" leaves " S
  // 1", so state is 'S' and the parent 1.
  std::istringstream rest(text.substr(close + 1));
  rest >> *state >> *ppid;
  return true;
}

}  // namespace

bool process_running(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  return read_stat(pid, &state, &ppid) && state != 'Z' && state != 'X';
}

// Signal 0 delivers nothing and only checks; a refusal such as EPERM still proves that the process
// exists.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries such as "self", where parsing stops before the end of the name.
    if (*end != '\0' || pid <= 0) continue;
    char state;
    pid_t ppid;
    if (read_stat(static_cast<pid_t>(pid), &state, &ppid) && ppid == parent) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

StubRecord read_stub_record(const std::string& path) {
  StubRecord r;
  // If the file doesn't appear in time, the result has pid 0 and an empty argv.
  if (!wait_for([&] { return std::filesystem::exists(path); })) return r;
  std::ifstream in(path);
  std::string line;
  if (std::getline(in, line)) r.pid = static_cast<pid_t>(std::stol(line));
  while (std::getline(in, line)) r.argv.push_back(line);
  return r;
}

}  // namespace oxlet::test
