#pragma once
// Typed command arguments, decoded from the JSON object the page sends. Each
// command states its keys and their types once; decoding is shared.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "base/json.hpp"

namespace oxlet {

enum class ArgType { Text, Boolean, Integer, TextArray };

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgType type;
  // Inclusive range of an Integer argument.
  std::int64_t min = 0;
  std::int64_t max = 0;
};

// The decoded arguments of one call, in the order of their specs. Reading a
// key that was not declared, or as another type, is a programming error and
// aborts.
class Args {
 public:
  using Value = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;

  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;

 private:
  friend std::expected<Args, std::string> decode_args(std::string_view, std::span<const ArgSpec>,
                                                      const Json&);
  const Value& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// Decodes `args` against `specs` in order. Fails with a text naming the command
// and the key on a missing key, a null, a wrong JSON type, a number with a
// fraction part or exponent, or an integer outside its range. Keys without a
// spec are ignored.
std::expected<Args, std::string> decode_args(std::string_view command,
                                             std::span<const ArgSpec> specs, const Json& args);

}  // namespace oxlet
