/*
 * Runs the harness as a child process with a pipe on its stdin and another on its stdout. Commands
 * go out as one JSON object a line, numbered by id. A reader thread parses each output line and
 * appends it to two lists: take() removes lines from one, while the other keeps the full record.
 * The mutex guards those lists, the id counter and the end flag. finish() closes the input, reaps
 * the child and joins the reader.
 */
#include "support/harness_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace oxlet::test {

// SIGPIPE is ignored for the whole process, so writing to a harness that has ended fails in send()
// with an exception instead of killing the test.
HarnessClient::HarnessClient(std::vector<std::pair<std::string, std::string>> env,
                             std::string program) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies made on 0 and 1 lack
  // the flag and survive. If the child held in[1], it would never see its input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);

  std::vector<std::string> env_store = child_environment(env);
  std::vector<char*> envp;
  // These pointers reach into the strings of env_store, which must stay unchanged until the spawn
  // is done.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  if (program.empty()) program = std::string(OXLET_TEST_BIN_DIR) + "/oxlet-harness";
  char* argv[] = {program.data(), nullptr};
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start the harness");
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
}

// The reader may still be running when finish() gave up early, and out_ is closed only after the
// join because the reader uses it.
HarnessClient::~HarnessClient() {
  if (!reaped_) finish();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void HarnessClient::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // A read can end mid-line: after `{"id":1}` with its newline and then `{"ev`, one line is
    // queued and `{"ev` waits in buf for the next read.
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      // With exceptions off, bad JSON becomes a discarded value, which is not an object, so
      // answer() and take_event() pass over it.
      Json line = Json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      pending_.push_back(line);
      seen_.push_back(line);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

int HarnessClient::send(const std::string& cmd, const Json& args) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  std::string_view rest = line;
  // A pipe may accept only part of the line, so the rest is sent in further rounds.
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the harness is gone");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return id;
}

Json HarnessClient::take(const std::function<bool(const Json&)>& match,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The deadline is fixed once, so unrelated lines that wake the wait don't extend it. `match`
  // runs under the mutex and must not call back into this client.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (match(*it)) {
        Json found = std::move(*it);
        pending_.erase(it);
        return found;
      }
    }
    // Tested after the scan, so lines received before the output ended can still be taken.
    if (closed_) return nullptr;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
  }
}

Json HarnessClient::answer(int id, std::chrono::milliseconds timeout) {
  return take([id](const Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; },
              timeout);
}

Json HarnessClient::call(const std::string& cmd, const Json& args,
                         std::chrono::milliseconds timeout) {
  return answer(send(cmd, args), timeout);
}

Json HarnessClient::take_event(const std::string& name, const std::optional<std::string>& id,
                               std::chrono::milliseconds timeout) {
  return take(
      [&](const Json& j) {
        return j.is_object() && j.value("event", "") == name &&
               (!id || (j["payload"].contains("id") && j["payload"]["id"] == *id));
      },
      timeout);
}

std::vector<Json> HarnessClient::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int HarnessClient::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // No child is left to wait for, for instance on a second finish().
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  // Joining here means that seen() holds all the output once finish() has returned the exit code.
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void HarnessClient::kill_hard() {
  ::kill(pid_, SIGKILL);
  finish();
}

}  // namespace oxlet::test
