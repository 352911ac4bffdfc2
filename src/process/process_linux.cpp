#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fault.hpp"
#include "base/os_error.hpp"
#include "base/thread_name.hpp"
#include "base/unique_fd.hpp"
#include "process/line_splitter.hpp"
#include "process/process.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace oxlet {

namespace asio = boost::asio;

namespace {

// How long the output pipes may stay open after the process ended (a
// grandchild holding them) before the watcher stops reading.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

// How often reap() looks again at a child that is not yet reapable.
constexpr auto kReapPauseMin = std::chrono::milliseconds(1);
constexpr auto kReapPauseMax = std::chrono::milliseconds(50);

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The kernel kills a child when the *thread* that forked it ends
// (PR_SET_PDEATHSIG), so every fork happens on this one thread, which lives
// as long as the process. It is never joined: it is deliberately leaked.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();
    return *s;
  }

  // Runs `job` on the spawner thread and waits for it.
  template <class F>
  auto run(F job) -> decltype(job()) {
    using R = decltype(job());
    std::optional<R> result;
    bool done = false;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] {
      R r = job();
      std::lock_guard l(mutex_);
      result.emplace(std::move(r));
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
    return std::move(*result);
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    name_this_thread("spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// The pidfd is shared by the handle (to kill) and the watch (to reap); it is
// closed when both are gone, so a kill can never reach a recycled pid.
struct Process {
  pid_t pid;
  UniqueFd pidfd;
};

class LinuxChildHandle : public ChildHandle {
 public:
  LinuxChildHandle(std::shared_ptr<Process> process, UniqueFd stdin_fd)
      : process_(std::move(process)), stdin_(std::move(stdin_fd)) {}

  std::expected<void, std::string> kill() override {
    if (pidfd_send_signal(process_->pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(os_error_text(errno));
    }
    return {};
  }

  int pid() const override { return process_->pid; }

 private:
  std::shared_ptr<Process> process_;
  UniqueFd stdin_;
};

class LinuxChildWatch : public ChildWatch {
 public:
  LinuxChildWatch(const asio::any_io_executor& ex, std::shared_ptr<Process> process)
      : process_(std::move(process)), exit_(ex), out_(ex), err_(ex) {}

  // Hands the descriptors to the event loop: `exit`, a duplicate of the
  // process's pidfd, and the read ends of its output pipes. The error is the
  // system's text (the loop may refuse one, e.g. at its watch limit); the
  // descriptors are closed either way.
  std::expected<void, std::string> assign(UniqueFd exit, UniqueFd out, UniqueFd err) {
    boost::system::error_code ec;
    for (auto [d, fd] : {std::pair{&exit_, &exit}, {&out_, &out}, {&err_, &err}}) {
      if (!ec) d->assign(fd->get(), ec);
      if (!ec) (void)fd->release();
    }
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  asio::awaitable<std::optional<int>> run(std::function<void(std::string_view)> on_line) override {
    using namespace asio::experimental::awaitable_operators;
    on_line_ = std::move(on_line);

    // Read both streams until they end or the process does, whichever is
    // first; then give the streams a moment to deliver what is left.
    co_await ((read_lines(out_, out_lines_) && read_lines(err_, err_lines_)) || wait_for_exit());
    // The streams may close before the process ends.
    if (!exited_) co_await wait_for_exit();
    std::optional<int> code = co_await reap();
    if (out_.is_open() || err_.is_open()) {
      asio::steady_timer drain(co_await asio::this_coro::executor, kDrainAfterExit);
      co_await ((read_lines(out_, out_lines_) && read_lines(err_, err_lines_)) ||
                drain.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    out_lines_.finish(on_line_);
    err_lines_.finish(on_line_);
    co_return code;
  }

 private:
  asio::awaitable<void> read_lines(asio::posix::stream_descriptor& pipe, LineSplitter& lines) {
    if (!pipe.is_open()) co_return;
    for (;;) {
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf_for(pipe)),
                                                   asio::as_tuple(asio::use_awaitable));
      if (n > 0) lines.feed(std::string_view(buf_for(pipe).data(), n), on_line_);
      if (ec) {
        if (ec != asio::error::operation_aborted) pipe.close();
        co_return;
      }
    }
  }

  std::array<char, 16384>& buf_for(const asio::posix::stream_descriptor& pipe) {
    return &pipe == &out_ ? out_buf_ : err_buf_;
  }

  // Ends when the pidfd is reported readable, or when waiting on it failed:
  // reap() then looks by itself. A cancelled wait (the streams ended first)
  // leaves exited_ false.
  asio::awaitable<void> wait_for_exit() {
    auto [ec] = co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    exited_ = true;
  }

  // Reaps the child. The pidfd's file status is shared with the descriptor the
  // event loop waits on, which the loop made non-blocking, so waitid answers
  // EAGAIN whenever the child is not reapable at that instant, and it has
  // been seen to do so right after the pidfd was reported readable, for a
  // child that ended within milliseconds of its start on a busy machine. So
  // "not yet" is never a fault here: look again after a short pause, growing
  // to at most kReapPauseMax. Any other failure (the child reaped by someone
  // else, say) ends the watch as an end without an exit code.
  asio::awaitable<std::optional<int>> reap() {
    auto pause = kReapPauseMin;
    std::optional<asio::steady_timer> timer;
    for (;;) {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(exit_.native_handle()), &info,
                   WEXITED) == 0) {
        // With the descriptor non-blocking the kernel answers as for WNOHANG,
        // which may also be 0 with no child in it.
        if (info.si_pid != 0) {
          if (info.si_code == CLD_EXITED) co_return info.si_status;
          co_return std::nullopt;
        }
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        warn("the end of frpc process " + std::to_string(process_->pid) +
             " could not be read: " + os_error_text(errno));
        co_return std::nullopt;
      }
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_after(pause);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, kReapPauseMax);
    }
  }

  std::shared_ptr<Process> process_;
  asio::posix::stream_descriptor exit_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  LineSplitter out_lines_{kMaxLineBytes};
  LineSplitter err_lines_{kMaxLineBytes};
  std::array<char, 16384> out_buf_;
  std::array<char, 16384> err_buf_;
  std::function<void(std::string_view)> on_line_;
  bool exited_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int in, int out, int err, int report,
                             const char* program, char* const* argv) {
  auto fail = [report](int e) {
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(errno);
  // Whatever the parent ignores or blocks must not carry over into frpc.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing else of ours reaches the child: descriptors opened later by
  // libraries without O_CLOEXEC included. The report pipe must stay open
  // until exec, so mark everything close-on-exec rather than closing it.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  ::execv(program, argv);
  fail(errno);
  ::_exit(127);
}

std::expected<Child, std::string> spawn_on_this_thread(const asio::any_io_executor& ex,
                                                       const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  auto in = make_pipe();
  if (!in) return std::unexpected(os_error_text(in.error()));
  auto out = make_pipe();
  if (!out) return std::unexpected(os_error_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(os_error_text(err.error()));
  auto report = make_pipe();
  if (!report) return std::unexpected(os_error_text(report.error()));

  std::string program_text = program.string();
  std::vector<std::string> argv_text;
  argv_text.push_back(program_text);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error_text(errno));
  if (pid == 0) {
    exec_child(parent, in->read.get(), out->write.get(), err->write.get(), report->write.get(),
               program_text.c_str(), argv.data());
  }

  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();

  auto reap_failed_child = [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    reap_failed_child();
    return std::unexpected(os_error_text(exec_errno));
  }

  // Nobody else reaps our children, so the pid is still ours here.
  auto process = std::make_shared<Process>(Process{pid, UniqueFd(pidfd_open(pid))});
  if (process->pidfd.get() < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    reap_failed_child();
    return std::unexpected(os_error_text(e));
  }
  // The event loop's own descriptor for the child's end. Close-on-exec, as
  // a dup would not be: no other process may hold on to it.
  UniqueFd exit_fd(::fcntl(process->pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (exit_fd.get() < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    reap_failed_child();
    return std::unexpected(os_error_text(e));
  }
  auto watch = std::make_unique<LinuxChildWatch>(ex, process);
  if (auto assigned = watch->assign(std::move(exit_fd), std::move(out->read), std::move(err->read));
      !assigned) {
    ::kill(pid, SIGKILL);
    reap_failed_child();
    return std::unexpected(std::move(assigned.error()));
  }
  Child child;
  child.watch = std::move(watch);
  child.handle = std::make_unique<LinuxChildHandle>(process, std::move(in->write));
  return child;
}

}  // namespace

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe.parent_path();
}

std::expected<Child, std::string> spawn_child(const asio::any_io_executor& executor,
                                              const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  return Spawner::instance().run([&] { return spawn_on_this_thread(executor, program, args); });
}

}  // namespace oxlet
