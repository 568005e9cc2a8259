// Child processes on Windows against a real child program (velmora_child_helper.exe,
// built beside this one): command-line quoting, the environment block, the
// working folder, pipes, exit codes, kills, the kill-on-close job and handle
// inheritance; and the loopback port.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine_launch.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/win_error.h"
#include "sandbox_test_util.h"

namespace velmora::platform {
namespace {

using win::narrow;
using win::widen;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The helper is looked up beside this test binary, so every test that spawns it needs both built
// into the same folder.
std::string helper_path() { return executable_dir() + "\\velmora_child_helper.exe"; }

// Runs the helper from the test binary's folder. The environment defaults to a copy of this
// process's own, so callers pass a list only when the test is about the environment.
SpawnSpec helper(Strings args, EnvList env = current_environment()) {
  SpawnSpec spec;
  spec.program = helper_path();
  spec.args = std::move(args);
  spec.working_dir = executable_dir();
  spec.env = std::move(env);
  return spec;
}

// Reads until end of stream (a zero-byte read) or a failed read (an empty result). Either way the
// bytes so far are returned, so a failure shows up as short output in the caller's comparison.
std::string read_all(std::unique_ptr<PipeReader> pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe->read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Polls try_wait every 10 ms. It returns nullopt both when try_wait itself fails and when the
// limit passes, and callers cannot tell these apart: both just fail their assertion.
std::optional<ExitState> wait_exit(ChildProcess& child, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto state = child.try_wait();
    if (!state) return std::nullopt;
    // Outer and inner results both engaged: the call worked and the child has ended.
    if (*state) return *state;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// What a finished child produced. code stays empty if the spawn failed or the child did not end
// within wait_exit's limit.
struct Run {
  std::string out;
  std::string err;
  std::optional<std::int32_t> code;
};

Run run(const SpawnSpec& spec) {
  auto child = spawn_process(spec);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().text;
    return {};
  }
  Run r;
  // Standard error is drained on its own thread while this one reads standard output. Reading them
  // one after the other could stall if the child filled the error pipe while the parent was still
  // blocked on stdout. The pipe is moved into the lambda, so the thread owns it.
  std::thread err_reader([&r, pipe = (*child)->take_stderr()]() mutable { r.err = read_all(std::move(pipe)); });
  r.out = read_all((*child)->take_stdout());
  err_reader.join();
  // The wait starts only after both pipes reached end of stream, that is, once the child closed
  // its ends.
  auto state = wait_exit(**child);
  EXPECT_TRUE(state.has_value()) << "the child did not end";
  if (state) r.code = state->code;
  return r;
}

// Whether a process with this id is still running (an id that names no process is not).
bool alive(DWORD pid) {
  // SYNCHRONIZE is the only right needed to wait on the handle. A failed open, for an unknown id
  // or for lack of access, counts as not running.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  // A zero timeout only polls: WAIT_TIMEOUT means the process object is not signalled yet.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// A process that cannot be opened is taken as already gone; otherwise this waits up to ms for it
// to end.
bool ends_within(DWORD pid, DWORD ms) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

// Arguments that need each of the quoting rules, with how each is written.
struct QuoteCase {
  // The argument as the child must receive it.
  std::string arg;
  // How quote_argument must render it on a command line, in UTF-8 like arg.
  std::string written;
};
const std::vector<QuoteCase> kQuoteCases = {
    {"plain", "plain"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {"new\nline", "\"new\nline\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(")", R"("\"")"},
    {R"(C:\no\spaces)", R"(C:\no\spaces)"},
    {R"(trailing\)", R"(trailing\)"},
    {R"(C:\Program Files\engine\)", R"("C:\Program Files\engine\\")"},
    {R"(two\\ slashes\\)", R"("two\\ slashes\\\\")"},
    {R"(slash\"quote)", R"("slash\\\"quote")"},
    {R"(slashes\\"quote)", R"("slashes\\\\\"quote")"},
    {R"(\\server\share dir)", R"("\\server\share dir")"},
    {"--flag=value", "--flag=value"},
    {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
};

TEST(WinCommandLine, QuotesEachArgumentAsTheTable) {
  for (const auto& c : kQuoteCases) {
    // The conversion to wide text and back keeps the comparison in UTF-8.
    EXPECT_EQ(narrow(win::quote_argument(widen(c.arg))), c.written) << c.arg;
  }
}

// CommandLineToArgvW must split the built line back into the original list, with the spaced
// program path as argv[0].
TEST(WinCommandLine, TheSystemParserGivesEveryArgumentBack) {
  Strings args;
  for (const auto& c : kQuoteCases) args.push_back(c.arg);
  auto line = win::command_line(R"(C:\Program Files\x\prog.exe)", args);
  ASSERT_TRUE(line);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line->c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  EXPECT_EQ(narrow(argv[0]), R"(C:\Program Files\x\prog.exe)");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), args[i]) << i;
  ::LocalFree(argv);
}

TEST(WinCommandLine, AChildReceivesEveryArgumentUnchanged) {
  Strings args = {"args"};
  for (const auto& c : kQuoteCases) args.push_back(c.arg);
  auto r = run(helper(args));
  EXPECT_EQ(r.code, 0);
  // The helper's args mode prints the arguments after its mode word as a JSON array, so the
  // leading "args" is left out of the expected list.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json(Strings(args.begin() + 1, args.end())));
}

// A NUL cannot be carried in a command line, and the program path is itself written inside quotes,
// so command_line gives an empty result for both. spawn_process reports the NUL case as
// ERROR_INVALID_PARAMETER and starts no child.
TEST(WinCommandLine, RefusesWhatCannotBePassed) {
  EXPECT_FALSE(win::command_line("C:\\a.exe", {std::string("nul\0inside", 10)}));
  EXPECT_FALSE(win::command_line("C:\\a\"b.exe", {}));
  auto spec = helper({"args", std::string("a\0b", 3)});
  auto child = spawn_process(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().raw, ERROR_INVALID_PARAMETER);
}

struct BlockCase {
  const char* name;
  EnvList env;
  // Expected entries; nullopt means environment_block must refuse the list.
  std::optional<std::vector<std::wstring>> entries;  // nullopt: refused
};

std::vector<std::wstring> entries_of(const std::wstring& block) {
  std::vector<std::wstring> out;
  // Each step skips the entry plus its NUL and stops at the empty entry that ends the block.
  // c_str() always supplies a terminator, so an empty block yields no entries.
  for (const wchar_t* p = block.c_str(); *p != L'\0'; p += std::wstring_view(p).size() + 1) out.emplace_back(p);
  return out;
}

TEST(WinEnvironmentBlock, SortsWithoutCaseKeepsTheLastOfANameAndRefusesBadNames) {
  // The order shows names compared upper-cased: A, A1, B, Z, _X, with '_' after 'Z'. Path and PATH
  // fold together and the later one wins, keeping its own spelling. A leading = as in =C: is
  // accepted, while A=B and an empty name are refused.
  const std::vector<BlockCase> cases = {
      {"empty", {}, std::vector<std::wstring>{}},
      {"sorted without case",
       {{"b", "1"}, {"A", "2"}, {"_x", "3"}, {"a1", "4"}, {"Z", ""}},
       std::vector<std::wstring>{L"A=2", L"a1=4", L"b=1", L"Z=", L"_x=3"}},
      {"same name in two cases", {{"Path", "old"}, {"X", "1"}, {"PATH", "new"}}, std::vector<std::wstring>{L"PATH=new", L"X=1"}},
      {"drive folder names", {{"=C:", "C:\\x"}, {"A", "1"}}, std::vector<std::wstring>{L"=C:=C:\\x", L"A=1"}},
      {"value with =", {{"K", "a=b"}}, std::vector<std::wstring>{L"K=a=b"}},
      {"unicode", {{"V\xc3\x89L", "\xc3\xbc"}}, std::vector<std::wstring>{L"V\u00c9L=\u00fc"}},
      {"empty name", {{"", "x"}}, std::nullopt},
      {"= in name", {{"A=B", "x"}}, std::nullopt},
      {"NUL in value", {{"A", std::string("x\0y", 3)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto block = win::environment_block(c.env);
    // A refused list gives no block at all, not a partial one.
    ASSERT_EQ(block.has_value(), c.entries.has_value()) << c.name;
    if (!block) continue;
    EXPECT_EQ(entries_of(*block), *c.entries) << c.name;
    // Ends with an empty entry: two NULs in a row.
    ASSERT_GE(block->size(), 1u) << c.name;
    EXPECT_EQ(block->back(), L'\0') << c.name;
    // The last stored character is the final empty entry's NUL, and the string's own terminator
    // follows it, giving the double NUL that ends a Windows environment block.
    EXPECT_EQ(block->c_str()[block->size()], L'\0') << c.name;
  }
}

TEST(WinEnvironment, CurrentEnvironmentIsTheBlockInItsOrder) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_CURRENT_ENV", L"caf\u00e9 = ok"));
  // Read while the variable is set. The value contains " = ", so splitting must happen at the
  // first = only, and é checks the UTF-8 decoding.
  const auto env = current_environment();
  ::SetEnvironmentVariableW(L"VELMORA_CURRENT_ENV", nullptr);
  wchar_t* block = ::GetEnvironmentStringsW();
  std::vector<std::wstring> raw;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wstring_view(p).size() + 1) raw.emplace_back(p);
  ::FreeEnvironmentStringsW(block);
  // Taken after the variable was removed: the rest must match one for one.
  Strings expected, got;
  for (const auto& e : raw) expected.push_back(narrow(e));
  bool seen = false;
  for (const auto& [k, v] : env) {
    if (k == "VELMORA_CURRENT_ENV") {
      seen = true;
      EXPECT_EQ(v, "caf\xc3\xa9 = ok");
      continue;
    }
    // Rejoining each pair as name=value must give back the raw entry exactly and in the same
    // order.
    got.push_back(k + "=" + v);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(got, expected);
}

// Wine adds variables of its own to every process it starts, after the block
// it was given; nothing else may appear.
bool added_by_wine(const std::string& entry) {
  // Checked once: ntdll exports wine_get_version only under Wine, so on Windows itself no extra
  // entry is excused.
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine && (entry.rfind("WINE", 0) == 0 || entry.rfind("SystemDrive=", 0) == 0 || entry.rfind("SystemRoot=", 0) == 0);
}

TEST(WinProcess, TheChildGetsExactlyTheEnvironmentPassed) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_PARENT_ONLY", L"1"));
  // The child must get these four and nothing from the parent. VELMORA_PARENT_ONLY is set just to
  // prove it is left out. The expected order below is the same caseless sort as the block test.
  const EnvList env = {{"ZED", "last"}, {"alpha", "1"}, {"V\xc3\x89L", "\xc3\xbcn\xc3\xaf"}, {"EMPTY", ""}};
  auto r = run(helper({"env"}, env));
  ::SetEnvironmentVariableW(L"VELMORA_PARENT_ONLY", nullptr);
  EXPECT_EQ(r.code, 0);
  Strings got = nlohmann::json::parse(r.out).get<Strings>();
  const Strings expected = {"alpha=1", "EMPTY=", "V\xc3\x89L=\xc3\xbcn\xc3\xaf", "ZED=last"};
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(Strings(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // Anything after the expected entries must be one Wine adds.
  for (std::size_t i = expected.size(); i < got.size(); ++i) EXPECT_TRUE(added_by_wine(got[i])) << got[i];
}

TEST(WinProcess, RunsInTheWorkingFolderGiven) {
  testing::TempDir t;
  // A space and a non-ASCII letter in the folder name exercise the UTF-8 to wide conversion of
  // working_dir.
  const auto dir = t.path() / std::filesystem::u8path("with space \xc3\xa9");
  std::filesystem::create_directories(dir);
  auto spec = helper({"cwd"});
  spec.working_dir = narrow(dir.wstring());
  auto r = run(spec);
  EXPECT_EQ(r.code, 0);
  // The helper's cwd mode prints its folder in UTF-8 with nothing after it, so it compares equal
  // as a path.
  EXPECT_EQ(std::filesystem::path(widen(r.out)), dir);
}

TEST(WinProcess, OutputAndErrorArriveOnTheirOwnPipesAndInputIsEmpty) {
  auto r = run(helper({"streams"}));
  EXPECT_EQ(r.out, "to stdout\n");
  EXPECT_EQ(r.err, "to stderr\n");
  EXPECT_EQ(r.code, 0);
  auto in = run(helper({"stdin"}));
  // The helper reports how many bytes it read. 0, together with the child ending at all, shows its
  // input hit end of stream at once instead of blocking.
  EXPECT_EQ(in.out, "read 0");
}

TEST(WinProcess, ExitCodesAreReportedAsSigned32Bit) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"0", 0}, {"7", 7}, {"255", 255}, {"256", 256}, {"3221225477", -1073741819}};
  for (const auto& [given, expected] : cases) {
    auto child = spawn_process(helper({"exit", given}));
    ASSERT_TRUE(child) << child.error().text;
    auto state = wait_exit(**child);
    ASSERT_TRUE(state) << given;
    EXPECT_EQ(state->code, expected) << given;
    // Later calls give the same state.
    auto again = (*child)->try_wait();
    // Both levels engaged: the call succeeded and the state is still known.
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((**again).code, expected) << given;
  }
}

TEST(WinProcess, AMissingProgramIsAnErrorNotAChild) {
  auto spec = helper({"args"});
  spec.program = executable_dir() + "\\no-such-program.exe";
  auto child = spawn_process(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ErrorKind::not_found);
  EXPECT_FALSE(child.error().text.empty());
}

TEST(WinProcess, KillEndsTheChildAndItsPipes) {
  auto child = spawn_process(helper({"sleep", "60000"}));
  ASSERT_TRUE(child) << child.error().text;
  auto out = (*child)->take_stdout();
  // take_stdout hands the pipe over once; a second call gets null.
  EXPECT_EQ((*child)->take_stdout(), nullptr);
  auto first = (*child)->try_wait();
  ASSERT_TRUE(first);
  // Before the kill, try_wait succeeds but has no state yet.
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(alive((*child)->pid()));
  ASSERT_TRUE((*child)->kill());
  auto state = wait_exit(**child, 5s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->code, 1);
  EXPECT_TRUE((*child)->kill());  // once seen gone, a kill does nothing
  char buf[16];
  // The child's write end is gone with it, so this read gets end of stream (0 bytes) instead of
  // waiting out the 60 s sleep.
  auto n = out->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(WinProcess, KillAllChildrenEndsEveryLiveChild) {
  auto a = spawn_process(helper({"sleep", "60000"}));
  auto b = spawn_process(helper({"sleep", "60000"}));
  ASSERT_TRUE(a && b);
  // No child is named: both must end, with the same code 1 a single kill gives.
  kill_all_children();
  // &*a points at the unique_ptr inside the result, so **c is the ChildProcess.
  for (auto* c : {&*a, &*b}) {
    auto state = wait_exit(**c, 5s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->code, 1);
  }
}

TEST(WinProcess, EveryChildIsInTheHostsJob) {
  auto child = spawn_process(helper({"sleep", "60000"}));
  ASSERT_TRUE(child) << child.error().text;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (*child)->pid());
  ASSERT_NE(h, nullptr);
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(h, win::host_job(), &in_job)) << ::GetLastError();
  EXPECT_TRUE(in_job);
  ::CloseHandle(h);
  // The job's limit itself is seen at work in the next test (Wine does not report it back).
}

// The helper's host mode starts a child of its own and prints that grandchild's id on one line.
// Reading one byte at a time stops exactly at the newline, so no read waits for more output.
TEST(WinProcess, AKilledHostTakesItsChildrenWithIt) {
  auto host = spawn_process(helper({"host"}));
  ASSERT_TRUE(host) << host.error().text;
  auto out = (*host)->take_stdout();
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = out->read(&c, 1);
    ASSERT_TRUE(n && *n == 1) << "the host ended before naming its child";
    line.push_back(c);
  }
  const auto grandchild = static_cast<DWORD>(std::stoul(line));
  ASSERT_TRUE(alive(grandchild));
  ASSERT_TRUE((*host)->kill());  // TerminateProcess: the host runs no clean-up of its own
  ASSERT_TRUE(wait_exit(**host, 5s));
  // The grandchild is never killed here. It ending within 5 s shows that killing the host ends
  // what the host started.
  EXPECT_TRUE(ends_within(grandchild, 5000));
}

TEST(WinProcess, AttachFailureIsWrittenAsAWarningLineOnTheErrorPipe) {
  auto child = spawn_process(helper({"sleep", "60000"}));
  ASSERT_TRUE(child) << child.error().text;
  // A handle without the rights a job needs, as a process the host may not manage.
  HANDLE limited = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (*child)->pid());
  ASSERT_NE(limited, nullptr);
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  // A handle with only limited query rights must make attach_to_job fail, and the failure is
  // written to w.
  EXPECT_FALSE(win::attach_to_job(limited, w));
  ::CloseHandle(w);
  ::CloseHandle(limited);
  // w is already closed here, so the read loop stops at end of stream after the warning.
  PipeReader reader(reinterpret_cast<std::intptr_t>(r));
  std::string text;
  char buf[512];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    text.append(buf, *n);
  }
  const std::string prefix = "warning: the engine could not be attached to the job object: ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_GT(text.size(), prefix.size() + 1);  // the system's reason follows
  EXPECT_EQ(text.back(), '\n');
  // The first newline is the last character, so the system's reason adds no line breaks of its
  // own.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// The parent's inheritable pipe stays with the parent: once it closes its
// writing end the pipe is broken, though the child still runs.
TEST(WinProcess, TheChildHoldsNoneOfTheHostsOtherHandles) {
  // Closes the parent's write end after starting a child, then checks whether the pipe is still
  // open, which can only be so if the child holds a copy.
  auto write_end_outlives_parent = [](bool through_spawn_process) {
    // bInheritHandle TRUE makes both pipe ends inheritable.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(::CreatePipe(&r, &w, &sa, 0));
    std::unique_ptr<ChildProcess> child;
    PROCESS_INFORMATION pi{};
    if (through_spawn_process) {
      auto spawned = spawn_process(helper({"sleep", "60000"}));
      EXPECT_TRUE(spawned);
      if (spawned) child = std::move(*spawned);
    } else {
      // What a plain inheriting CreateProcess does, to show the check can see a leak.
      STARTUPINFOW si{};
      si.cb = sizeof si;
      std::wstring cmd = L"\"" + widen(helper_path()) + L"\" sleep 60000";
      // bInheritHandles TRUE copies every inheritable handle into the child, the pipe's write end
      // included.
      EXPECT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    }
    // The child's copies, if any, were made when it was created.
    ::CloseHandle(w);
    DWORD avail = 0;
    // PeekNamedPipe succeeds while a write end exists anywhere. Requiring ERROR_BROKEN_PIPE on
    // failure keeps an unrelated error from passing as no leak.
    const bool open = ::PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr) != FALSE;
    const DWORD err = ::GetLastError();
    if (!open) {
      EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    if (child) {
      // The child must still be running, or the pipe could be broken only because it had exited.
      EXPECT_TRUE(alive(child->pid()));
      (void)child->kill();
    } else {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 5000);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
    }
    ::CloseHandle(r);
    return open;
  };
  // The plain CreateProcessW leaks the write end, which shows the check can see a leak;
  // spawn_process must not leak it.
  EXPECT_TRUE(write_end_outlives_parent(false));
  EXPECT_FALSE(write_end_outlives_parent(true));
}

