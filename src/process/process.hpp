#pragma once
// Child processes as oxlet runs frpc: exactly the given arguments, standard
// streams piped, environment and working directory inherited, no other
// descriptor of ours inherited. The platform file (process_linux.cpp) also
// makes sure a child never outlives oxlet, even when oxlet crashes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxlet {

// The directory of the running executable, where frpc ships.
std::expected<std::filesystem::path, std::string> executable_dir();

// The part of a child that the registry keeps: it can kill the process and
// owns the write end of its standard input, which closes with the handle.
// Dropping the handle does not stop the process.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  // SIGKILL, through a handle that cannot reach a recycled pid. A process that
  // has already ended and been reaped is not an error.
  virtual std::expected<void, std::string> kill() = 0;
  virtual int pid() const = 0;
};

// The part of a child that its watcher keeps: its output and its end.
class ChildWatch {
 public:
  // Output lines longer than this are cut into pieces of this length.
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  virtual ~ChildWatch() = default;
  // Delivers every line of stdout and stderr (bytes as written, without the
  // line end; stdout and stderr each keep their own order) until the process
  // has ended, then reaps it and returns its exit code, or nullopt when a
  // signal ended it. Call once, on a strand: `on_line` runs on it.
  virtual boost::asio::awaitable<std::optional<int>> run(
      std::function<void(std::string_view line)> on_line) = 0;
};

struct Child {
  std::unique_ptr<ChildHandle> handle;
  std::unique_ptr<ChildWatch> watch;
};

// Starts `program` with `args` (argv[1..]). Blocks for the time of the start
// only. The watch's I/O runs on `executor`. The error is the platform's text.
std::expected<Child, std::string> spawn_child(const boost::asio::any_io_executor& executor,
                                              const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

}  // namespace oxlet
