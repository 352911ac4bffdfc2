#include "core/tunnels.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/data_dir.hpp"
#include "base/fault.hpp"
#include "base/private_file.hpp"
#include "base/utf8.hpp"
#include "core/app.hpp"
#include "core/frpc_config.hpp"
#include "process/process.hpp"

namespace oxlet {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxTunnelIdBytes = 128;

// After its process has been reaped: the configuration file goes, unless a
// newer start of the id holds it.
void forget_process(App& app, const std::string& id, const std::filesystem::path& config) {
  app.tunnels().reaped(id, [&] { (void)remove_frpc_config(config); });
}

// One per process: hands its output and end to its policy; the policy's end
// releases the process (its registry entry and its configuration file). A
// success line is remembered before the policy reports it, so a page that
// lists the tunnels after missing the report still learns of it.
asio::awaitable<void> watch_frpc(App& app, std::string id, std::uint64_t serial, FrpcPolicy policy,
                                 std::filesystem::path config, std::unique_ptr<ChildWatch> watch) {
  std::optional<int> code = co_await watch->run([&](std::string_view raw) {
    std::string line = to_valid_utf8(raw);
    if (reports_proxy_started(line)) app.tunnels().mark_connected(id, serial);
    policy.on_line(std::move(line));
  });
  bool released = false;
  policy.on_end(code, [&] {
    if (released) fatal("a frpc process released twice");
    released = true;
    const auto removal = app.tunnels().remove_own(id, serial);
    forget_process(app, id, config);
    return removal != TunnelState::Removal::Newer;
  });
  if (!released) fatal("a frpc policy ended without releasing its process");
}

// Reaps a process that was killed before it was registered; no events.
asio::awaitable<void> reap_silently(App& app, std::string id, std::filesystem::path config,
                                    std::unique_ptr<ChildWatch> watch) {
  co_await watch->run([](std::string_view) {});
  forget_process(app, id, config);
}

}  // namespace

bool reports_proxy_started(std::string_view line) {
  return line.find("start proxy success") != std::string_view::npos;
}

bool is_valid_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_valid_tunnel_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTunnelIdBytes || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

asio::awaitable<std::expected<void, std::string>> spawn_frpc(App& app, FrpcStart start) {
  if (!is_valid_tunnel_id(start.id)) {
    co_return std::unexpected("некорректный идентификатор туннеля");
  }
  std::optional<TunnelListing> listing;
  if (!start.share_proxy) listing = TunnelListing{start.subdomain, start.local_port};
  auto serial = app.tunnels().reserve(start.id, std::move(listing));
  if (!serial) co_return std::unexpected("tunnel already running — stop it first");
  auto fail = [&](std::string text) {
    app.tunnels().release(start.id, *serial);
    return std::unexpected(std::move(text));
  };

  auto dir = data_dir();
  if (!dir) co_return fail(dir.error());
  auto exe_dir = executable_dir();
  if (!exe_dir) co_return fail(exe_dir.error());
  const std::filesystem::path program = *exe_dir / "frpc";
  // The system's own "No such file or directory" would not say which file.
  std::error_code ec;
  if (!std::filesystem::exists(program, ec) && !ec) {
    co_return fail("не найден frpc — положите его в " + exe_dir->string());
  }
  auto strand = asio::make_strand(app.runtime().io());
  std::filesystem::path config_path;
  auto child = co_await app.runtime().commands().run([&]() -> std::expected<Child, std::string> {
    // Locked before the first file goes in, so a copy started later never
    // sweeps this one's files.
    (void)app.lock_data_dir(*dir);
    FrpcConfig config{start.domain, start.authtoken, start.subdomain, start.local_port,
                      start.share_proxy};
    auto path = write_frpc_config(*dir, start.id, config);
    if (!path) return std::unexpected(path.error());
    config_path = *path;
    return spawn_child(strand, program, {"-c", path->string()});
  });
  if (!child) {
    auto failed = fail(child.error());
    // No process will read what was written.
    if (!config_path.empty()) {
      app.tunnels().remove_config_unless_held(start.id,
                                              [&] { (void)remove_frpc_config(config_path); });
    }
    co_return failed;
  }

  switch (app.tunnels().register_process(start.id, *serial, std::move(child->handle),
                                         app.quitting_flag())) {
    case TunnelState::Registered::Yes:
      asio::co_spawn(strand,
                     watch_frpc(app, start.id, *serial, std::move(start.policy),
                                std::move(config_path), std::move(child->watch)),
                     abort_on_exception{});
      co_return std::expected<void, std::string>();
    case TunnelState::Registered::Quitting:
      asio::co_spawn(strand, reap_silently(app, start.id, config_path, std::move(child->watch)),
                     abort_on_exception{});
      co_return std::unexpected("приложение закрывается");
    case TunnelState::Registered::Stopped:
      asio::co_spawn(strand, reap_silently(app, start.id, config_path, std::move(child->watch)),
                     abort_on_exception{});
      co_return std::unexpected("tunnel stopped while starting");
  }
  fatal("unknown registration outcome");
}

