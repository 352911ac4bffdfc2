/*
 * Derives entity tags from file metadata and decides whether an If-Range value still fits what
 * would be sent. file_etag runs fields of the stat result through a hash and prints it as a quoted
 * tag, without reading the file's contents. if_range_matches takes its argument as a tag, compared
 * as text, or else as a date, which parse_http_date accepts only in one fixed layout. A value that
 * is neither matches nothing.
 */
#include "file_server/validators.hpp"

#include <array>
#include <cstdio>

namespace oxlet {

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Exactly `n` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last and keeps it out of the month
  // formula. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(month + (month > 2 ? -3 : 9)) + 2) / 5 +
                       static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

void TagHash::add_bytes(const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    state_ ^= bytes[i];
    state_ *= kFnvPrime;
  }
}

TagHash& TagHash::add(std::uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  // Low byte first whatever the machine's byte order, so equal values hash alike.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  add_bytes(bytes.data(), bytes.size());
  return *this;
}

TagHash& TagHash::add(std::string_view text) {
  // The length goes in first, so that "ab" then "c" feeds other bytes than "a" then "bc".
  add(static_cast<std::uint64_t>(text.size()));
  add_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return *this;
}

std::string strong_etag(std::uint64_t value) {
  // Two quotes, 16 hex digits and the terminating zero take 19 bytes.
  std::array<char, 20> text{};
  const int n = std::snprintf(text.data(), text.size(), "\"%016llx\"",
                              static_cast<unsigned long long>(value));
  return {text.data(), static_cast<std::size_t>(n)};
}

std::string file_etag(const struct stat& status) {
  TagHash hash;
  hash.add(static_cast<std::uint64_t>(status.st_dev))
      .add(static_cast<std::uint64_t>(status.st_ino))
      .add(static_cast<std::uint64_t>(status.st_size))
      .add(static_cast<std::uint64_t>(status.st_mtim.tv_sec))
      .add(static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
  return strong_etag(hash.value());
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first because the fixed positions after it rely on it.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::size_t weekday = 0;
  while (weekday < kDays.size() && kDays[weekday] != text.substr(0, 3)) ++weekday;
  int month = 0;
  while (month < 12 && kMonths[static_cast<std::size_t>(month)] != text.substr(8, 3)) ++month;
  // Months now count from 1; an unknown name gives 13 and is refused below.
  ++month;
  const auto day = digits(text, 5, 2);
  const auto year = digits(text, 12, 4);
  const auto hour = digits(text, 17, 2);
  const auto minute = digits(text, 20, 2);
  const auto second = digits(text, 23, 2);
  // The month test must come before days_in_month, which indexes its table with it. Second 60
  // admits a leap second, which counts as the first second of the next minute.
  if (weekday == kDays.size() || month > 12 || !day || !year || !hour || !minute || !second ||
      *day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  // For the weekday test, day 0 gives 11 % 7 = 4, "Thu" in kDays. Adding 11 also keeps dates
  // before 1970 from going negative: day -1 gives 10 % 7 = 3, "Wed".
  const std::int64_t days = days_from_civil(*year, month, *day);
  // 1970-01-01 was a Thursday; a date whose weekday is wrong is not a date.
  if (static_cast<std::size_t>(((days % 7) + 11) % 7) != weekday) return std::nullopt;
  return static_cast<std::time_t>(days * 86400 + *hour * 3600 + *minute * 60 + *second);
}

bool if_range_matches(std::string_view if_range, std::string_view etag,
                      std::optional<std::time_t> last_modified) {
  if_range = trim_blanks(if_range);
  if (if_range.starts_with('"') || if_range.starts_with("W/")) {
    // Strong comparison: a weak tag on either side never matches.
    return !etag.starts_with("W/") && etag.size() >= 2 && if_range == etag;
  }
  // The date must equal the modification time exactly; an earlier or later one fails, as does an
  // unreadable date or a missing time.
  const std::optional<std::time_t> date = parse_http_date(if_range);
  return date && last_modified && *date == *last_modified;
}

}  // namespace oxlet
