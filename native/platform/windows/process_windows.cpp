// Winsock first: windows.h must not bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/process_windows.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "platform/windows/win_error.h"

namespace velmora::platform {

namespace win {

// Returns a nonempty argument with no space, tab, newline, vertical tab or quote as it is; any
// other is wrapped in quotes, with each run of backslashes doubled before a quote or the end and
// kept as it is elsewhere. For example `my dir\` becomes `"my dir\\"`, and an empty argument
// becomes `""`.
std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  // Each pass takes one run of backslashes and then the one character after it, or ends at the end
  // of the string.
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash is doubled, or it would escape it.
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // For example `a\"b` gives one backslash before the quote, so three are written and then the
      // quote: `a\\\"b`, which the parser reads back as `a\"b`.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// Builds the wide command line: the quoted program, then each argument quoted by quote_argument
// after a space. It gives nullopt when the program holds a quote or NUL, or any argument holds a
// NUL. spawn_process turns that into ERROR_INVALID_PARAMETER.
std::optional<std::wstring> command_line(std::string_view program, const std::vector<std::string>& args) {
  // The parser reads the program name up to the next quote, with no escapes.
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) return std::nullopt;
  std::wstring out = L"\"" + widen(program) + L"\"";
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::nullopt;
    out.push_back(L' ');
    out += quote_argument(widen(a));
  }
  return out;
}

// Builds a wide block of `name=value` strings, each ending in NUL, sorted by name with case
// ignored. It gives nullopt for an empty name, an '=' after the first character, or a NUL in a
// name or value. spawn_process passes it with CREATE_UNICODE_ENVIRONMENT, because the block is
// wide.
std::optional<std::wstring> environment_block(const EnvList& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) {
    // A leading '=' is allowed: the system's own per-drive folders are named so.
    if (name.empty() || name.find('=', 1) != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    entries.emplace_back(widen(name), widen(value));
  }
  auto compare = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE);
  };
  // The sort is stable, so names equal apart from case keep their input order. For example, Path=a
  // then PATH=b stay in that order, entry 0 matches entry 1 and is skipped, and only PATH=b is
  // written.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return compare(a.first, b.first) == CSTR_LESS_THAN; });
  std::wstring block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Names differ only in case are one variable; the later value wins, as a second set would.
    if (i + 1 < entries.size() && compare(entries[i].first, entries[i + 1].first) == CSTR_EQUAL) continue;
    block += entries[i].first;
    block.push_back(L'=');
    block += entries[i].second;
    block.push_back(L'\0');
  }
  // An empty block is still two NULs: the string's own terminator is the second.
  block.push_back(L'\0');
  return block;
}

// The job is made on the first call and kept in a static. If creating it or setting kill-on-close
// fails, nullptr is kept and later calls return it without trying again.
HANDLE host_job() {
  // Never closed: closing the last handle is what kills the children, so it
  // lives exactly as long as the host process.
  static const HANDLE job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      ::CloseHandle(h);
      return HANDLE{nullptr};
    }
    return h;
  }();
  return job;
}

// Puts the process in the host job and returns true. Otherwise it writes a one-line warning with
// the reason to warn_to and returns false. The result of that WriteFile is not checked.
bool attach_to_job(HANDLE process, HANDLE warn_to) {
  std::string why;
  HANDLE job = host_job();
  if (job == nullptr) {
    why = "the job object could not be created";
  } else if (::AssignProcessToJobObject(job, process)) {
    return true;
  } else {
    why = last_error().text;
  }
  const std::string line = "warning: the engine could not be attached to the job object: " + why + "\n";
  DWORD written = 0;
  ::WriteFile(warn_to, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return false;
}

}  // namespace win

