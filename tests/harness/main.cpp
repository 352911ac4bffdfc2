// oxlet-harness: the native side of oxlet without a window, driven over
// standard input and output, one JSON object per line.
//
//   in:  {"id": 7, "cmd": "load_authtoken", "args": {}}
//   out: {"id":7,"ok":<result>} or {"id":7,"err":"<text>"}
//        {"event":"<name>","payload":{...}} for every event, in emission order
//
// Synchronous commands run on this thread in arrival order, asynchronous ones
// on the task pool. At end of input the harness waits for the commands still
// running, runs the exit routine and exits 0. Commands that need the window
// talk to a recording fake.

#include <iostream>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "core/native_side.hpp"
#include "core/tunnels.hpp"
#include "support/fake_window.hpp"

namespace {

using oxlet::Json;

std::mutex out_mutex;

void write_line(const Json& j) {
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(out_mutex);
  std::cout << line << std::flush;
}

}  // namespace

int main() {
  oxlet::prepare_process();

  oxlet::test::FakeWindow window([](const oxlet::test::FakeWindow::Event& e) {
    Json j;
    j["event"] = e.name;
    j["payload"] = e.payload;
    write_line(j);
  });
  oxlet::NativeSide native(window);
  oxlet::Dispatcher& dispatcher = native.dispatcher;
  // As the app at start-up.
  (void)oxlet::sweep_data_dir_at_startup(native.app);

  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object()) {
      write_line({{"id", nullptr}, {"err", "expected one JSON object per line"}});
      continue;
    }
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      write_line({{"id", id}, {"err", "the key `cmd` must name a command"}});
      continue;
    }
    Json args = request.contains("args") ? request["args"] : Json::object();
    dispatcher.call(cmd->get<std::string>(), args, [id](oxlet::CommandResult result) {
      if (result) {
        write_line({{"id", id}, {"ok", std::move(*result)}});
      } else {
        write_line({{"id", id}, {"err", std::move(result.error())}});
      }
    });
  }

  dispatcher.wait_idle();
  native.app.exit_routine();
  native.runtime.stop();
  return 0;
}
