#include "file_server/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace oxlet {
namespace {

using Opt = std::optional<std::string>;

// U+FFFD, the replacement of bytes that are not UTF-8.
#define REPL "\xEF\xBF\xBD"

struct QueryCase {
  const char* query;
  Opt id;
  Opt path;
  Opt zip;
};

const QueryCase kQueries[] = {
    {"", {}, {}, {}},
    {"id=abc", "abc", {}, {}},
    {"id", "", {}, {}},
    {"id=", "", {}, {}},
    {"&&id=x&&", "x", {}, {}},
    {"id=a=b", "a=b", {}, {}},
    {"id=a+b%20c", "a b c", {}, {}},
    {"id=%2B%26%3D", "+&=", {}, {}},
    {"id=%c3%A9", "\u00E9", {}, {}},
    {"path=a%2Fb%2F..&zip", {}, "a/b/..", ""},
    {"zip=0&path=x&id=y", "y", "x", "0"},
    // Escapes without two hex digits are kept as written.
    {"id=%zz%4%%41", "%zz%4%A", {}, {}},
    {"id=100%", "100%", {}, {}},
    // Bytes that are not UTF-8 become U+FFFD, one per maximal bad run.
    {"id=%FF", REPL, {}, {}},
    {"id=a%FFb%C3", "a" REPL "b" REPL, {}, {}},
    {"id=%ED%A0%80", REPL REPL REPL, {}, {}},
    {"path=\xD0\xBF", {}, "\xD0\xBF", {}},
    // Keys count after decoding, exactly and case-sensitively.
    {"i%64=x", "x", {}, {}},
    {"%70ath=p", {}, "p", {}},
    {"ID=x&Id=y&id+=z&+id=w", {}, {}, {}},
    // A decoded key with bytes beyond the name is another key.
    {"id%00=x&id%FF=y&%FFid=z", {}, {}, {}},
    // Keys other than the three may repeat.
    {"id=x&sel=a&sel=a&other&other", "x", {}, {}},
    {"sel=x&sel=y", {}, {}, {}},
};

TEST(DecodeFilesQuery, Cases) {
  for (const auto& c : kQueries) {
    SCOPED_TRACE(c.query);
    const auto q = decode_files_query(c.query);
    ASSERT_TRUE(q.has_value()) << q.error().message;
    EXPECT_EQ(q->id, c.id);
    EXPECT_EQ(q->path, c.path);
    EXPECT_EQ(q->zip, c.zip);
  }
}

TEST(DecodeFilesQuery, RepeatedKeyIsTheWholePlainTextBody) {
  const struct {
    const char* query;
    const char* field;
  } kRepeats[] = {
      {"id=a&id=b", "id"},
      {"id=a&id=a", "id"},
      {"path=&path=", "path"},
      {"zip&zip", "zip"},
      {"id=a&i%64=b", "id"},
      // The first key seen twice, in query order.
      {"path=1&id=a&path=2&id=b", "path"},
      {"zip=1&id=a&id=b&zip=2", "id"},
  };
  for (const auto& r : kRepeats) {
    SCOPED_TRACE(r.query);
    const auto q = decode_files_query(r.query);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().status, 400u);
    EXPECT_EQ(
        q.error().message,
        std::string("Failed to deserialize query string: duplicate field \x60") + r.field + "\x60");
  }
}

const char kNotUtf8[] = "некорректная кодировка в выбранных элементах";
const char kTooMany[] = "слишком много выбранных элементов (больше 200)";

struct SelectionCase {
  std::string query;
  std::vector<std::string> selected;
};

TEST(DecodeSelection, Cases) {
  const SelectionCase kSelections[] = {
      {"", {}},
      {"id=x", {}},
      {"sel=", {}},
      {"sel", {}},
      {"sel=&sel&&sel=x", {"x"}},
      {"sel=a+b", {"a b"}},
      {"sel=%2E%2E", {".."}},
      {"sel=%2B", {"+"}},
      {"sel==", {"="}},
      {"sel=a=b", {"a=b"}},
      {"sel=%zz&sel=%2&sel=%", {"%zz", "%2", "%"}},
      {"sel=%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0", {"папка"}},
      {"sel=\xD0\xBF", {"п"}},
      // Order and duplicates are kept.
      {"sel=b&id=x&sel=a&sel=b", {"b", "a", "b"}},
      // Only the raw key "sel" counts.
      {"se%6C=x&SEL=y&sel+=z&+sel=w&sel%3Dv&sels=u", {}},
  };
  for (const auto& c : kSelections) {
    SCOPED_TRACE(c.query);
    const auto s = decode_selection(c.query);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(*s, c.selected);
  }
}

TEST(DecodeSelection, ValueThatIsNotUtf8IsRefused) {
  for (const char* query : {"sel=%FF", "sel=a&sel=%C3", "sel=%ED%A0%80", "sel=%C0%AF", "sel=\xFF",
                            "sel=%F4%90%80%80"}) {
    SCOPED_TRACE(query);
    const auto s = decode_selection(query);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().status, 400u);
    EXPECT_EQ(s.error().message, kNotUtf8);
  }
  // Bad bytes under another key do not matter here.
  EXPECT_TRUE(decode_selection("id=%FF&se%6C=%FF&sel=ok").has_value());
}

std::string repeated_sel(int count) {
  std::string query;
  for (int i = 0; i < count; ++i) query += "sel=v" + std::to_string(i) + "&";
  return query;
}

TEST(DecodeSelection, AtMostTwoHundredValues) {
  const auto two_hundred = decode_selection(repeated_sel(200));
  ASSERT_TRUE(two_hundred.has_value());
  ASSERT_EQ(two_hundred->size(), 200u);
  EXPECT_EQ(two_hundred->front(), "v0");
  EXPECT_EQ(two_hundred->back(), "v199");

  // Empty values are dropped before they are counted.
  EXPECT_TRUE(decode_selection(repeated_sel(200) + "sel=&sel&sel=").has_value());

  const auto over = decode_selection(repeated_sel(201));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 400u);
  EXPECT_EQ(over.error().message, kTooMany);

  // Decoding stops at the 201st value: a bad value after it is never read,
  // one before it is.
  EXPECT_EQ(decode_selection(repeated_sel(201) + "sel=%FF").error().message, kTooMany);
  EXPECT_EQ(decode_selection("sel=%FF&" + repeated_sel(201)).error().message, kNotUtf8);
}

}  // namespace
}  // namespace oxlet
