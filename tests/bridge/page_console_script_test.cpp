// The console forwarding script, run for real in JavaScriptCore (no window):
// what it posts for console calls, uncaught errors, failed loads and
// unhandled rejections, and where it says they came from.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "bridge/js_eval.hpp"
#include "bridge/page_console.hpp"

namespace oxlet {
namespace {

// A context with a fake window: location, listeners that the test fires, a
// console that records, and a message handler that records what is posted.
class Page {
 public:
  Page() : ctx_(jsc_context_new()) {
    run(R"(
      globalThis.window = globalThis;
      globalThis.location = { protocol: 'oxlet:', host: 'localhost' };
      globalThis.posted = [];
      globalThis.logged = [];
      globalThis.listeners = {};
      window.addEventListener = (type, fn) => { listeners[type] = fn; };
      globalThis.console = { error: (...a) => logged.push(['error', a.length]),
                             warn: (...a) => logged.push(['warn', a.length]),
                             log: (...a) => logged.push(['log', a.length]) };
      window.webkit = { messageHandlers: { oxletConsole: { postMessage(text) {
        posted.push(JSON.parse(text));
        return Promise.resolve();
      } } } };
    )",
        "");
    run(console_user_script(), "");
  }
  ~Page() { g_object_unref(ctx_); }

  // Evaluates `code` as if loaded from `uri` (none when empty).
  std::string run(const std::string& code, const char* uri) {
    return js_eval(ctx_, code, *uri ? uri : nullptr);
  }

 private:
  JSCContext* ctx_;
};

TEST(ConsoleScript, ConsoleErrorsAndWarningsArePostedWithTheCallersLine) {
  Page page;
  page.run(R"(function refresh() {
  console.error('share_counters failed', 'нет связи', new TypeError('boom'), {a: [1]});
}
refresh();
console.warn('slow');
console.log('not forwarded');
)",
           "oxlet://localhost/main.js");
  EXPECT_EQ(
      page.run("posted", ""),
      R"([{"level":"error","text":"share_counters failed нет связи TypeError: boom {\"a\":[1]}",)"
      R"("source":"main.js:2"},{"level":"warn","text":"slow","source":"main.js:5"}])");
  // The page's console still gets every call, with all its arguments.
  EXPECT_EQ(page.run("logged", ""), R"([["error",4],["warn",1],["log",1]])");
}

TEST(ConsoleScript, ErrorsOutsideThePageHaveNoSource) {
  Page page;
  // Code of another origin (or none) is never named as the source.
  page.run("console.error('from elsewhere');", "https://example.com/x.js");
  page.run("console.error('no address');", "");
  EXPECT_EQ(page.run("posted.map(p => p.source)", ""), R"(["",""])");
}

TEST(ConsoleScript, UncaughtErrorsFailedLoadsAndRejections) {
  Page page;
  page.run(R"(
    listeners.error({ target: window, error: new RangeError('two'), message: 'RangeError: two',
                      filename: 'oxlet://localhost/main.js', lineno: 41 });
    listeners.error({ target: { src: 'oxlet://localhost/missing.png' } });
    listeners.error({ target: window, error: null, message: 'Script error.',
                      filename: '', lineno: 0 });
    listeners.unhandledrejection({ reason: 'plain text' });
  )",
           "");
  page.run("function fail() { return new Error('three'); }\nglobalThis.failure = fail();",
           "oxlet://localhost/sub/module.js");
  page.run("listeners.unhandledrejection({ reason: failure });", "");
  EXPECT_EQ(
      page.run("posted", ""),
      R"([{"level":"error","text":"uncaught RangeError: two","source":"main.js:41"},)"
      R"({"level":"error","text":"could not load oxlet://localhost/missing.png","source":""},)"
      R"({"level":"error","text":"uncaught Script error.","source":""},)"
      R"({"level":"error","text":"unhandled rejection: plain text","source":""},)"
      R"({"level":"error","text":"unhandled rejection: Error: three","source":"sub/module.js:1"}])");
}

TEST(ConsoleScript, AFailingHandlerNeverBreaksThePage) {
  Page page;
  page.run(R"(window.webkit.messageHandlers.oxletConsole.postMessage = () => { throw 1; };)", "");
  EXPECT_EQ(page.run("console.error('still works'); 'ran'", "oxlet://localhost/main.js"), "ran");
}

}  // namespace
}  // namespace oxlet
