#pragma once
// The single-range forms of the HTTP Range header, and the one decision of
// every download of known length, a file or an archive: the whole of it
// (200), one range of it (206) or none (416).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_server/conditional.hpp"
#include "file_server/response.hpp"

namespace oxlet {

struct RangeNone {
  bool operator==(const RangeNone&) const = default;
};
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct RangeUnsatisfiable {
  bool operator==(const RangeUnsatisfiable&) const = default;
};
using RangeDecision = std::variant<RangeNone, ByteRange, RangeUnsatisfiable>;

// `value` is the first Range header, nullopt when there is none.
RangeDecision parse_range(std::optional<std::string_view> value, std::uint64_t size);

// The same for a header as it arrived: one holding anything but visible
// ASCII, spaces and tabs counts as absent.
RangeDecision parse_range_header(std::optional<std::string_view> value, std::uint64_t size);

// What a download request asks beyond its target.
struct DownloadAsk {
  bool head = false;                    // HEAD: the same answer, never counted, no body sent
  std::optional<std::string> range;     // the first Range header
  std::optional<std::string> if_range;  // the first If-Range header
  Preconditions conditions;             // If-None-Match, If-Modified-Since
};

// What the answer to a download tells of what it carries.
struct Download {
  std::string_view content_type;
  std::string_view name;                     // saved under it (Content-Disposition)
  std::string_view etag;                     // strong
  std::optional<std::time_t> last_modified;  // none for an archive
  std::uint64_t length = 0;
};

// The answer to a download before its body: `length` bytes from `first`.
struct RangedAnswer {
  Response response;  // 416 complete; 200 and 206 with every header but no body
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool holds_last_byte = false;  // what counts a download (tail_answers.hpp)
};

// Decides the answer to `ask` for `download`: 206 with the one range asked
// for when If-Range, if sent, holds the validators (validators.hpp), 416 when
// that range lies beyond the end, else 200 with the whole. A range of a copy
// the client no longer has would splice two versions, so a range whose
// If-Range does not hold gets the whole, as does a Range header that
// parse_range_header counts as absent. 200 and 206 carry Content-Type,
// nosniff, Accept-Ranges, Content-Disposition, ETag, Last-Modified when
// known and Cache-Control: no-cache, then Content-Range (206) and
// Content-Length; 416 carries Content-Range and Accept-Ranges.
RangedAnswer ranged_answer(const DownloadAsk& ask, const Download& download);

}  // namespace oxlet
