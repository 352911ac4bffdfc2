/*
 * Renders error pages and compares them with texts, markup and headers spelled out here. One test
 * pins a whole page byte for byte; the other walks a table of page kinds and checks the parts that
 * differ between them, plus the shared status, headers and closing markup. Head, style and policy
 * strings come from the expected_frame namespace, so a change of the frame shows up against those
 * constants.
 */
#include "file_server/error_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "page_frame_expected.hpp"

namespace oxlet {
namespace {

using namespace expected_frame;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Returns a reference into the response, so the response must outlive it; the tests keep theirs in
// a local. A body that is not a string makes std::get throw, which fails the test.
const std::string& text(const Response& r) { return std::get<std::string>(r.body); }

// Dashes written as escapes so a look-alike character in the code cannot pass.
#define EM "\u2014"

struct KindCase {
  ErrorPageKind kind;
  const char* title;
  const char* text;
  const char* advice;
};

// The loop below sees only these rows, so a new ErrorPageKind goes untested until it gets one
// here.
const KindCase kKinds[] = {
    {ErrorPageKind::IncompleteLink, "Ссылка неполная",
     "В адресе нет идентификатора раздачи " EM " похоже, ссылка скопировалась не целиком.",
     "Попросите отправителя прислать её ещё раз."},
    {ErrorPageKind::LinkInactive, "Ссылка больше не активна",
     "Раздачу остановили, элемент убрали из списка или клиент oxlet перезапустили: ссылки живут "
     "только пока идёт раздача.",
     "Попросите отправителя прислать новую ссылку."},
    {ErrorPageKind::BrowserDisabled, "Обозреватель файлов выключен",
     "Владелец выключил общий список файлов, поэтому эта ссылка перестала работать. Ссылки на "
     "отдельные файлы и папки продолжают работать.",
     "Попросите отправителя включить обозреватель или прислать ссылку на конкретный файл."},
    {ErrorPageKind::ItemUnavailable, "Файл недоступен",
     "Файл или папка больше не доступны: их убрали с диска, переименовали или остановили "
     "раздачу.",
     "Попросите отправителя прислать новую ссылку."},
    {ErrorPageKind::NotFound, "Ничего не найдено", "По этому адресу ничего не раздаётся.",
     "Проверьте ссылку " EM " возможно, она скопирована не полностью."},
};

// Pins the order of the pieces too: the shared style comes first, then a second style block for
// the advice line and footer.
TEST(ErrorPage, WholePageByteForByte) {
  const std::string expected =
      std::string(kExpectedHead) + "Ссылка больше не активна</title>" + kExpectedStyle +
      "<style>.act{color:#e8e8e8}footer{margin-top:20px;padding-top:12px;border-top:1px solid "
      "#23272b;color:#8b949e;font-size:12px}</style></head><body><h1>Ссылка больше не "
      "активна</h1><p>Раздачу остановили, элемент убрали из списка или клиент oxlet "
      "перезапустили: ссылки живут только пока идёт раздача.</p><p class=\"act\">Попросите "
      "отправителя прислать новую ссылку.</p><footer>oxlet: файлы раздаются с компьютера "
      "отправителя, пока запущен клиент.</footer></body></html>";
  const Response a = error_page(ErrorPageKind::LinkInactive);
  EXPECT_EQ(text(a), expected);
}

TEST(ErrorPage, EveryKindIs404WithItsTextsAndHeaders) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.title);
    const Response a = error_page(c.kind);
    EXPECT_EQ(a.status, 404u);
    // Compared as an ordered list, so a reordered or additional header fails as well.
    // Content-Length must be the size in bytes, which for Cyrillic text is larger than the number
    // of letters.
    const Headers expected_headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Length", std::to_string(text(a).size())},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", kExpectedCsp},
    };
    EXPECT_EQ(a.headers, expected_headers);

    EXPECT_TRUE(text(a).starts_with(std::string(kExpectedHead) + c.title + "</title>" +
                                    kExpectedStyle + "<style>"));
    // Searching for one joined fragment proves that heading, text, advice and footer follow each
    // other with nothing in between.
    const std::string main = std::string("<h1>") + c.title + "</h1><p>" + c.text +
                             "</p><p class=\"act\">" + c.advice + "</p><footer>";
    EXPECT_NE(text(a).find(main), std::string::npos);
    EXPECT_TRUE(text(a).ends_with("</footer></body></html>"));

    // The page has to stand alone: no scripts, and nothing fetched through these tags or through
    // CSS.
    for (const char* banned : {"<script", "<img", "<link", "<iframe", "<object", "url("}) {
      EXPECT_EQ(text(a).find(banned), std::string::npos) << banned;
    }
  }
}

}  // namespace
}  // namespace oxlet
