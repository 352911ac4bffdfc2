#include "file_server/error_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace oxlet {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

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
  const HttpAnswer a = error_page(ErrorPageKind::LinkInactive);
  EXPECT_EQ(a.body, expected);
}

TEST(ErrorPage, EveryKindIs404WithItsTextsAndHeaders) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.title);
    const HttpAnswer a = error_page(c.kind);
    EXPECT_EQ(a.status, 404u);
    const Headers expected_headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Length", std::to_string(a.body.size())},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", kExpectedCsp},
    };
    EXPECT_EQ(a.headers, expected_headers);

    EXPECT_TRUE(a.body.starts_with(std::string(kExpectedHead) + c.title + "</title>" +
                                   kExpectedStyle + "<style>"));
    const std::string main = std::string("<h1>") + c.title + "</h1><p>" + c.text +
                             "</p><p class=\"act\">" + c.advice + "</p><footer>";
    EXPECT_NE(a.body.find(main), std::string::npos);
    EXPECT_TRUE(a.body.ends_with("</footer></body></html>"));

    for (const char* banned : {"<script", "<img", "<link", "<iframe", "<object", "url("}) {
      EXPECT_EQ(a.body.find(banned), std::string::npos) << banned;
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

TEST(PlainError, StatusTypeLengthAndBareBody) {
  const HttpAnswer a = plain_error(413, "слишком");
  EXPECT_EQ(a.status, 413u);
  const Headers expected = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Content-Length", "14"}};
  EXPECT_EQ(a.headers, expected);
  EXPECT_EQ(a.body, "слишком");
}

TEST(PlainRefusals, CatalogueByteForByte) {
  struct Case {
    PlainRefusal got;
    unsigned status;
    const char* message;
  };
  const Case cases[] = {
      {refusal::bad_query("duplicate field `id`"), 400,
       "Failed to deserialize query string: duplicate field `id`"},
      {refusal::selection_not_utf8(), 400, "некорректная кодировка в выбранных элементах"},
      {refusal::too_many_selected(), 400, "слишком много выбранных элементов (больше 200)"},
      {refusal::selection_outside_folder(), 400, "выбирать элементы можно только внутри папки"},
      {refusal::bad_selection("../x"), 400, "некорректный выбор: ../x"},
      {refusal::unavailable("docs/a.txt"), 400, "недоступно: docs/a.txt"},
      {refusal::unknown_selected_item("AbC"), 400, "неизвестный элемент в выборе: AbC"},
      {refusal::is_folder("Фото"), 400, "Фото " EM " это папка"},
      {refusal::file_too_large(), 413,
       "в папке есть файл больше 4 ГБ " EM " одним архивом не выйдет"},
      {refusal::too_many_entries(), 413,
       "в архиве больше 65000 элементов " EM " скачайте его частями"},
      {refusal::archive_too_large(), 413,
       "папка слишком большая для одного архива " EM " скачайте её частями"},
      {refusal::too_many_dir_entries(), 413,
       "в папке слишком много записей (больше 200000) " EM " скачайте её частями"},
      {refusal::file_unreadable("отчёт.xlsx"), 413,
       "файл \u00ABотчёт.xlsx\u00BB недоступен для чтения " EM " закройте его и попробуйте снова"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.message;
    EXPECT_EQ(c.got.message, c.message);
  }

  // Placeholders are plain text: nothing is escaped in them.
  EXPECT_EQ(refusal::bad_selection("<b>&").message, "некорректный выбор: <b>&");

  const HttpAnswer a = plain_error(refusal::too_many_entries());
  EXPECT_EQ(a.status, 413u);
  EXPECT_EQ(a.body, refusal::too_many_entries().message);
  EXPECT_EQ(a.headers.front().second, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace oxlet
