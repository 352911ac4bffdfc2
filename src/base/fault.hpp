#pragma once
// The fault policy: a broken invariant of our own code ends the process at
// once. Nothing unwinds, no exit routine runs, and no answer reaches the page.
// A failure whose cause can come from outside (an errno, a limit, a peer, a
// child, a file) is never fatal: its caller reports it.

#include <exception>
#include <string_view>

namespace oxlet {

// Writes "oxlet: internal fault: {what}" to standard error and aborts.
[[noreturn]] void fatal(std::string_view what) noexcept;

// Writes "oxlet: {what}" to standard error: a failure from outside the
// program (the kernel, a peer, a child) that its caller got over, but that
// nobody else would hear of.
void warn(std::string_view what) noexcept;

// Aborts with the message of the exception in `e`.
[[noreturn]] void fatal(std::exception_ptr e) noexcept;

// Routes std::terminate (an exception escaping a thread, a noexcept breach)
// through fatal(). Call once at start-up.
void install_fault_handlers() noexcept;

// Completion handler for asio::co_spawn: a coroutine that ends with an
// exception aborts the process instead of vanishing like `detached` would.
struct abort_on_exception {
  template <class... Values>
  void operator()(std::exception_ptr e, Values&&...) const noexcept {
    if (e) fatal(e);
  }
};

}  // namespace oxlet
