/*
 * Passes a line that lies whole in one chunk on as a view into it, uncopied, and gathers a split
 * one in partial_ across feed() calls until its end, the length limit or finish().
 */
#include "process/line_splitter.hpp"

namespace oxlet {

namespace {

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes,
                        const std::function<void(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    size_t room = max_line_ - partial_.size();
    // Looks one byte past the room: with a limit of 4, "abcd\n" gives "abcd" once, not a piece and
    // then an empty line.
    size_t nl = bytes.substr(0, room + 1).find('\n');
    if (nl != std::string_view::npos) {
      if (partial_.empty()) {
        on_line(without_cr(bytes.substr(0, nl)));
      } else {
        partial_.append(bytes.substr(0, nl));
        on_line(without_cr(partial_));
        partial_.clear();
      }
      bytes.remove_prefix(nl + 1);
      continue;
    }
    if (bytes.size() <= room) {
      partial_.append(bytes);
      return;
    }
    // No line end within reach: deliver a full piece and go on.
    partial_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    on_line(partial_);
    partial_.clear();
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& on_line) {
  if (partial_.empty()) return;
  on_line(without_cr(partial_));
  partial_.clear();
}

}  // namespace oxlet
