/*
 * Builds the page-side logging script and turns what it posts back into a log line.
 * console_user_script fills the handler name into the script text; console_line parses the JSON
 * string that comes back. It does not rely on the script's own limits: it checks shape and level,
 * passes the text through printable and shortens the finished line with cut.
 */
#include "bridge/page_console.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace oxlet {

namespace {

// Posts {level, text, source} as JSON text. `source` is "file:line" of the
// page's own code: for console calls the first frame of the caller's stack
// under the page's address (not this script's wrapper, nor another user
// script's), for uncaught errors the event's file and line.
constexpr std::string_view kConsoleScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.__HANDLER__;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const base = location.protocol + '//' + location.host + '/';
  const text = (v) => {
    if (v instanceof Error) return `${v.name}: ${v.message}`;
    if (typeof v === 'string') return v;
    if (typeof v === 'object' && v !== null) {
      try { return JSON.stringify(v); } catch (e) { return String(v); }
    }
    return String(v);
  };
  const place = (url, line) => {
    url = String(url || '');
    return url.startsWith(base) && line ? `${url.slice(base.length)}:${line}` : '';
  };
  const fromStack = (stack, skip) => {
    for (const frame of String(stack || '').split('\n').slice(skip)) {
      const m = /^(?:[^@]*@)?(.+):(\d+):\d+$/.exec(frame.trim());
      const where = m ? place(m[1], m[2]) : '';
      if (where) return where;
    }
    return '';
  };
  const send = (level, message, source) => {
    try {
      const sent = post(JSON.stringify({ level, text: String(message).slice(0, 4000), source }));
      if (sent && typeof sent.catch === 'function') sent.catch(() => {});
    } catch (e) {
      // Logging never breaks the page.
    }
  };
  for (const level of ['error', 'warn']) {
    const original = console[level];
    console[level] = function (...args) {
      send(level, args.map(text).join(' '), fromStack(new Error().stack, 1));
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (e) => {
    const target = e.target;
    if (target && target !== window) {
      send('error', 'could not load ' + String(target.src || target.href || target.tagName), '');
      return;
    }
    const what = e.error instanceof Error ? text(e.error) : String(e.message);
    send('error', 'uncaught ' + what, place(e.filename, e.lineno));
  }, true);
  window.addEventListener('unhandledrejection', (e) => {
    const reason = e.reason;
    send('error', 'unhandled rejection: ' + text(reason),
         reason instanceof Error ? fromStack(reason.stack, 0) : '');
  });
})();
)JS";

// Valid UTF-8 with every control character a space.
std::string printable(std::string_view s) {
  // Repair comes first, as cut later relies on well-formed sequences. The loop can then work byte
  // by byte: every byte of a multi-byte UTF-8 character is 0x80 or above, so neither test hits
  // part of one.
  std::string out = to_valid_utf8(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// Cuts `s` to at most `max` bytes without splitting a character.
void cut(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // Stepping back over continuation bytes (10xxxxxx) finds the start of the character that
  // straddles the limit, which is dropped whole. With max 4 and the five bytes of "abcé", s[4] is
  // the second byte of é, so end moves to 3 and "abc" remains.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

}  // namespace

std::string console_user_script() {
  std::string script(kConsoleScript);
  constexpr std::string_view kMark = "__HANDLER__";
  // The mark has to occur in the script, since replace throws when find returns npos. The name
  // lands after a dot, so it must be a valid JavaScript identifier.
  script.replace(script.find(kMark), kMark.size(), kConsoleHandler);
  return script;
}

std::optional<std::string> console_line(std::string_view posted) {
  // Malformed JSON gives a discarded value instead of an exception, and the object test drops it.
  Json message = Json::parse(posted, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  auto level = message.find("level");
  auto text = message.find("text");
  auto source = message.find("source");
  // A missing source is accepted, one of another type is not; the get_ref calls below depend on
  // these checks.
  if (level == message.end() || !level->is_string() || text == message.end() ||
      !text->is_string() || (source != message.end() && !source->is_string())) {
    return std::nullopt;
  }
  const auto& name = level->get_ref<const std::string&>();
  if (name != "error" && name != "warn") return std::nullopt;
  std::string line = name == "error" ? "oxlet: page error: " : "oxlet: page warning: ";
  if (source != message.end() && !source->get_ref<const std::string&>().empty()) {
    line += printable(source->get_ref<const std::string&>());
    line += ": ";
  }
  line += printable(text->get_ref<const std::string&>());
  // The limit covers prefix and source too, with one byte kept for the newline. The script's own
  // limit of 4000 counts UTF-16 units, so 4000 Cyrillic letters arrive as 8000 bytes and are
  // shortened here.
  cut(line, kConsoleLineMax - 1);
  line += '\n';
  return line;
}

}  // namespace oxlet
