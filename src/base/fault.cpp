#include "base/fault.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace oxlet {

namespace {

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One write, no allocation: the heap may be what failed.
void write_line(std::string_view prefix, std::string_view what) noexcept {
  char buf[1024];
  size_t n = 0;
  for (char c : prefix) buf[n++] = c;
  for (char c : what) {
    if (n + 1 >= sizeof buf) break;
    buf[n++] = c;
  }
  buf[n++] = '\n';
  write_stderr(std::string_view(buf, n));
}

}  // namespace

void fatal(std::string_view what) noexcept {
  write_line("oxlet: internal fault: ", what);
  std::abort();
}

void warn(std::string_view what) noexcept { write_line("oxlet: ", what); }

void fatal(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fatal(ex.what());
  } catch (...) {
    fatal("unknown exception");
  }
}

void install_fault_handlers() noexcept {
  std::set_terminate([] {
    if (auto e = std::current_exception()) fatal(e);
    fatal("std::terminate called");
  });
}

}  // namespace oxlet
