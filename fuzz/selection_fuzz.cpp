// decode_selection on arbitrary query strings: at most 200 non-empty UTF-8
// values, one of the two refusals otherwise, and the values survive a round
// trip through percent-encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "check.hpp"
#include "file_server/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto selected = oxlet::decode_selection(raw);
  if (!selected) {
    const std::string& e = selected.error().message;
    FUZZ_CHECK(e == "некорректная кодировка в выбранных элементах" ||
               e == "слишком много выбранных элементов (больше 200)");
    return 0;
  }

  FUZZ_CHECK(selected->size() <= oxlet::kMaxSelected);
  std::size_t raw_keys = 0;
  // Keys are matched as written, so a value needs a literal "sel=" in the input. Text such as
  // "xsel=" is counted too, which makes this an upper bound.
  for (std::size_t at = raw.find("sel="); at != std::string_view::npos;
       at = raw.find("sel=", at + 1)) {
    ++raw_keys;
  }
  FUZZ_CHECK(selected->size() <= raw_keys);

  // An escaped spelling of the key must not select anything: if the decoder unescaped keys,
  // "ignored" would turn up as an extra value below.
  std::string again = "se%6C=ignored&";
  for (const auto& value : *selected) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(oxlet::is_valid_utf8(value));
    again += "sel=";
    again += oxlet::fuzz::percent_encode_all(value);
    // Adds an empty pair and an empty value after each real one. Both must be skipped and not
    // count towards the limit, or 200 values would fail to reread.
    again += "&&sel=&";
  }
  const auto reread = oxlet::decode_selection(again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(*reread == *selected);
  return 0;
}
