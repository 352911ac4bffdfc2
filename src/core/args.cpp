/*
 * Checks a call's JSON arguments against the command's specs and hands them out by key and type.
 * decode_args walks the specs in order, stops at the first mismatch with a Russian error text, and
 * otherwise fills an Args with one entry per spec. The accessors then look a key up through find
 * and unpack the variant. Bad input from the page therefore ends as an error value, while a
 * handler that disagrees with its own spec ends in fatal.
 */
#include "core/args.hpp"

#include <string>

#include "base/fault.hpp"

namespace oxlet {

namespace {

// What a value is, as the error texts name it.
std::string_view json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "логическое значение";
    case Json::value_t::string:
      return "строка";
    case Json::value_t::array:
      return "массив";
    case Json::value_t::object:
      return "объект";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "целое число";
    case Json::value_t::number_float:
      return "число с дробной частью или порядком";
    default:
      return "неподдерживаемое значение";
  }
}

std::string_view expected_name(const ArgSpec& s) {
  switch (s.type) {
    case ArgType::Text:
      return "строка";
    case ArgType::Boolean:
      return "логическое значение";
    case ArgType::Integer:
      return "целое число";
    case ArgType::TextArray:
      return "массив строк";
  }
  // Reached only with a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new ArgType is not handled.
  return "";
}

}  // namespace

std::expected<Args, std::string> decode_args(std::string_view command,
                                             std::span<const ArgSpec> specs, const Json& args) {
  auto fail = [&](const ArgSpec& s, std::string_view why) {
    return std::unexpected("некорректный аргумент " + std::string(s.key) + " команды " +
                           std::string(command) + ": " + std::string(why));
  };
  // This test precedes the lookups because an array or a plain value has no keys to search. A
  // command without specs still needs an object, even an empty one.
  if (!args.is_object()) {
    return std::unexpected("некорректные аргументы команды " + std::string(command) +
                           ": ожидается объект, передано: " + std::string(json_type_name(args)));
  }
  Args out;
  // Each entry keeps a view of the spec's key, not a copy, so the text behind the specs must
  // outlive the Args.
  out.values_.reserve(specs.size());
  for (const ArgSpec& s : specs) {
    auto it = args.find(s.key);
    // Only an absent key ends here. An explicit null is found, then fails the type test below and
    // is reported as "null".
    if (it == args.end()) return fail(s, "не передан");
    const Json& v = *it;
    auto wrong_type = [&] {
      return fail(s, "ожидается " + std::string(expected_name(s)) +
                         ", передано: " + std::string(json_type_name(v)));
    };
    switch (s.type) {
      case ArgType::Text:
        if (!v.is_string()) return wrong_type();
        out.values_.emplace_back(s.key, v.get<std::string>());
        break;
      case ArgType::Boolean:
        if (!v.is_boolean()) return wrong_type();
        out.values_.emplace_back(s.key, v.get<bool>());
        break;
      case ArgType::Integer: {
        // A JSON reader keeps 612.0 and 6.12e2 as floating point: both are refused.
        if (!v.is_number_integer()) return wrong_type();
        bool in_range;
        std::int64_t n = 0;
        // The JSON parser stores non-negative integers as unsigned, so this is the usual branch
        // for parsed input. The upper bound is compared as unsigned before u is cast:
        // 18446744073709551615 would become -1 as a signed value, but it already fails against a
        // maximum such as 65535.
        if (v.is_number_unsigned()) {
          auto u = v.get<std::uint64_t>();
          in_range =
              u <= static_cast<std::uint64_t>(s.max) && static_cast<std::int64_t>(u) >= s.min;
          n = static_cast<std::int64_t>(u);
        } else {
          n = v.get<std::int64_t>();
          in_range = n >= s.min && n <= s.max;
        }
        if (!in_range) {
          // The text prints the JSON value rather than n, because n has wrapped when the number
          // does not fit a signed 64-bit integer. For localPort, 70000 is reported as outside
          // 0–65535.
          return fail(s, v.dump() + " вне диапазона " + std::to_string(s.min) + "–" +
                             std::to_string(s.max));
        }
        out.values_.emplace_back(s.key, n);
        break;
      }
      case ArgType::TextArray: {
        if (!v.is_array()) return wrong_type();
        std::vector<std::string> items;
        items.reserve(v.size());
        // One element of the wrong type refuses the whole array, and its zero-based index goes
        // into the text. An empty array passes.
        for (size_t i = 0; i < v.size(); ++i) {
          if (!v[i].is_string()) {
            return fail(s, "элемент " + std::to_string(i) + ": ожидается строка, передано: " +
                               std::string(json_type_name(v[i])));
          }
          items.push_back(v[i].get<std::string>());
        }
        out.values_.emplace_back(s.key, std::move(items));
        break;
      }
    }
  }
  return out;
}

// A linear scan in spec order; the first entry with the key wins. The result refers into values_,
// so what text and texts return is valid only while this Args lives.
const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  fatal("command argument `" + std::string(key) + "` read but not declared");
}

const std::string& Args::text(std::string_view key) const {
  // get_if gives null when the variant holds another type, which lets the mismatch be reported
  // with the key instead of as an exception.
  const auto* p = std::get_if<std::string>(&find(key));
  if (!p) fatal("argument `" + std::string(key) + "` read as text");
  return *p;
}

bool Args::boolean(std::string_view key) const {
  const auto* p = std::get_if<bool>(&find(key));
  if (!p) fatal("argument `" + std::string(key) + "` read as boolean");
  return *p;
}

std::int64_t Args::integer(std::string_view key) const {
  const auto* p = std::get_if<std::int64_t>(&find(key));
  if (!p) fatal("argument `" + std::string(key) + "` read as integer");
  return *p;
}

const std::vector<std::string>& Args::texts(std::string_view key) const {
  const auto* p = std::get_if<std::vector<std::string>>(&find(key));
  if (!p) fatal("argument `" + std::string(key) + "` read as text array");
  return *p;
}

}  // namespace oxlet
