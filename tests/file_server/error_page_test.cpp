#include "file_server/error_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace oxlet {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string& text(const Response& r) { return std::get<std::string>(r.body); }

// Typed out from the page's fragments, independently of the constants under test.
constexpr char kExpectedHead[] =
    R"(<!doctype html><html lang="ru"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>)";
constexpr char kExpectedStyle[] =
    R"(<style>body{background:#0f1113;color:#e8e8e8;font:14px/1.5 system-ui,sans-serif;margin:0;padding:24px}h1{font-size:18px;margin:0 0 4px;overflow-wrap:anywhere}a{color:#5fd3c4;text-decoration:none}a:hover{text-decoration:underline}.hint{color:#8b949e;font-size:12px;margin:6px 0 0}ul{list-style:none;margin:16px 0 0;padding:0}li{display:flex;gap:10px;align-items:baseline;padding:8px 0;border-top:1px solid #23272b}li input{flex:none;width:15px;height:15px;accent-color:#5fd3c4;cursor:pointer}.n{flex:1;min-width:0;overflow-wrap:anywhere}.s{color:#8b949e;font-size:12px;white-space:nowrap}.back{display:inline-block;margin-bottom:8px;color:#8b949e}.empty,.note{color:#8b949e;margin-top:16px}form{margin:0}.dl-all{display:none;margin-top:18px;padding:10px 18px;border:0;border-radius:8px;background:#5fd3c4;color:#08211f;font:inherit;font-weight:600;cursor:pointer}form:has(input:checked) .dl-all{display:inline-block}@supports not selector(:has(*)){.dl-all{display:inline-block}}</style>)";
constexpr char kExpectedCsp[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'self'";

// Dashes written as escapes so a look-alike character in the code cannot pass.
#define EM "\u2014"

struct KindCase {
  ErrorPageKind kind;
  const char* title;
  const char* text;
  const char* advice;
};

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

TEST(PageFrame, PiecesHaveTheirExactBytes) {
  EXPECT_EQ(kPageHead.size(), 134u);
  EXPECT_EQ(kPageStyle.size(), 985u);
  EXPECT_EQ(kPageHead, kExpectedHead);
  EXPECT_EQ(kPageStyle, kExpectedStyle);
  EXPECT_EQ(kContentSecurityPolicy, kExpectedCsp);
}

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
    const std::string main = std::string("<h1>") + c.title + "</h1><p>" + c.text +
                             "</p><p class=\"act\">" + c.advice + "</p><footer>";
    EXPECT_NE(text(a).find(main), std::string::npos);
    EXPECT_TRUE(text(a).ends_with("</footer></body></html>"));

    for (const char* banned : {"<script", "<img", "<link", "<iframe", "<object", "url("}) {
      EXPECT_EQ(text(a).find(banned), std::string::npos) << banned;
    }
  }
}

TEST(HtmlEscape, ReplacesTheFiveCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"a&amp;b", "a&amp;amp;b"},  // already escaped text is escaped again
      {"<a href='x'>\"Отчёт\" & план.pdf</a>",
       "&lt;a href=&#39;x&#39;&gt;&quot;Отчёт&quot; &amp; план.pdf&lt;/a&gt;"},
      {"Ёж " EM " «ok» \xF0\x9F\x93\x81 tab\there", "Ёж " EM " «ok» \xF0\x9F\x93\x81 tab\there"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

}  // namespace
}  // namespace oxlet
