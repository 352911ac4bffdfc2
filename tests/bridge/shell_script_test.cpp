// The page side of the bridge, run for real in JavaScriptCore (no window):
// the injected shell script against a fake message handler, and the event
// scripts with hostile payloads.

#include "bridge/shell_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "bridge/js_eval.hpp"

namespace oxlet {
namespace {

// A JavaScript context with a `window` and a fake `webkit.messageHandlers`
// whose postMessage records the text and hands back a promise the test
// settles from script.
class Js {
 public:
  // A call's text lands in `sent` and its resolve and reject pair in `pending` at the same index,
  // so pending[2] settles the call recorded as sent[2]. The shell script is not loaded here: a
  // test runs it itself with its own token, or leaves it out to see how event scripts behave
  // without it.
  Js() : ctx_(jsc_context_new()) {
    run(R"(
      globalThis.window = globalThis;
      globalThis.sent = [];
      globalThis.pending = [];
      globalThis.errors = [];
      globalThis.console = { error: (e) => errors.push(String(e)) };
      window.webkit = { messageHandlers: { oxlet: { postMessage(text) {
        sent.push(text);
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      } } } };
    )");
  }
  ~Js() { g_object_unref(ctx_); }

  // Evaluates `code` and returns its value as text (JSON for objects).
  std::string run(const std::string& code) { return js_eval(ctx_, code); }

 private:
  JSCContext* ctx_;
};

TEST(ShellScript, InvokeSendsJsonTextWithTheTokenAndUnwrapsAnswers) {
  Js js;
  // The quote would end a script string literal early and the tag would end a script element, so a
  // token pasted in unescaped would not come back whole in `sent`.
  js.run(shell_user_script("tok\"en</script>"));
  // `record` adds to `out` when a promise settles, so `out` follows the order of settling, not of
  // calling. The first call passes no arguments and has to be sent with an empty object; openUrl
  // sends an `openUrl` key in place of `cmd` and `args`.
  js.run(R"(
    globalThis.out = [];
    const record = (p) => p.then((v) => out.push(['ok', v]), (e) => out.push(['err', e]));
    record(oxletShell.invoke('list_shares'));
    record(oxletShell.invoke('save_authtoken', { domain: 'd', authtoken: 'т', z: 1, a: 2 }));
    record(oxletShell.invoke('stop_tunnel', { id: 'x' }));
    record(oxletShell.openUrl('https://example.com/'));
  )");
  // Each call is one JSON text; key order survives, the token comes first.
  EXPECT_EQ(
      js.run("JSON.stringify(sent)"),
      R"(["{\"token\":\"tok\\\"en</script>\",\"cmd\":\"list_shares\",\"args\":{}}",)"
      R"("{\"token\":\"tok\\\"en</script>\",\"cmd\":\"save_authtoken\",)"
      R"(\"args\":{\"domain\":\"d\",\"authtoken\":\"т\",\"z\":1,\"a\":2}}",)"
      R"("{\"token\":\"tok\\\"en</script>\",\"cmd\":\"stop_tunnel\",\"args\":{\"id\":\"x\"}}",)"
      R"("{\"token\":\"tok\\\"en</script>\",\"openUrl\":\"https://example.com/\"}"])");
  // Answers are JSON text that the shell parses: '{"b":1,"a":[null]}' arrives as an object and
  // 'null' as null. A rejection arrives as the bare message of its Error, without the "Error: "
  // prefix.
  js.run(R"(
    pending[0].resolve('{"b":1,"a":[null]}');
    pending[1].reject(new Error('не удалось — "причина"'));
    pending[2].resolve('null');
    pending[3].reject(new Error('Operation not supported'));
  )");
  // Read in a run of its own, because promise callbacks are microtasks: they run after the script
  // that settles the promises, not during it.
  EXPECT_EQ(js.run("JSON.stringify(out)"),
            R"([["ok",{"b":1,"a":[null]}],["err","не удалось — \"причина\""],)"
            R"(["ok",null],["err","Operation not supported"]])");
}

