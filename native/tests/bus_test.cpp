/*
 * Exercises the command bus end to end. A CommandTable built in the fixture holds handlers with
 * typed argument specs. Bus::dispatch checks the JSON arguments against those specs, runs the
 * handler either on the calling thread or on the WorkerPool, and hands a Reply carrying ok, body
 * and bytes to a callback. Refusals from validation come back as the shell's plain text, while
 * handler failures come back as "code: message" strings, and looks_coded tells the two apart.
 * Separate tests cover how platform OsError values map to error codes, and how WorkerPool grows
 * while busy and shrinks back when idle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "bus/bus.h"
#include "bus/os_error_map.h"

namespace velmora {
namespace {

// The page's rule for turning a rejection into a code: anything not shaped like
// "code: message" is the shell's own text.
bool looks_coded(const std::string& text) {
  // Built once, on the first call. std::regex_match must match the whole text, and [\s\S]* lets
  // the message run across line breaks. Example: "enoent: no such file" matches, while "Command
  // fs_nothing not found" fails at its capital first letter, and "invalid args ..." fails because
  // a space comes before any colon.
  static const std::regex pattern("^([a-z][a-z0-9_]*): ?([\\s\\S]*)$");
  return std::regex_match(text, pattern);
}

// Members are built in declaration order, so table_ and pool_ exist before bus_ is constructed
// from them. Each test gets a fresh set of all three.
class BusTest : public ::testing::Test {
 protected:
  // Each entry holds a name, the argument specs (name, type, and a third true that makes count
  // optional), where the command runs, and the handler. throws_net also carries a prefix that
  // replaces the default one in its eio message.
  BusTest() {
    table_.add({"echo_direct",
                {{"text", ArgType::string}, {"count", ArgType::integer, true}},
                Runs::direct,
                [this](const Args& a) -> Result<json> {
                  // Records which thread ran the handler. Tests compare this with the caller's
                  // thread, and RefusalsAreTheShellsOwnTextAndNeverReachTheHandler resets it to a
                  // default id to detect whether the handler ran at all.
                  direct_thread_ = std::this_thread::get_id();
                  // When count is absent it becomes JSON null, so the echoed object always has
                  // both keys.
                  return json{{"text", a.str("text")}, {"count", a.has("count") ? json(a.u64("count")) : json()}};
                }});
    table_.add({"all_types",
                {{"s", ArgType::string}, {"n", ArgType::integer}, {"b", ArgType::boolean}, {"a", ArgType::array}},
                Runs::background,
                [](const Args& a) -> Result<json> {
                  // Echoes each argument so the test can check the decoded value, including n at
                  // the full 64-bit maximum.
                  return json{{"s", a.str("s")}, {"n", a.u64("n")}, {"b", a.boolean("b")}, {"a", a.raw("a")}};
                }});
    // Reverses its bytes: what arrives as base64 or binary comes back binary.
    table_.add({"reverse_bytes", {{"data", ArgType::bytes}}, Runs::background,
                [](const Args& a) -> Result<json> {
                  // The buffer is passed into bytes() and stays alive for the rest of the handler,
                  // while data is read.
                  std::vector<std::uint8_t> scratch;
                  auto data = a.bytes("data", scratch);
                  // A falsy result means the text was not valid base64. It reaches the caller as
                  // the coded string "ebadarg: not base64", not as shell text.
                  if (!data) return CodedError{code::ebadarg, "not base64"};
                  // Returning a binary value lets the bus choose the output form: raw bytes for a
                  // raw_bytes caller, or base64 text inside JSON otherwise.
                  return json::binary(std::vector<std::uint8_t>(data->rbegin(), data->rend()));
                }});
    table_.add({"fails", {}, Runs::background,
                [](const Args&) -> Result<json> { return CodedError{code::enoent, "no such file"}; }});
    // Throws instead of returning. The test below expects the bus to report eio with the prefix
    // "background task failed: " followed by the exception's text.
    table_.add({"throws", {}, Runs::background, [](const Args&) -> Result<json> {
                  throw std::runtime_error("worker fault");
                }});
    table_.add({"throws_net", {}, Runs::background,
                [](const Args&) -> Result<json> { throw std::runtime_error("boom"); }, "the task failed: "});
  }

  // Turns the callback into a blocking call. This works whether the command answers on this thread
  // or on a pool thread. Capturing p by reference is valid only because f.get() waits until the
  // callback has set it.
  Reply call(std::string_view name, const json& args, ResultForm form = ResultForm::json_text) {
    std::promise<Reply> p;
    auto f = p.get_future();
    bus_.dispatch(name, args, [&p](Reply r) { p.set_value(std::move(r)); }, form);
    return f.get();
  }

  CommandTable table_;
  // Allows up to 8 threads, so background bodies can overlap, which BackgroundCallsRunConcurrently
  // depends on.
  WorkerPool pool_{8};
  Bus bus_{table_, pool_};
  // A default id means no echo_direct handler has run since the last reset.
  std::thread::id direct_thread_;
};

// Nothing waits on a future here. answered being true right after dispatch returns shows the reply
// came synchronously, before dispatch returned.
TEST_F(BusTest, DirectCommandsAnswerOnTheCallingThread) {
  bool answered = false;
  bus_.dispatch("echo_direct", json{{"text", "hi"}}, [&](Reply r) {
    answered = true;
    EXPECT_TRUE(r.ok);
    // count was not sent, so it comes back as null.
    EXPECT_EQ(json::parse(r.body), (json{{"text", "hi"}, {"count", nullptr}}));
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(direct_thread_, std::this_thread::get_id());
}

TEST_F(BusTest, BackgroundCommandsDecodeEveryType) {
  // 18446744073709551615 is the largest uint64. It must survive decoding and re-encoding
  // unchanged.
  Reply r = call("all_types", json{{"s", "x"}, {"n", 18446744073709551615ull}, {"b", true}, {"a", {1, "two"}}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body)["n"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(json::parse(r.body)["a"], (json{1, "two"}));
}

// Bytes arrive as base64 text (every shell) or as a binary value (a shell that
// carries them as they are), and a binary result leaves as base64 inside the JSON
// text unless the caller takes raw bytes.
TEST_F(BusTest, BytesArgumentsAndBinaryResults) {
  const json binary_in = json::binary(std::vector<std::uint8_t>{0x00, 0xff, 0x80, 0x41});
  struct Case {
    const char* name;
    json data;
    ResultForm form;
    bool ok;
    std::string body;
    bool bytes;
  };
  // Both input forms give the same reversed bytes. "AP+" is only three characters long, so bytes()
  // fails and the handler's coded error comes back. The number 5 is refused by validation before
  // the handler runs, so that refusal is shell text. An empty string decodes to zero bytes, giving
  // an empty raw reply.
  const Case cases[] = {
      {"base64 in, JSON out", "AP+AQQ==", ResultForm::json_text, true, R"("QYD/AA==")", false},
      {"binary in, JSON out", binary_in, ResultForm::json_text, true, R"("QYD/AA==")", false},
      {"binary in, raw out", binary_in, ResultForm::raw_bytes, true, std::string("\x41\x80\xff\x00", 4), true},
      {"base64 in, raw out", "AP+AQQ==", ResultForm::raw_bytes, true, std::string("\x41\x80\xff\x00", 4), true},
      {"empty", "", ResultForm::raw_bytes, true, "", true},
      {"bad base64", "AP+", ResultForm::raw_bytes, false, "ebadarg: not base64", false},
      {"a number", 5, ResultForm::raw_bytes, false,
       "invalid args `data` for command `reverse_bytes`: expected a string", false},
  };
  for (const Case& c : cases) {
    Reply r = call("reverse_bytes", json{{"data", c.data}}, c.form);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
  }
  // A raw-bytes caller still gets JSON text for results that are not binary.
  Reply r = call("all_types", json{{"s", "x"}, {"n", 1}, {"b", true}, {"a", json::array()}}, ResultForm::raw_bytes);
  // all_types returns an object, not binary, so even a raw_bytes caller gets JSON text and bytes
  // is false.
  EXPECT_FALSE(r.bytes);
  EXPECT_EQ(json::parse(r.body)["s"], "x");
  // Binary never stands in for a text argument.
  r = call("echo_direct", json{{"text", binary_in}});
  // A binary value is accepted for a bytes argument but refused for a string argument, with the
  // same wording a number gets.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "invalid args `text` for command `echo_direct`: expected a string");
}

TEST_F(BusTest, OptionalArgumentsAcceptAbsentAndNull) {
  // Null counts as absent for an optional argument, so the handler sees has("count") as false.
  EXPECT_TRUE(call("echo_direct", json{{"text", "a"}, {"count", nullptr}}).ok);
  Reply r = call("echo_direct", json{{"text", "a"}, {"count", 3}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(json::parse(r.body)["count"], 3);
}

struct Refusal {
  const char* name;
  const char* command;
  json args;
  const char* expected;  // the exact text
};

// Each refusal is checked three ways: its exact text, that it is not shaped as a coded error, and
// that the handler never ran. Only echo_direct records its thread, so the last check has force
// only for the echo_direct cases.
TEST_F(BusTest, RefusalsAreTheShellsOwnTextAndNeverReachTheHandler) {
  // Lookup is case-sensitive. A null required key reads as missing. -1, 1.5 and true are all
  // refused for an integer. A top-level array is refused before any key is checked.
  const Refusal cases[] = {
      {"unknown", "fs_nothing", json::object(), "Command fs_nothing not found"},
      {"case matters", "ECHO_DIRECT", json{{"text", "a"}}, "Command ECHO_DIRECT not found"},
      {"missing", "echo_direct", json::object(),
       "invalid args `text` for command `echo_direct`: command echo_direct missing required key text"},
      {"null required", "echo_direct", json{{"text", nullptr}},
       "invalid args `text` for command `echo_direct`: command echo_direct missing required key text"},
      {"wrong type", "echo_direct", json{{"text", 5}},
       "invalid args `text` for command `echo_direct`: expected a string"},
      {"negative", "all_types", json{{"s", "x"}, {"n", -1}, {"b", true}, {"a", json::array()}},
       "invalid args `n` for command `all_types`: expected a non-negative integer"},
      {"fraction", "all_types", json{{"s", "x"}, {"n", 1.5}, {"b", true}, {"a", json::array()}},
       "invalid args `n` for command `all_types`: expected a non-negative integer"},
      {"bool as int", "all_types", json{{"s", "x"}, {"n", true}, {"b", true}, {"a", json::array()}},
       "invalid args `n` for command `all_types`: expected a non-negative integer"},
      {"string as bool", "all_types", json{{"s", "x"}, {"n", 1}, {"b", "true"}, {"a", json::array()}},
       "invalid args `b` for command `all_types`: expected a boolean"},
      {"object as array", "all_types", json{{"s", "x"}, {"n", 1}, {"b", true}, {"a", json::object()}},
       "invalid args `a` for command `all_types`: expected an array"},
      {"args not an object", "echo_direct", json::array({"text"}),
       "invalid args for command `echo_direct`: the arguments must be an object"},
  };
  for (const auto& c : cases) {
    // Cleared before every case, so a handler run left over from an earlier case cannot hide or
    // fake this one.
    direct_thread_ = {};
    Reply r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.body, c.expected) << c.name;
    EXPECT_FALSE(looks_coded(r.body)) << c.name;
    EXPECT_EQ(direct_thread_, std::thread::id{}) << c.name << ": the handler ran";
  }
}

// A CodedError from a handler travels as "code: message", the shape looks_coded accepts.
TEST_F(BusTest, FailuresTravelAsCodedErrorStrings) {
  Reply r = call("fails", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "enoent: no such file");
  EXPECT_TRUE(looks_coded(r.body));
}

TEST_F(BusTest, AFaultInABackgroundBodyBecomesEio) {
  EXPECT_EQ(call("throws", json::object()).body, "eio: background task failed: worker fault");
  EXPECT_EQ(call("throws_net", json::object()).body, "eio: the task failed: boom");
}

// dispatch_text takes the arguments as unparsed text. Malformed JSON must come back through the
// callback as a shell refusal rather than as a coded error.
TEST_F(BusTest, TextMessagesAreParsedSafely) {
  std::promise<Reply> p;
  bus_.dispatch_text("echo_direct", "{not json", [&](Reply r) { p.set_value(std::move(r)); });
  Reply r = p.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(looks_coded(r.body));
}

// Both commands run in the background. wait_for_peer blocks for up to 10 s until signal_peer runs.
// If the two ran one after the other, wait_for_peer would time out and reply eio, so first being
// ok proves they overlapped.
TEST_F(BusTest, BackgroundCallsRunConcurrently) {
  // One body waits for another to start: this only ends if they overlap.
  std::promise<void> started;
  auto started_f = started.get_future().share();
  // The shared_future is captured by value, so the body holds its own copy.
  table_.add({"wait_for_peer", {}, Runs::background, [started_f](const Args&) -> Result<json> {
                if (started_f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                  return CodedError{code::eio, "timed out"};
                }
                return json(true);
              }});
  // started is captured by reference. It outlives the body because the test only returns after
  // both replies are in.
  table_.add({"signal_peer", {}, Runs::background, [&started](const Args&) -> Result<json> {
                started.set_value();
                return json(true);
              }});
  std::promise<Reply> first;
  bus_.dispatch("wait_for_peer", json::object(), [&](Reply r) { first.set_value(std::move(r)); });
  // call blocks until signal_peer has finished and set the promise.
  EXPECT_TRUE(call("signal_peer", json::object()).ok);
  EXPECT_TRUE(first.get_future().get().ok);
}

struct OsCase {
  platform::ErrorKind kind;
  int raw;
  platform::ErrorSpace space;
  const char* code;
};

// For the first three kinds the kind alone decides the code. With kind other, the raw number is
// read in its ErrorSpace, so 32 gives eio under posix but eaccess under windows. not_a_directory
// has no code of its own and falls to eio.
TEST(OsErrorMapTest, OneRuleForEveryFileError) {
  using platform::ErrorKind;
  using platform::ErrorSpace;
  const OsCase cases[] = {
      {ErrorKind::not_found, 2, ErrorSpace::posix, code::enoent},
      {ErrorKind::permission_denied, 13, ErrorSpace::posix, code::eaccess},
      {ErrorKind::storage_full, 28, ErrorSpace::posix, code::enospc},
      {ErrorKind::other, 5, ErrorSpace::posix, code::eio},
      {ErrorKind::other, 32, ErrorSpace::posix, code::eio},  // 32 is EPIPE here, not a sharing violation
      {ErrorKind::other, 32, ErrorSpace::windows, code::eaccess},
      {ErrorKind::other, 33, ErrorSpace::windows, code::eaccess},
      {ErrorKind::other, 39, ErrorSpace::windows, code::enospc},
      {ErrorKind::other, 112, ErrorSpace::windows, code::enospc},
      {ErrorKind::other, 5, ErrorSpace::windows, code::eio},
      {ErrorKind::not_a_directory, 20, ErrorSpace::posix, code::eio},
  };
  for (const auto& c : cases) {
    // The fields are kind, raw number, OS text, then the space the number belongs to.
    platform::OsError e{c.kind, c.raw, "text", c.space};
    EXPECT_STREQ(os_error_code(e), c.code) << c.raw;
    // from_os_error keeps the OS text unchanged as the message.
    EXPECT_EQ(from_os_error(e).message, "text");
  }
}

// The pool grows while every thread is busy and gives the threads back once idle.
TEST(WorkerPoolSize, GrowsUnderLoadAndShrinksWhenIdle) {
  // Read against the checks below: up to 8 threads, and a floor of 1 that the pool returns to
  // after idling. The 50 ms keeps the wait for shrinking short.
  WorkerPool pool(8, std::chrono::milliseconds(50), 1);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 6; ++i) {
    // Each task counts itself in and then blocks until release. All six can only start if six
    // threads exist at once.
    pool.submit([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    // A bounded wait for all six tasks to be running.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == 6; }));
  }
  // With six tasks blocked the pool holds exactly six threads, so it grew only as far as the load
  // needed.
  EXPECT_EQ(pool.threads(), 6u);
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that every blocked task's wait predicate sees it after the notify.
    release = true;
  }
  cv.notify_all();
  pool.drain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to 5 s, because idle threads leave on their own schedule rather than at drain.
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.threads(), 1u);
  // And it still works, growing again as needed.
  std::atomic<int> done{0};
  // done is atomic because the three tasks may run on different pool threads.
  for (int i = 0; i < 3; ++i) pool.submit([&] { ++done; });
  pool.drain();
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace velmora