FrpcPolicy tunnel_policy(App& app, const std::string& id) {
  return FrpcPolicy{
      .on_line =
          [&app, id](std::string line) {
            app.window().emit("frpc-log", Json{{"id", id}, {"line", std::move(line)}});
          },
      // Released before the event, so that a page that restarts the tunnel
      // on it finds the id free; a newer process under the id is not the one
      // that ended.
      .on_end =
          [&app, id](std::optional<int> code, const std::function<bool()>& release) {
            if (!release()) return;
            app.window().emit("frpc-exit",
                              Json{{"id", id}, {"code", code ? Json(*code) : Json(nullptr)}});
          },
  };
}

asio::awaitable<CommandResult> start_tunnel(App& app, Args args) {
  if (!is_valid_subdomain(args.text("subdomain"))) {
    co_return std::unexpected("некорректный поддомен");
  }
  // A named object, not a braced temporary in the co_await: g++ 12 destroys
  // such temporaries twice (GCC bug 100611).
  FrpcStart start;
  start.id = args.text("id");
  start.domain = args.text("domain");
  start.authtoken = args.text("authtoken");
  start.subdomain = args.text("subdomain");
  start.local_port = static_cast<std::uint16_t>(args.integer("localPort"));
  start.policy = tunnel_policy(app, start.id);
  auto started = co_await spawn_frpc(app, std::move(start));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return nullptr;
}

std::expected<void, std::string> remove_unused_frpc_configs(App& app) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::expected<void, std::string> result;
  for (const std::string& id : frpc_config_ids(*dir)) {
    app.tunnels().remove_config_unless_held(id, [&] {
      auto removed = remove_frpc_config(frpc_config_path(*dir, id));
      if (!removed && result) result = std::move(removed);
    });
  }
  return result;
}

CommandResult list_tunnels(App& app, const Args&) {
  Json out = Json::array();
  for (const RunningTunnel& tunnel : app.tunnels().running_tunnels()) {
    out.push_back(Json{{"id", tunnel.id},
                       {"subdomain", tunnel.listing.subdomain},
                       {"local_port", tunnel.listing.local_port},
                       {"connected", tunnel.listing.connected}});
  }
  return out;
}

bool sweep_data_dir_at_startup(App& app) {
  auto dir = data_dir();
  // No directory, nothing left behind: it is locked once this copy makes it.
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return false;
  if (!app.lock_data_dir(*dir)) return false;

  (void)remove_unused_frpc_configs(app);
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::optional<std::string_view> of = private_file_temporary_of(name);
    if (of && (is_frpc_config_name(*of) || *of == "auth.json")) {
      (void)::unlink(it->path().c_str());
    }
  }
  return true;
}

CommandResult stop_tunnel(App& app, const Args& args) {
  auto stopped = app.tunnels().stop(args.text("id"));
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return nullptr;
}

}  // namespace oxlet