TEST(ShellScript, ListenDeliversInOrderAndUnsubscribes) {
  Js js;
  js.run(shell_user_script("t"));
  // The throwing handler sits between `a` and `b`, so `b` getting its lines shows that delivery
  // goes on past the error. `listen` gives the unsubscribe function through a promise, so offs.a
  // is not yet set while this script is still running.
  js.run(R"(
    globalThis.got = [];
    globalThis.offs = {};
    oxletShell.listen('frpc-log', (e) => got.push(['a', e])).then((off) => { offs.a = off; });
    oxletShell.listen('frpc-log', () => { throw new Error('boom'); });
    oxletShell.listen('frpc-log', (e) => got.push(['b', e.payload.line]));
    oxletShell.listen('drag-drop', (e) => got.push(['drop', e]));
  )");
  js.run(event_script("frpc-log", Json{{"id", "1"}, {"line", "one"}}));
  js.run(event_script("frpc-log", Json{{"id", "1"}, {"line", "two"}}));
  js.run(event_script("frpc-exit", Json{{"id", "1"}, {"code", nullptr}}));  // nobody listens
  // From here the third line reaches `b` but not `a`. The throwing handler stays subscribed, which
  // makes three reported errors for the three frpc-log events.
  js.run("offs.a();");
  js.run(event_script("frpc-log", Json{{"id", "1"}, {"line", "three"}}));
  js.run(event_script("drag-drop", Json{{"paths", Json::array({"/tmp/а б"})}}));
  EXPECT_EQ(js.run("JSON.stringify(got)"),
            R"([["a",{"event":"frpc-log","payload":{"id":"1","line":"one"}}],["b","one"],)"
            R"(["a",{"event":"frpc-log","payload":{"id":"1","line":"two"}}],["b","two"],)"
            R"(["b","three"],["drop",{"event":"drag-drop","payload":{"paths":["/tmp/а б"]}}]])");
  // A throwing handler is reported and does not stop the others.
  EXPECT_EQ(js.run("errors.length"), "3");
}

TEST(ShellScript, TheShellCannotBeReplacedByThePage) {
  Js js;
  js.run(shell_user_script("t"));
  // This script is not in strict mode, so writes to read-only properties are ignored rather than
  // thrown. Had the first assignment worked, Object.keys(null) would throw and js_eval would fail
  // the test.
  EXPECT_EQ(js.run(R"(
    window.oxletShell = null;
    oxletShell.invoke = null;
    JSON.stringify([Object.keys(oxletShell), typeof oxletShell.invoke])
  )"),
            R"([["invoke","listen","openUrl"],"function"])");
}

TEST(EventScript, HostilePayloadsCannotBreakOut) {
  // The entry with a NUL needs its explicit length of 8; built from the bare literal, the string
  // would end after "nul".
  const std::string hostile[] = {
      "</script><script>window.pwned=1</script>",
      "\"); window.pwned = 1; (\"",
      "'); window.pwned = 1; ('",
      "line\u2028sep\u2029para",
      "\\\"\\\\\n\r\t\x01",
      "`${window.pwned = 1}`",
      std::string("nul\0byte", 8),
      "\xff\xfe not utf-8",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    // The same text serves as event name, as payload value and as payload key, so escaping is
    // checked in all three places.
    const std::string script = event_script(text, Json{{"line", text}, {text, 1}});
    // Pure printable ASCII, nothing HTML could take for a tag.
    for (unsigned char c : script) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
    // '<' and '/' are printable and pass the range check above, so a closing tag needs its own
    // search.
    EXPECT_EQ(script.find("</"), std::string::npos);

    Js js;
    // Stands in for the shell's receiver and keeps the raw argument, which is JSON text that can
    // be parsed back below.
    js.run(R"(globalThis.received = []; window.__oxletShellEvent = (t) => received.push(t);)");
    js.run(script);
    EXPECT_EQ(js.run("typeof window.pwned"), "undefined");
    ASSERT_EQ(js.run("received.length"), "1");
    Json back = Json::parse(js.run("received[0]"));
    // One entry is not valid UTF-8 and cannot come back byte for byte. Dumping with `replace`
    // turns its bad bytes into U+FFFD, and parsing that again gives the text to expect; valid
    // entries come through this round trip unchanged.
    const std::string valid = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string expected_text = Json::parse(valid).get<std::string>();
    EXPECT_EQ(back["event"], expected_text);
    EXPECT_EQ(back["payload"]["line"], expected_text);
    EXPECT_EQ(back["payload"][expected_text], 1);
  }
}

TEST(EventScript, BeforeTheShellLoadsTheEventIsDroppedQuietly) {
  Js js;
  // 'ran' is the last expression, so it comes back only if the event script before it parsed and
  // ended without throwing.
  EXPECT_EQ(js.run(event_script("frpc-log", Json::object()) + " 'ran'"), "ran");
}

TEST(AppUri, OnlyTheAppOriginCounts) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"oxlet://localhost/", true},
      {"oxlet://localhost", true},
      {"oxlet://localhost/index.html?x=1#y", true},
      {"oxlet://localhost?x", true},
      {"oxlet://localhost.evil.example/", false},
      {"oxlet://localhost:8080/", false},
      {"oxlet://other/", false},
      {"https://localhost/", false},
      {"file:///tmp/x", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

}  // namespace
}  // namespace oxlet
