/*
 * Turns a kind of broken link into a finished 404 answer. error_page gets the texts from
 * error_page_texts, escapes them and joins them with constant pieces of HTML. Those pieces are not
 * closed on their own: kErrorStyle ends the head and opens the heading, kFooter ends the last
 * paragraph and the page, so they fit together only in the order error_page puts them.
 */
#include "file_server/error_page.hpp"

#include <initializer_list>

#include "base/fault.hpp"
#include "file_server/page_frame.hpp"

namespace oxlet {

namespace {

constexpr std::string_view kErrorStyle =
    "<style>.act{color:#e8e8e8}footer{margin-top:20px;padding-top:12px;border-top:1px solid "
    "#23272b;color:#8b949e;font-size:12px}</style></head><body><h1>";

constexpr std::string_view kFooter =
    "</p><footer>oxlet: файлы раздаются с компьютера отправителя, пока запущен "
    "клиент.</footer></body></html>";

// Adds up the sizes first, so that one reserve covers the whole text. The views are read only
// during the call, so temporaries may be passed.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

ErrorPageTexts error_page_texts(ErrorPageKind kind) {
  switch (kind) {
    case ErrorPageKind::IncompleteLink:
      return {"Ссылка неполная",
              "В адресе нет идентификатора раздачи — похоже, ссылка скопировалась не целиком.",
              "Попросите отправителя прислать её ещё раз."};
    case ErrorPageKind::LinkInactive:
      return {"Ссылка больше не активна",
              "Раздачу остановили, элемент убрали из списка или клиент oxlet перезапустили: "
              "ссылки живут только пока идёт раздача.",
              "Попросите отправителя прислать новую ссылку."};
    case ErrorPageKind::BrowserDisabled:
      return {"Обозреватель файлов выключен",
              "Владелец выключил общий список файлов, поэтому эта ссылка перестала работать. "
              "Ссылки на отдельные файлы и папки продолжают работать.",
              "Попросите отправителя включить обозреватель или прислать ссылку на конкретный "
              "файл."};
    case ErrorPageKind::ItemUnavailable:
      return {"Файл недоступен",
              "Файл или папка больше не доступны: их убрали с диска, переименовали или "
              "остановили раздачу.",
              "Попросите отправителя прислать новую ссылку."};
    case ErrorPageKind::NotFound:
      return {"Ничего не найдено", "По этому адресу ничего не раздаётся.",
              "Проверьте ссылку — возможно, она скопирована не полностью."};
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // that checks switches can point at a kind added without texts.
  fatal("error page of an unknown kind");
}

Response error_page(ErrorPageKind kind) {
  const ErrorPageTexts t = error_page_texts(kind);
  const std::string title = html_escape(t.title);
  std::string body =
      concat({kPageHead, title, "</title>", kPageStyle, kErrorStyle, title, "</h1><p>",
              html_escape(t.text), "</p><p class=\"act\">", html_escape(t.advice), kFooter});
  Response a;
  a.status = 404;
  // Content-Length is read from body here, so this must come before body is moved into the answer.
  a.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", std::to_string(body.size())},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
  };
  a.body = std::move(body);
  return a;
}

}  // namespace oxlet
