#pragma once
// Validators of a download: the strong entity tag and the modification date
// that a client sends back in If-Range to resume what it already has.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace oxlet {

// A 64-bit digest (FNV-1a) of the values that identify a representation, for
// entity tags. Texts are added with their length, so ("ab", "c") and ("a",
// "bc") differ. Not for anything an attacker must not forge.
class TagHash {
 public:
  TagHash& add(std::uint64_t value);
  TagHash& add(std::string_view text);
  std::uint64_t value() const { return state_; }

 private:
  void add_bytes(const unsigned char* bytes, std::size_t n);
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// `value` as a strong entity tag: 16 lower-case hex digits between double
// quotes.
std::string strong_etag(std::uint64_t value);

// The entity tag of a file's contents as fstat shows them: device, inode,
// size and modification time to the nanosecond.
std::string file_etag(const struct stat& status);

// The second of an HTTP date in its preferred form ("Sun, 06 Nov 1994
// 08:49:37 GMT"); nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text);

// Whether an If-Range value holds for a representation with `etag` and,
// when known, `last_modified`: an entity tag must equal `etag` exactly and
// neither may be weak (W/); a date must be the second of `last_modified`.
// Anything else, malformed values included, does not hold.
bool if_range_matches(std::string_view if_range, std::string_view etag,
                      std::optional<std::time_t> last_modified);

}  // namespace oxlet
