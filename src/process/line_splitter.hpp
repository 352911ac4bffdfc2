#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace oxlet {

// Cuts a byte stream into lines. A line ends at "\n" (a "\r" before it is
// dropped too); a line that grows past `max_line` bytes is delivered in
// pieces of that length, so a stream without line ends never holds more.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
  // Delivers a last line that had no line end.
  void finish(const std::function<void(std::string_view)>& on_line);

 private:
  size_t max_line_;
  std::string partial_;
};

}  // namespace oxlet
