/*
 * Starts child processes, hands back their output pipes, and tracks them until they are reaped.
 * spawn_process queues work for one detached thread, which runs spawn_now: it builds argv and
 * envp, opens /dev/null and three pipes, then forks. The child sets itself up in exec_child and
 * execs, writing its errno to the report pipe if any step fails. The parent records the pid in the
 * live set, learns from the report pipe whether exec happened, and wraps the pid and read ends in
 * a LinuxChild. try_wait or the destructor reaps the child and drops its pid, while
 * kill_all_children signals every pid still recorded.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/errno_error.h"
#include "platform/process.h"

extern char** environ;

namespace velmora::platform {

namespace {

// Pids spawned here and not yet reaped, for kill_all_children.
std::mutex g_live_mu;
// Heap-allocated and never freed, so it can still be used while the process is exiting. Access it
// only under g_live_mu.
std::set<pid_t>& live_children() {
  static auto* set = new std::set<pid_t>();
  return *set;
}

// A move-only descriptor owner; a moved-from or released Fd holds -1 and closes nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec so no other child inherits them; exec_child reaches the write ends
// through dup2, whose copies do not carry the flag.
OsResult<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, Fd out, Fd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  // Kills the child's group and the child itself, then blocks until the child is reaped, unless
  // try_wait already recorded its exit.
  ~LinuxChild() override {
    // Never leave a zombie or a running engine behind a dropped handle.
    std::lock_guard lock(mu_);
    if (!exit_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      forget();
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  // Never blocks, and a cached exit is returned again. A normal exit gives its status; death by
  // signal gives 128 plus the signal, so SIGKILL (9) gives 137.
  OsResult<std::optional<ExitState>> try_wait() override {
    std::lock_guard lock(mu_);
    if (exit_) return exit_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_error();
    if (r == 0) return std::optional<ExitState>{};
    ExitState state;
    if (WIFEXITED(status)) state.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) state.code = 128 + WTERMSIG(status);
    exit_ = state;
    forget();
    return exit_;
  }

  OsStatus kill() override {
    std::lock_guard lock(mu_);
    // Once reaped the pid may belong to someone else.
    if (exit_) return Done{};
    ::kill(-pid_, SIGKILL);  // its own process group, should it have children
    // ESRCH means the process is already gone, which counts as success.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return last_error();
    return Done{};
  }

  // The pipe can be taken only once; later calls return nullptr.
  std::unique_ptr<PipeReader> take_stdout() override {
    if (out_.get() < 0) return nullptr;
    return std::make_unique<PipeReader>(out_.release());
  }
  std::unique_ptr<PipeReader> take_stderr() override {
    if (err_.get() < 0) return nullptr;
    return std::make_unique<PipeReader>(err_.release());
  }

 private:
  void forget() {
    std::lock_guard lock(g_live_mu);
    live_children().erase(pid_);
  }

  pid_t pid_;
  Fd out_;
  Fd err_;
  std::mutex mu_;
  std::optional<ExitState> exit_;
};

// Writes exactly one int, which the parent reads as the child's errno, then exits with 127.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int null_fd, int out_fd, int err_fd, int report_fd, const char* dir,
                             const char* program, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  // Dies with the host's spawning thread, which lives as long as the host.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // If the parent died before prctl ran, no death signal would ever come, so the child quits at
  // once.
  if (::getppid() != parent) ::_exit(127);

  // Signal handlers and the blocked mask survive fork, and ignored signals stay ignored across
  // exec, so both are reset to their defaults here.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  // Standard input reads from /dev/null; standard output and standard error go to the pipe write
  // ends.
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail(report_fd, errno);
  if (::chdir(dir) != 0) child_fail(report_fd, errno);
  // Everything else the host holds stays with the host (report_fd closes on exec).
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd != report_fd) ::close(fd);
  }
  ::execve(program, argv, envp);
  // Reached only if execve failed.
  child_fail(report_fd, errno);
}

// argv[0] is the program path itself. The strings live in argv_store and env_store, which stay
// alive across the fork.
OsResult<std::unique_ptr<ChildProcess>> spawn_now(const SpawnSpec& spec) {
  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program);
  for (const auto& a : spec.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  env_store.reserve(spec.env.size());
  // The child's environment is only spec.env; nothing from the host is added here.
  for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) return last_error();
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  auto report = make_pipe();
  if (!report) return report.error();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return last_error();
  if (pid == 0) {
    exec_child(parent, null_fd.get(), out->second.get(), err->second.get(), report->second.get(),
               spec.working_dir.c_str(), spec.program.c_str(), argv.data(), envp.data());
  }
  {
    std::lock_guard lock(g_live_mu);
    live_children().insert(pid);
  }
  // The parent drops its write ends so reads see end of file once the child has closed its copies.
  // In particular, the report read returns 0 when exec succeeds.
  out->second.reset();
  err->second.reset();
  report->second.reset();

  // The report pipe closes on exec; anything read from it is the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->first.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A full int means the child failed before or during exec; it is reaped and its errno returned.
  // Any other outcome is taken as a started child.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::lock_guard lock(g_live_mu);
    live_children().erase(pid);
    return os_error(child_errno);
  }
  return std::unique_ptr<ChildProcess>(
      std::make_unique<LinuxChild>(pid, std::move(out->first), std::move(err->first)));
}

// The death signal set in a child follows the thread that forked it, so every
// child is forked by this one thread, which lives until the process ends.
class Spawner {
 public:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  // Blocks until the spawner thread has run the task, which is why capturing spec by reference is
  // sound.
  OsResult<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& spec) {
    std::packaged_task<OsResult<std::unique_ptr<ChildProcess>>()> task([&spec] { return spawn_now(spec); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    name_thread();
    // Children start with an empty signal mask whatever this thread inherited.
    for (;;) {
      std::packaged_task<OsResult<std::unique_ptr<ChildProcess>>()> task;
      {
        std::unique_lock lock(mu_);
        // The predicate covers spurious wakeups and work queued before this wait began.
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  static void name_thread() { ::pthread_setname_np(::pthread_self(), "engine-spawner"); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<OsResult<std::unique_ptr<ChildProcess>>()>> queue_;
};

}  // namespace

// Splits each entry at its first '=', so "A=b=c" gives A and "b=c"; entries without '=' or with an
// empty name are skipped.
EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

PipeReader::~PipeReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Returns 0 at end of file, which happens once the child and every inherited copy have closed the
// write end.
OsResult<std::size_t> PipeReader::read(char* out, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(static_cast<int>(handle_), out, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return last_error();
  }
}

OsResult<std::unique_ptr<ChildProcess>> spawn_process(const SpawnSpec& spec) {
  static auto* spawner = new Spawner();  // never destroyed: its thread must outlive every child
  return spawner->spawn(spec);
}

// Only signals; pids stay in the set until try_wait or a destructor reaps them.
void kill_all_children() {
  std::lock_guard lock(g_live_mu);
  for (pid_t pid : live_children()) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// Binding port 0 makes the kernel choose a free loopback port, and getsockname reads which one it
// chose. The socket is closed on return, which releases the port.
OsResult<std::uint16_t> free_loopback_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return last_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
  if (::listen(fd.get(), 128) != 0) return last_error();
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace velmora::platform
