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
//
// The session token goes to no secret store (as on a desktop without one)
// unless the harness is started with --secret-service[=MS]: then to the
// session bus's Secret Service as in the app, each call given up after MS
// milliseconds (the app's own time by default).

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/native_side.hpp"
#include "core/saved_auth.hpp"
#include "core/tunnels.hpp"
#include "secret_service/secret_service_store.hpp"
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

// The store the arguments ask for; none without --secret-service.
std::unique_ptr<oxlet::TokenStore> token_store(int argc, char** argv) {
  constexpr std::string_view kOption = "--secret-service";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kOption) return std::make_unique<oxlet::SecretServiceStore>();
    if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=') {
      const long ms = std::strtol(argv[i] + kOption.size() + 1, nullptr, 10);
      return std::make_unique<oxlet::SecretServiceStore>(std::chrono::milliseconds(ms));
    }
    std::cerr << "oxlet-harness: unknown argument " << arg << "\n";
    std::exit(2);
  }
  return std::make_unique<oxlet::NoTokenStore>("no secret store in this session");
}

}  // namespace

int main(int argc, char** argv) {
  oxlet::prepare_process();
  const std::unique_ptr<oxlet::TokenStore> store = token_store(argc, argv);

  oxlet::test::FakeWindow window([](const oxlet::test::FakeWindow::Event& e) {
    Json j;
    j["event"] = e.name;
    j["payload"] = e.payload;
    write_line(j);
  });
  oxlet::NativeSide native(window, *store);
  oxlet::Dispatcher& dispatcher = native.dispatcher;
  // As the app at start-up.
  (void)oxlet::sweep_data_dir_at_startup(native.app);
  oxlet::move_saved_token_at_startup(native.app);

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