namespace {

using win::last_error;

// A move-only owner of one HANDLE. INVALID_HANDLE_VALUE is stored as nullptr, so a failed
// CreateFileW shows as get() == nullptr. out() hands over the slot for out-parameters without
// closing what is in it, so it is only used on an empty Handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Process handles of children not yet seen to exit, for kill_all_children.
std::mutex g_live_mu;
// Allocated once and never destroyed, so WinChild destructors and kill_all_children can still
// reach it during static destruction.
std::set<HANDLE>& live_children() {
  static auto* set = new std::set<HANDLE>();
  return *set;
}

// Handles are marked inheritable only for the length of one spawn.
std::mutex g_spawn_mu;

// Owns the child's process handle and the read ends of its stdout and stderr pipes. mu_ guards
// exit_, which holds the exit once seen. Seeing the exit, or destroying the child, removes the
// handle from live_children.
class WinChild final : public ChildProcess {
 public:
  WinChild(Handle process, DWORD pid, Handle out, Handle err)
      : process_(std::move(process)), pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  // When no exit has been seen, the child is terminated with code 1 and waited for up to 10
  // seconds before the handle is dropped.
  ~WinChild() override {
    // Never leave a running engine behind a dropped handle.
    std::lock_guard lock(mu_);
    if (!exit_) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), 10000);
    }
    forget();
  }

  std::uint32_t pid() const override { return pid_; }

  // A poll that never blocks. It gives an empty optional while the child runs and the recorded
  // exit after that. When GetExitCodeProcess fails, code keeps ExitState's default.
  OsResult<std::optional<ExitState>> try_wait() override {
    std::lock_guard lock(mu_);
    if (exit_) return exit_;
    const DWORD w = ::WaitForSingleObject(process_.get(), 0);
    if (w == WAIT_TIMEOUT) return std::optional<ExitState>{};
    if (w != WAIT_OBJECT_0) return last_error();
    ExitState state;
    DWORD code = 0;
    if (::GetExitCodeProcess(process_.get(), &code)) state.code = static_cast<std::int32_t>(code);
    exit_ = state;
    forget();
    return exit_;
  }

  // Terminates with code 1 but records no exit; a later try_wait sees it.
  OsStatus kill() override {
    std::lock_guard lock(mu_);
    if (exit_) return Done{};
    if (::TerminateProcess(process_.get(), 1)) return Done{};
    const DWORD err = ::GetLastError();
    // Denied is also the answer for a process that has already ended.
    if (err == ERROR_ACCESS_DENIED && ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return Done{};
    return win::os_error(err);
  }

  std::unique_ptr<PipeReader> take_stdout() override { return take(out_); }
  std::unique_ptr<PipeReader> take_stderr() override { return take(err_); }

 private:
  // Gives the pipe's ownership to a PipeReader. A second call finds the Handle empty and returns
  // nullptr.
  static std::unique_ptr<PipeReader> take(Handle& h) {
    if (h.get() == nullptr) return nullptr;
    return std::make_unique<PipeReader>(reinterpret_cast<std::intptr_t>(h.release()));
  }

  // Callers hold mu_, so the locks are always taken mu_ first, then g_live_mu. kill_all_children
  // takes only g_live_mu.
  void forget() {
    std::lock_guard lock(g_live_mu);
    live_children().erase(process_.get());
  }

  Handle process_;
  DWORD pid_;
  Handle out_;
  Handle err_;
  std::mutex mu_;
  std::optional<ExitState> exit_;
};

OsError invalid_parameter() { return win::os_error(ERROR_INVALID_PARAMETER); }

}  // namespace

// Reads the block of NUL-terminated entries until the empty one. For example, `=C:=C:\dir` finds
// '=' at index 3 and gives the name `=C:` with the value `C:\dir`. An entry with no '=' after its
// first character is skipped.
EnvList current_environment() {
  EnvList out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    // Names may start with '=' (the per-drive folders); the value follows the next one.
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace_back(win::narrow(entry.substr(0, eq)), win::narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

PipeReader::~PipeReader() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// Returns 0 only for n == 0 or ERROR_BROKEN_PIPE, which comes once every write end is closed. A
// read larger than a DWORD can hold is cut to the DWORD maximum.
OsResult<std::size_t> PipeReader::read(char* out, std::size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  const auto want = static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max()));
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(h, out, want, &got, nullptr)) {
      // A zero-length write by the child reads as zero bytes: not the end.
      if (got > 0 || want == 0) return static_cast<std::size_t>(got);
      continue;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win::os_error(err);
  }
}