// An engine's launch as the supervisor builds it, through a real child: the
// arguments arrive as written, the host's LLAMA_ variables in any case do not,
// the fresh key does, and the rest of the host's environment comes along.
TEST(WinProcess, AnEngineLaunchReachesTheChildAsBuilt) {
  // A lower-case llama_ name and a stale LLAMA_API_KEY must both be dropped, while the non-ASCII
  // setting must be carried over. They are removed right after current_environment has been read.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"llama_host_setting", L"1"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LLAMA_API_KEY", L"stale"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_HOST_SETTING", L"kept \u00e9"));
  const std::string key = engine::make_api_key();
  const auto env = engine::engine_environment(current_environment(), key);
  ::SetEnvironmentVariableW(L"llama_host_setting", nullptr);
  ::SetEnvironmentVariableW(L"LLAMA_API_KEY", nullptr);
  ::SetEnvironmentVariableW(L"VELMORA_HOST_SETTING", nullptr);

  engine::Launch launch;
  launch.port = 40123;
  launch.context_tokens = 4096;
  launch.threads = 2;
  launch.extra = {"--pooling", "last"};
  // Spaces and quotes in the path send it through the quoting rules of kQuoteCases.
  launch.model_path = R"(C:\Users\A User\AppData\Local\Velmora\models\m "1".gguf)";
  const Strings engine_args = engine::engine_arguments(launch);
  Strings args = {"args"};
  args.insert(args.end(), engine_args.begin(), engine_args.end());
  auto given = run(helper(args, env));
  EXPECT_EQ(given.code, 0);
  EXPECT_EQ(nlohmann::json::parse(given.out), nlohmann::json(engine_args));
  // The key travels only in the environment and must not show in the arguments the child printed.
  EXPECT_EQ(given.out.find(key), std::string::npos);

  auto seen = run(helper({"env"}, env));
  Strings llama;
  bool host_setting = false;
  for (const auto& e : nlohmann::json::parse(seen.out).get<Strings>()) {
    std::string upper = e;
    // The unsigned char cast keeps toupper's argument valid for UTF-8 bytes, and it makes llama_
    // match in any case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.rfind("LLAMA_", 0) == 0) llama.push_back(e);
    if (e == "VELMORA_HOST_SETTING=kept \xc3\xa9") host_setting = true;
  }
  // Exactly one LLAMA_ entry survives: the fresh key.
  EXPECT_EQ(llama, Strings{"LLAMA_API_KEY=" + key});
  EXPECT_TRUE(host_setting);
}

TEST(WinLoopbackPort, GivesAPortThatCanBeBound) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_NE(*port, 0);
  // The port must still be free for a fresh socket to bind on 127.0.0.1.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go in network byte order.
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << ::WSAGetLastError();
  ::closesocket(s);
}

}  // namespace
}  // namespace velmora::platform
