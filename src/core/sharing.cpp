#include "core/sharing.hpp"

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "core/app.hpp"
#include "file_server/server.hpp"

namespace oxlet {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void emit_share_status(App& app, const std::string& subdomain, bool ok, std::string message) {
  app.window().emit("share-status",
                    Json{{"subdomain", subdomain}, {"ok", ok}, {"message", std::move(message)}});
}

// What one path of start_share will be shared as, or the refusal.
std::expected<ShareState::NewItem, std::string> inspect_path(const std::string& path) {
  auto cannot_open = [&](const std::string& error) {
    return std::unexpected("не удалось открыть «" + path + "»: " + error);
  };
  // The system calls would read the path only up to a NUL and share what
  // that shorter path names.
  if (path.find('\0') != std::string::npos) return cannot_open(os_error_text(EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return cannot_open(os_error_text(errno));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return cannot_open(ec.message());
  std::string name = canonical.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected("имя «" + path + "» нельзя передать приложению — переименуйте его");
  }
  ShareState::NewItem item;
  item.is_folder = S_ISDIR(st.st_mode);
  if (!item.is_folder) item.size = static_cast<std::uint64_t>(st.st_size);
  item.path = std::move(canonical);
  item.name = std::move(name);
  return item;
}

// Binds 127.0.0.1 on a port of the system's choice and starts the server.
std::expected<std::uint16_t, std::string> start_server(App& app) {
  if (app.quitting()) return std::unexpected("приложение закрывается");
  auto acceptor = open_loopback_listener(app.runtime().io());
  if (!acceptor) {
    return std::unexpected("не удалось поднять HTTP-сервер: " + acceptor.error().message());
  }
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  auto server = FileServer::start(app.runtime(), std::move(*acceptor), app.shares().handles());
  return app.shares().store_server(std::move(server), bound.port());
}

struct ServedItems {
  std::uint16_t port = 0;
  std::vector<std::string> result_ids;  // one per record, in order
  std::vector<std::string> added_ids;   // the items this call created
};

// Adds the records under `subdomain` and returns the port of the running
// server that serves them: the one that runs, or one started now. A server
// that stopped in between (its last item removed) cannot serve them: they go
// again and one starts again.
std::expected<ServedItems, std::string> serve_items(App& app,
                                                    const std::vector<ShareState::NewItem>& records,
                                                    const std::string& subdomain) {
  ShareState& shares = app.shares();
  for (;;) {
    std::uint16_t port;
    if (auto running = shares.server_port()) {
      port = *running;
    } else {
      auto started = start_server(app);
      if (!started) return std::unexpected(std::move(started.error()));
      port = *started;
    }
    auto inserted = shares.insert_items(records, subdomain);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (shares.server_port() == port) {
      return ServedItems{.port = port,
                         .result_ids = std::move(inserted->result_ids),
                         .added_ids = std::move(inserted->added_ids)};
    }
    shares.remove_items(inserted->added_ids);
  }
}

// Starts the subdomain's frpc proxy to `port` when `proxy` is new, and
// checks that it is still the subdomain's proxy.
asio::awaitable<std::expected<void, std::string>> start_share_proxy(
    App& app, const Args& args, const ShareState::ProxyFor& proxy, std::uint16_t port) {
  const std::string& subdomain = args.text("subdomain");
  if (proxy.is_new) {
    FrpcStart start;
    start.id = proxy.id;
    start.domain = args.text("domain");
    start.authtoken = args.text("authtoken");
    start.subdomain = subdomain;
    start.local_port = port;
    start.share_proxy = true;
    start.policy = share_proxy_policy(app, subdomain, proxy.id);
    auto spawned = co_await spawn_frpc(app, std::move(start));
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  }
  if (!app.shares().is_current_proxy(subdomain, proxy.id)) {
    co_return std::unexpected("туннель остановился во время запуска — попробуйте ещё раз");
  }
  co_return std::expected<void, std::string>{};
}

Json items_json(const std::vector<ShareItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

FrpcPolicy share_proxy_policy(App& app, const std::string& subdomain, const std::string& id) {
  return FrpcPolicy{
      .on_line =
          [&app, subdomain, id](std::string line) {
            if (!app.shares().is_current_proxy(subdomain, id)) return;
            // "error" counts anywhere in a line here, while the page's tunnel
            // rows take it only as a whole word: the two rules grew apart and
            // stay as they are until one rule serves both.
            if (reports_proxy_started(line)) {
              emit_share_status(app, subdomain, true, "");
            } else if (line.find("login to server error") != std::string::npos ||
                       line.find("[E]") != std::string::npos ||
                       contains_ascii_ignoring_case(line, "error")) {
              emit_share_status(app, subdomain, false, std::move(line));
            }
          },
      // No longer current before the process leaves the registry, so a start
      // that comes between finds no proxy and starts its own.
      .on_end =
          [&app, subdomain, id](std::optional<int> code, const std::function<bool()>& release) {
            const bool current = app.shares().drop_proxy_if_current(subdomain, id);
            (void)release();
            if (current) {
              emit_share_status(app, subdomain, false,
                                "процесс завершился с кодом " + std::to_string(code.value_or(-1)));
            }
          },
  };
}

asio::awaitable<CommandResult> start_share(App& app, Args args) {
  auto ops = co_await app.share_ops().lock();
  ShareState& shares = app.shares();
  const std::string& subdomain = args.text("subdomain");

  if (!is_valid_subdomain(subdomain)) co_return std::unexpected("некорректный поддомен");
  const auto& paths = args.texts("paths");
  if (paths.empty()) {
    co_return std::unexpected("нечего расшаривать — перетащите файл или папку");
  }
  std::vector<ShareState::NewItem> records;
  records.reserve(paths.size());
  for (const auto& path : paths) {
    auto record = co_await app.runtime().commands().run([&] { return inspect_path(path); });
    if (!record) co_return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }

  const ShareState::ProxyFor proxy = shares.share_proxy_for(subdomain);
  // Everything this call changed goes again; what existed before stays.
  auto undo = [&](const std::vector<std::string>& added, std::string error) -> CommandResult {
    shares.remove_items(added);
    if (proxy.is_new) shares.drop_proxy_if_current(subdomain, proxy.id);
    shares.stop_server_if_empty();
    return std::unexpected(std::move(error));
  };

  auto served = serve_items(app, records, subdomain);
  if (!served) co_return undo({}, std::move(served.error()));
  auto proxied = co_await start_share_proxy(app, args, proxy, served->port);
  if (!proxied) co_return undo(served->added_ids, std::move(proxied.error()));
  co_return items_json(shares.find_items(served->result_ids));
}

asio::awaitable<CommandResult> remove_share(App& app, Args args) {
  auto ops = co_await app.share_ops().lock();
  ShareState& shares = app.shares();
  auto removed = shares.remove_item(args.text("id"));
  if (!removed) co_return nullptr;
  if (shares.count_on_subdomain(removed->subdomain) == 0) {
    if (auto proxy = shares.take_proxy(removed->subdomain)) {
      // Its watcher finds it no longer current and reports nothing.
      (void)app.tunnels().stop(*proxy);
    }
  }
  shares.stop_server_if_empty();
  co_return nullptr;
}

asio::awaitable<CommandResult> list_shares(App& app, Args) {
  auto listing = app.shares().listing();
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return co_await app.runtime().commands().run(
      [&]() -> CommandResult { return app.shares().list_with_sizes(*listing); });
}

CommandResult share_counters(App& app, const Args&) { return app.shares().share_counters(); }

CommandResult set_file_browser(App& app, const Args& args) {
  app.shares().set_file_browser(args.boolean("enabled"));
  return nullptr;
}

}  // namespace oxlet