// The order matters. It checks the input, opens the three handles, limits inheritance to them, and
// creates the child suspended with those handles inheritable only around CreateProcessW. It then
// adds the child to the job, records it as live, and only then resumes it.
OsResult<std::unique_ptr<ChildProcess>> spawn_process(const SpawnSpec& spec) {
  auto cmd = win::command_line(spec.program, spec.args);
  if (!cmd) return invalid_parameter();
  auto env = win::environment_block(spec.env);
  if (!env) return invalid_parameter();
  if (spec.working_dir.find('\0') != std::string::npos) return invalid_parameter();
  const std::wstring program = win::widen(spec.program);
  const std::wstring dir = win::widen(spec.working_dir);

  // The child's stdin is the NUL device, not anything of the host's.
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
  if (null_in.get() == nullptr) return last_error();
  Handle out_read, out_write, err_read, err_write;
  // The pipes start non-inheritable. The parent's copies of the write ends close when this
  // function returns, so once the child exits, reads on the read ends end with ERROR_BROKEN_PIPE.
  if (!::CreatePipe(out_read.out(), out_write.out(), nullptr, 0)) return last_error();
  if (!::CreatePipe(err_read.out(), err_write.out(), nullptr, 0)) return last_error();

  // Only these three handles go to the child, whatever else is inheritable.
  HANDLE inherit[3] = {null_in.get(), out_write.get(), err_write.get()};
  // This first call only reports the size needed; it fails by design, so its result is ignored.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_store(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_store.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return last_error();
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(list); }
  } attr_guard{attrs};
  // The handle list only narrows inheritance; the handles must still carry HANDLE_FLAG_INHERIT,
  // which is set just below.
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(g_spawn_mu);
    for (HANDLE h : inherit) {
      if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
    }
    // Suspended until it is in the job, so nothing it starts can escape it.
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    const BOOL ok = ::CreateProcessW(program.c_str(), cmd->data(), nullptr, nullptr, TRUE, flags, env->data(),
                                     dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    // The error is taken before SetHandleInformation can overwrite it.
    const DWORD err = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return win::os_error(err);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  // The warning goes into the child's stderr pipe, so the parent reads it through err_read. A
  // child outside the job is still resumed.
  win::attach_to_job(process.get(), err_write.get());
  {
    std::lock_guard lock(g_live_mu);
    // The child is added before it runs, so kill_all_children can reach it from the start.
    live_children().insert(process.get());
  }
  // ResumeThread signals failure with (DWORD)-1. The child is then removed from the live set and
  // terminated, and is never run.
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto e = last_error();
    {
      std::lock_guard lock(g_live_mu);
      live_children().erase(process.get());
    }
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10000);
    return e;
  }
  // The thread handle and the parent's write ends close here; only the process handle and the read
  // ends are kept.
  return std::unique_ptr<ChildProcess>(
      std::make_unique<WinChild>(std::move(process), pi.dwProcessId, std::move(out_read), std::move(err_read)));
}

// Terminates every tracked child and then the whole job, all under g_live_mu. It leaves each
// WinChild's exit_ unset; their try_wait reports the exit later.
void kill_all_children() {
  std::lock_guard lock(g_live_mu);
  for (HANDLE h : live_children()) ::TerminateProcess(h, 1);
  // The job holds what they started too.
  if (HANDLE job = win::host_job()) ::TerminateJobObject(job, 1);
}

// Binds a loopback socket to port 0 so the system picks a free port, reads the port back, and
// closes the socket on return. The port is only known to be free at that moment. The WSAStartup
// result is kept in a static, so a failure is returned on every call.
OsResult<std::uint16_t> free_loopback_port() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return win::os_error(static_cast<DWORD>(started));

  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return win::os_error(static_cast<DWORD>(::WSAGetLastError()));
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
    return win::os_error(static_cast<DWORD>(::WSAGetLastError()));
  }
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return win::os_error(static_cast<DWORD>(::WSAGetLastError()));
  }
  // sin_port is in network byte order, so ntohs turns it into a host number.
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace velmora::platform
