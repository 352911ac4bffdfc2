#include "secret_service/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <utility>

namespace oxlet {

namespace {

// After its time is up a call is cancelled; libsecret then ends it at once.
// Should it not (a prompt it still waits on), the call is abandoned after this
// much more: its main context is never run again, so what it holds is leaked
// but never touched.
constexpr std::chrono::milliseconds kAbandonAfterCancel{2000};

const SecretSchema* token_schema() {
  // Named by the application id; the domain is the only attribute.
  static const SecretSchema* schema = secret_schema_new(OXLET_APP_ID, SECRET_SCHEMA_NONE, "domain",
                                                        SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

template <class T, void (*Free)(T*)>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* raw) : p(raw) {}
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() {
    if (p) Free(p);
  }
  T** out() { return &p; }
  T* get() const { return p; }
};
using ErrorPtr = GPtr<GError, g_error_free>;
using HashPtr = GPtr<GHashTable, g_hash_table_unref>;

// What one asynchronous call hands back. On the heap: an abandoned call
// leaves it behind.
struct Pending {
  GAsyncResult* result = nullptr;
};

void on_done(GObject*, GAsyncResult* result, gpointer pending) {
  static_cast<Pending*>(pending)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean cancel_on_timeout(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean flag_on_timeout(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// The calls of one operation, on a main context of its own that this thread
// runs while it waits, with one time limit for all of them.
class Session {
 public:
  explicit Session(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()), timeout_(timeout) {
    g_main_context_push_thread_default(context_);
    attach_timeout(timeout, cancel_on_timeout, cancellable_);
    attach_timeout(timeout + kAbandonAfterCancel, flag_on_timeout, &abandoned_);
  }
  ~Session() {
    if (service_) g_object_unref(service_);
    // What the connection's end left for the context (its last callbacks,
    // which free what they carry) runs before the context goes.
    if (!abandoned_) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context_);
    // An abandoned call keeps its own references to the context.
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  SecretService* service() const { return service_; }

  // A connection of its own to the Secret Service, with an open session.
  std::expected<void, std::string> open() {
    GAsyncResult* result = run([&](GAsyncReadyCallback done, gpointer pending) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable_,
                          done, pending);
    });
    if (!result) return std::unexpected(timeout_text());
    ErrorPtr error;
    service_ = secret_service_open_finish(result, error.out());
    g_object_unref(result);
    if (!service_) return std::unexpected(error_text(error.get()));
    return {};
  }

  // Starts a call with `start(callback, data)` and runs the context until it
  // has ended; nullptr when it was abandoned. The caller finishes the result.
  template <class Start>
  GAsyncResult* run(Start start) {
    auto* pending = new Pending;
    start(on_done, pending);
    while (!pending->result && !abandoned_) g_main_context_iteration(context_, TRUE);
    if (!pending->result) return nullptr;  // `pending` stays for the abandoned call
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
  }

  // The text of a failed call: a cancellation was this session's time limit.
  std::string error_text(const GError* error) const {
    if (g_cancellable_is_cancelled(cancellable_)) return timeout_text();
    return error && error->message ? error->message : "the Secret Service failed";
  }

 private:
  void attach_timeout(std::chrono::milliseconds after, GSourceFunc fn, gpointer data) {
    GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  std::string timeout_text() const {
    const auto ms = timeout_.count();
    return "the Secret Service did not answer within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::milliseconds timeout_;
  SecretService* service_ = nullptr;
  bool abandoned_ = false;
};

GHashTable* attributes(const std::string* domain) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (domain) g_hash_table_insert(table, g_strdup("domain"), g_strdup(domain->c_str()));
  return table;
}

// Removes every item of the schema; nothing to remove is no failure.
std::expected<void, std::string> clear_all(Session& s) {
  HashPtr none(attributes(nullptr));
  GAsyncResult* result = s.run([&](GAsyncReadyCallback done, gpointer pending) {
    secret_service_clear(s.service(), token_schema(), none.get(), s.cancellable(), done, pending);
  });
  if (!result) return std::unexpected(s.error_text(nullptr));
  ErrorPtr error;
  secret_service_clear_finish(s.service(), result, error.out());
  g_object_unref(result);
  if (error.get()) return std::unexpected(s.error_text(error.get()));
  return {};
}

}  // namespace

std::expected<void, std::string> SecretServiceStore::store(const std::string& domain,
                                                           const std::string& token) {
  Session s(timeout_);
  if (auto opened = s.open(); !opened) return opened;
  // One token at a time: one kept for another domain goes first.
  if (auto cleared = clear_all(s); !cleared) return cleared;
  HashPtr attrs(attributes(&domain));
  const std::string label = "oxlet session token (" + domain + ")";
  SecretValue* value =
      secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  GAsyncResult* result = s.run([&](GAsyncReadyCallback done, gpointer pending) {
    secret_service_store(s.service(), token_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                         label.c_str(), value, s.cancellable(), done, pending);
  });
  secret_value_unref(value);
  if (!result) return std::unexpected(s.error_text(nullptr));
  ErrorPtr error;
  const bool stored = secret_service_store_finish(s.service(), result, error.out());
  g_object_unref(result);
  if (!stored) return std::unexpected(s.error_text(error.get()));
  return {};
}

std::expected<std::optional<std::string>, std::string> SecretServiceStore::lookup(
    const std::string& domain) {
  Session s(timeout_);
  if (auto opened = s.open(); !opened) return std::unexpected(std::move(opened.error()));
  HashPtr attrs(attributes(&domain));
  GAsyncResult* result = s.run([&](GAsyncReadyCallback done, gpointer pending) {
    secret_service_lookup(s.service(), token_schema(), attrs.get(), s.cancellable(), done, pending);
  });
  if (!result) return std::unexpected(s.error_text(nullptr));
  ErrorPtr error;
  SecretValue* value = secret_service_lookup_finish(s.service(), result, error.out());
  g_object_unref(result);
  if (error.get()) return std::unexpected(s.error_text(error.get()));
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string token(bytes, length);
  secret_value_unref(value);
  return token;
}

std::expected<void, std::string> SecretServiceStore::clear() {
  Session s(timeout_);
  if (auto opened = s.open(); !opened) return opened;
  return clear_all(s);
}

}  // namespace oxlet
