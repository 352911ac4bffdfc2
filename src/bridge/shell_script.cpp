#include "bridge/shell_script.hpp"

namespace oxlet {

namespace {

// A JavaScript string literal holding `text`: JSON's escaping with every
// non-ASCII character as \uXXXX (so U+2028 and U+2029 too), and "<" escaped
// as well so the literal stays inert even inside HTML.
std::string js_string_literal(std::string_view text) {
  std::string json = Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// The page side of the bridge. `__TOKEN__` is replaced by a string literal.
// Calls cross as JSON text: objects would lose their key order, and a
// function anywhere in them would leave the promise pending forever.
constexpr std::string_view kShellScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.oxlet;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = __TOKEN__;
  const listeners = new Map();
  const reason = (e) => (e && typeof e.message === 'string') ? e.message : String(e);

  async function send(message) {
    let text;
    try {
      text = await post(JSON.stringify(Object.assign({ token }, message)));
    } catch (e) {
      throw reason(e);
    }
    return JSON.parse(text);
  }

  function invoke(cmd, args) {
    return send({ cmd: String(cmd), args: args === undefined ? {} : args });
  }

  function openUrl(url) {
    return send({ openUrl: String(url) });
  }

  function listen(event, handlerFn) {
    const name = String(event);
    if (typeof handlerFn !== 'function') {
      return Promise.reject('listen: the handler must be a function');
    }
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    // A wrapper per call, so the same function can listen twice and each
    // subscription is removed on its own.
    const entry = (e) => handlerFn(e);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function deliver(text) {
    const message = JSON.parse(text);
    const set = listeners.get(message.event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry({ event: message.event, payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__oxletShellEvent', { value: deliver });
  Object.defineProperty(window, 'oxletShell', {
    value: Object.freeze({ invoke, listen, openUrl }),
    enumerable: true,
  });
})();
)JS";

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string shell_user_script(std::string_view token) {
  std::string script(kShellScript);
  constexpr std::string_view kMark = "__TOKEN__";
  script.replace(script.find(kMark), kMark.size(), js_string_literal(token));
  return script;
}

std::string event_script(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "window.__oxletShellEvent && window.__oxletShellEvent(" + js_string_literal(text) + ");";
}

}  // namespace oxlet
