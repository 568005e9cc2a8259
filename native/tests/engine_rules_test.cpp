// The engine's pure rules: extra flags, launch numbers, the command line and
// environment, the log filter and variant, the proxy's allow-list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/engine_flags.h"
#include "engine/engine_launch.h"
#include "engine/engine_locator.h"
#include "engine/engine_log.h"
#include "engine/proxy_rules.h"

namespace velmora::engine {
namespace {

using Strings = std::vector<std::string>;

// One row of the flag table: the raw extra flags, the two switches passed to
// normalise_extra_flags, and either the expected error wire text or the list the flags should
// become.
struct FlagCase {
  Strings extra;
  // Both switches go in as the options pair {embed, projector}; --pooling passes only with embed,
  // and --image-max-tokens only with projector set and embed unset.
  bool embed;
  bool projector;
  std::string error;  // "" when accepted
  // Accepted numbers come back as plain decimals, so "+08" is listed as "8"; the list is empty for
  // rejected rows.
  Strings normalised;
};

// The number rows show a split between two errors: text that is not a whole unsigned decimal ("+",
// "", "4x", " 4", twenty nines that overflow 64 bits) "needs a number", while anything that
// parses, even the lowest 64-bit value, gets the range message.
TEST(EngineFlags, TableOfCases) {
  const std::vector<FlagCase> cases = {
      {{}, false, false, "", {}},
      {{"--no-repack", "-nr"}, false, false, "", {"--no-repack", "-nr"}},
      {{"-np"}, false, false, "invalid_request: -np needs a number", {}},
      {{"-np", "17"}, false, false, "invalid_request: -np must be between 1 and 16", {}},
      {{"-np", "0"}, false, false, "invalid_request: -np must be between 1 and 16", {}},
      {{"--parallel", "+4"}, false, false, "", {"--parallel", "4"}},
      {{"-np", "+08"}, false, false, "", {"-np", "8"}},
      {{"-np", "-3"}, false, false, "invalid_request: -np must be between 1 and 16", {}},
      {{"-np", "+"}, false, false, "invalid_request: -np needs a number", {}},
      {{"-np", ""}, false, false, "invalid_request: -np needs a number", {}},
      {{"-np", "4x"}, false, false, "invalid_request: -np needs a number", {}},
      {{"-np", " 4"}, false, false, "invalid_request: -np needs a number", {}},
      {{"-np", "99999999999999999999"}, false, false, "invalid_request: -np needs a number", {}},
      {{"-np", "-9223372036854775808"}, false, false, "invalid_request: -np must be between 1 and 16", {}},
      {{"-cram", "0"}, false, false, "", {"-cram", "0"}},
      {{"--cache-ram", "65536"}, false, false, "", {"--cache-ram", "65536"}},
      {{"--cache-ram", "65537"}, false, false, "invalid_request: --cache-ram must be between 0 and 65536", {}},
      {{"--image-max-tokens", "512"}, false, true, "", {"--image-max-tokens", "512"}},
      {{"--image-max-tokens", "512"}, false, false, "eaccess: flag not allowed: --image-max-tokens", {}},
      {{"--image-max-tokens", "512"}, true, true, "eaccess: flag not allowed: --image-max-tokens", {}},
      {{"--image-max-tokens", "16385"}, false, true,
       "invalid_request: --image-max-tokens must be between 1 and 16384", {}},
      {{"--pooling", "last"}, true, false, "", {"--pooling", "last"}},
      {{"--pooling", "last"}, false, false, "eaccess: flag not allowed: --pooling", {}},
      {{"--pooling", "max"}, true, false, "invalid_request: --pooling: unknown value", {}},
      {{"--pooling", "LAST"}, true, false, "invalid_request: --pooling: unknown value", {}},
      {{"--pooling"}, true, false, "invalid_request: --pooling needs a value", {}},
      // The fixed arguments cannot be overridden, in any spelling.
      {{"--host", "0.0.0.0"}, false, false, "eaccess: flag not allowed: --host", {}},
      {{"--port=1"}, false, false, "eaccess: flag not allowed: --port=1", {}},
      {{"--NO-REPACK"}, false, false, "eaccess: flag not allowed: --NO-REPACK", {}},
      {{"-nr", "--api-key", "x"}, false, false, "eaccess: flag not allowed: --api-key", {}},
      // A value is consumed by its flag, so it is never read as a flag itself.
      {{"-np", "2", "-np", "3", "-nr"}, false, false, "", {"-np", "2", "-np", "3", "-nr"}},
  };
  for (const auto& c : cases) {
    // Prints the row's extra flags with any failure, since the rows carry no names of their own.
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    auto got = normalise_extra_flags(c.extra, {c.embed, c.projector});
    if (c.error.empty()) {
      // The streamed wire text shows why an expected acceptance was refused; an ASSERT here ends
      // the whole test, so rows after a failing one go unchecked.
      ASSERT_TRUE(got) << got.error().wire();
      EXPECT_EQ(*got, c.normalised);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().wire(), c.error);
    }
  }
}

// Unknown flags are echoed in the error, so the echo is cleaned and capped before it goes out.
TEST(EngineFlags, UnknownFlagIsShownShortAndWithoutControlCharacters) {
  // The line feed, escape byte and U+0085 are removed, leaving "--x" + "[31m" + 33 letters: 3 + 4
  // + 33 = 40 characters, the cap; message is the text without the "eaccess: " prefix that wire()
  // adds.
  auto got = normalise_extra_flags({"--x\n\x1b[31m\u0085" + std::string(60, 'a')}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "flag not allowed: --x[31m" + std::string(33, 'a'));
  // Characters, not bytes: a multi-byte letter counts once and is never cut.
  EXPECT_EQ(flag_for_message(std::string(39, 'b') + "\u00e9\u00e9"), std::string(39, 'b') + "\u00e9");
  // Each byte that is not valid UTF-8 becomes one U+FFFD replacement character.
  EXPECT_EQ(flag_for_message("\xff\xfe"), "\ufffd\ufffd");
}

// Context tokens, threads and the optional batch tokens each have an inclusive range; the rows
// test each bound and one step past it.
TEST(EngineLaunch, NumberRanges) {
  struct Case {
    LaunchNumbers n;
    std::string error;
  };
  const std::string ctx = "invalid_request: contextTokens must be between 256 and 1048576";
  const std::string thr = "invalid_request: threads must be between 1 and 256";
  const std::string bat = "invalid_request: batchTokens must be between 32 and 65536";
  // The 2^32 row shows that a context past 32 bits is reported as out of range rather than
  // wrapping; a batch of nullopt is always accepted.
  const std::vector<Case> cases = {
      {{256, 1, std::nullopt}, ""},          {{1'048'576, 256, 65'536}, ""},
      {{255, 1, std::nullopt}, ctx},         {{1'048'577, 1, std::nullopt}, ctx},
      {{4'294'967'296, 1, std::nullopt}, ctx}, {{4096, 0, std::nullopt}, thr},
      {{4096, 257, std::nullopt}, thr},      {{4096, 4, 32}, ""},
      {{4096, 4, 31}, bat},                  {{4096, 4, 65'537}, bat},
      // The first failing check wins.
      {{1, 0, 1}, ctx},                      {{4096, 0, 1}, thr},
  };
  for (const auto& c : cases) {
    auto got = check_launch_numbers(c.n);
    // An accepted check yields the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error().wire(), c.error) << c.n.context_tokens << " " << c.n.threads;
  }
}

// The fixed prefix (loopback host, port, no web UI, offline, log settings) comes first, then -c,
// -t and -tb (both from threads), then optional batch, flash attention, embedding and extras, then
// the model and the projector.
TEST(EngineLaunch, CommandLineInItsFixedOrder) {
  Launch chat;
  chat.port = 41234;
  chat.context_tokens = 8192;
  chat.threads = 6;
  chat.model_path = "/data/models/m.gguf";
  // With no projector path the list ends in --no-mmproj, and with the Launch defaults left unset
  // no -b, -ub or -fa appears.
  EXPECT_EQ(engine_arguments(chat),
            (Strings{"--host", "127.0.0.1", "--port", "41234", "--no-webui", "--offline", "--no-log-prefix",
                     "--log-verbosity", "4", "-c", "8192", "-t", "6", "-tb", "6", "-m", "/data/models/m.gguf",
                     "--no-mmproj"}));

  Launch full = chat;
  full.embed = true;
  full.batch_tokens = 512;
  full.flash_attention = false;
  full.extra = {"--pooling", "last"};
  full.projector_path = "/data/models/p.gguf";
  // batch_tokens is written twice, as -b and -ub with the same 512, and the extra flags sit after
  // --embedding and before -m.
  EXPECT_EQ(engine_arguments(full),
            (Strings{"--host", "127.0.0.1", "--port", "41234", "--no-webui", "--offline", "--no-log-prefix",
                     "--log-verbosity", "4", "-c", "8192", "-t", "6", "-tb", "6", "-b", "512", "-ub", "512", "-fa",
                     "off", "--embedding", "--pooling", "last", "-m", "/data/models/m.gguf", "--mmproj",
                     "/data/models/p.gguf"}));
  // Only the value after -fa changes between false and true, so the test finds the flag instead of
  // repeating the whole list.
  full.flash_attention = true;
  auto args = engine_arguments(full);
  auto fa = std::find(args.begin(), args.end(), "-fa");
  ASSERT_NE(fa, args.end());
  EXPECT_EQ(*(fa + 1), "on");
}

// Any host variable whose name starts with LLAMA_ in any letter case is dropped; "LLAMA" with no
// underscore and "MY_LLAMA_X" with the word inside are kept.
TEST(EngineLaunch, EnvironmentDropsEveryLlamaVariableAndCarriesTheKey) {
  const platform::EnvList host = {{"PATH", "/usr/bin"},         {"LLAMA_API_KEY", "stolen"},
                                  {"llama_arg_host", "0.0.0.0"}, {"Llama_Cache", "/x"},
                                  {"LLAMA", "kept: no underscore"}, {"MY_LLAMA_X", "kept"},
                                  {"HOME", "/root"}};
  auto env = engine_environment(host, "k3y");
  // The survivors keep their host order and LLAMA_API_KEY is appended last with the key passed in,
  // so a host value of it never reaches the engine.
  EXPECT_EQ(env, (platform::EnvList{{"PATH", "/usr/bin"},
                                    {"LLAMA", "kept: no underscore"},
                                    {"MY_LLAMA_X", "kept"},
                                    {"HOME", "/root"},
                                    {"LLAMA_API_KEY", "k3y"}}));
}

// Fifty calls must give fifty distinct 64-character keys of 0-9 and a-f; the set size catches any
// repeat.
TEST(EngineLaunch, ApiKeysAre64LowercaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = make_api_key();
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(EngineLog, FilterTable) {
  // The key is "f00d" followed by 60 'a', so it is easy to spot in the expected output.
  const std::string key = std::string(64, 'a').replace(0, 4, "f00d");
  struct Case {
    std::string line;
    std::optional<std::string> out;
  };
  // A line that names an API key (api_key, API_KEY, Api-Key) or is empty is dropped; each
  // occurrence of the key itself becomes "***"; the rest is cut to 2000 characters.
  const std::vector<Case> cases = {
      {"main: server is listening", "main: server is listening"},
      {"params: api_key = secret", std::nullopt},
      {"Using API_KEY from env", std::nullopt},
      {"header Api-Key: x", std::nullopt},
      {"the key is " + key + "!", "the key is ***!"},
      {key + key, "******"},
      {"", std::nullopt},
      {std::string(2500, 'x'), std::string(2000, 'x')},
      // Characters, not bytes: a cut never splits one.
      {std::string(1999, 'x') + "\u00e9\u00e9", std::string(1999, 'x') + "\u00e9"},
  };
  for (const auto& c : cases) {
    // Only the first 80 bytes of a failing line are printed, since two rows are thousands long.
    EXPECT_EQ(filter_log_line(c.line, key), c.out) << c.line.substr(0, 80);
  }
}

// The variant is read only from a "loaded CPU backend from" line whose file is ggml-cpu or
// libggml-cpu with a library suffix.
TEST(EngineLog, CpuVariantTable) {
  struct Case {
    std::string line;
    std::optional<std::string> variant;
  };
  // The name after "ggml-cpu-" becomes the variant, underscores and hyphens included; with no
  // suffix the variant is "base"; an empty suffix, a space or a dot in it gives nothing, and
  // trailing spaces after the path are ignored.
  const std::vector<Case> cases = {
      {"load_backend: loaded CPU backend from C:\\Program Files\\Velmora\\engine\\ggml-cpu-haswell.dll", "haswell"},
      {"load_backend: loaded CPU backend from /opt/velmora/engine/libggml-cpu-zen4.so", "zen4"},
      {"loaded CPU backend from ./libggml-cpu-sapphire_rapids-2.so  ", "sapphire_rapids-2"},
      {"loaded CPU backend from C:\\x\\ggml-cpu.dll", "base"},
      {"loaded CPU backend from /x/libggml-cpu.dylib", "base"},
      {"loaded CPU backend from /x/ggml-cpu-.dll", std::nullopt},
      {"loaded CPU backend from /x/ggml-cpu-has well.dll", std::nullopt},
      {"loaded CPU backend from /x/ggml-cpu-x.y.dll", std::nullopt},
      {"loaded CPU backend from /x/ggml-cuda.dll", std::nullopt},
      {"loaded CUDA backend from /x/ggml-cpu-haswell.dll", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_cpu_variant(c.line), c.variant) << c.line;
}

// The same naming rule applied to a library path alone: other ggml libraries, system libraries and
// the server binary have no CPU variant.
TEST(EngineLog, CpuVariantOfLoadedLibrary) {
  struct Case {
    std::string path;
    std::optional<std::string> variant;
  };
  const std::vector<Case> cases = {
      {"/opt/velmora/engine/libggml-cpu-zen4.so", "zen4"},
      {"C:\\Program Files\\Velmora\\engine\\ggml-cpu-alderlake.dll", "alderlake"},
      {"/opt/velmora/engine/libggml-cpu.so", "base"},
      {"/opt/velmora/engine/libggml-base.so.0.23.0", std::nullopt},
      {"/opt/velmora/engine/libggml.so.0.23.0", std::nullopt},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", std::nullopt},
      {"/opt/velmora/engine/llama-server", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_variant_of_library(c.path), c.variant) << c.path;
}

// Lines end at each line feed, with trailing carriage returns stripped; text may split anywhere
// across feed calls.
TEST(EngineLog, LinesAreSplitAtLineFeedsAcrossReads) {
  Strings lines;
  LineSplitter split([&lines](std::string l) { lines.push_back(std::move(l)); });
  split.feed("one\r\ntw");
  // "tw" from the first read joins "o" here to form "two", the blank line stays as "", and both
  // carriage returns of "three\r\r" go.
  split.feed("o\n\nthree\r\r\n");
  split.feed("bad \xff byte\nlast");
  EXPECT_EQ(lines, (Strings{"one", "two", "", "three", "bad \ufffd byte"}));
  // "last" has no line feed, so it is only delivered when finish() flushes it.
  split.finish();
  EXPECT_EQ(lines.back(), "last");
}

// A line of more than a MiB keeps its first 2000 characters after masking, as a short
// one does: a key that the cut falls into is still masked, and a mention of the key
// anywhere in the line, however far in, still drops it.
TEST(EngineLog, AnOverlongLineKeepsItsMaskedHead) {
  // The key is 4 + 32 = 36 characters, and its first four, "k3y-", are checked against every line
  // kept.
  const std::string key = "k3y-0123456789abcdef0123456789abcdef";
  const std::string mib(1 << 20, 'z');
  // Each case names itself, lists the reads fed in order, and gives the lines the filter keeps; no
  // finish() is called, so only lines ended by a line feed count.
  const struct {
    const char* name;
    std::vector<std::string> reads;
    Strings expected;
  } cases[] = {
      {"the key across the cut",
       {std::string(1998, 'x') + key, mib, "and more\nnext\n"},
       {std::string(1998, 'x') + "**", "next"}},
      {"read in small pieces", {std::string(1000, 'a'), std::string(300000, 'b'), mib, "\nnext\n"},
       {std::string(1000, 'a') + std::string(1000, 'b'), "next"}},
      {"a mention of the key far past the head", {mib, "... API_", "KEY=secret\nnext\n"}, {"next"}},
      {"a mention split at the head's end", {std::string(64 * 1024 - 3, 'q') + "api-", "key" + mib + "\nnext\n"}, {"next"}},
  };
  // Case one: 1998 'x' plus the 36-character key masks to 1998 'x' + "***", and the 2000-character
  // cut leaves "**", so the key is masked before the cut.
  for (const auto& c : cases) {
    Strings lines;
    // The sink runs each line through the filter and keeps only those not dropped, the same
    // pairing the engine log uses.
    LineSplitter split([&](std::string l) {
      if (auto kept = filter_log_line(l, key)) lines.push_back(std::move(*kept));
    });
    for (const auto& r : c.reads) split.feed(r);
    EXPECT_EQ(lines, c.expected) << c.name;
    // Guards against any part of the key surviving a cut, not just the whole key.
    for (const auto& l : lines) EXPECT_EQ(l.find(key.substr(0, 4)), std::string::npos) << c.name;
  }
}

// 250 pushes leave the newest kMaxLogLines, "l50" to "l249"; the tail joins the last kTailLines
// with " | ", so it starts at "l210".
TEST(EngineLog, RingKeepsTheNewest200AndTailsTheLast40) {
  LogRing ring;
  for (int i = 0; i < 250; ++i) ring.push("l" + std::to_string(i));
  auto all = ring.lines();
  ASSERT_EQ(all.size(), kMaxLogLines);
  EXPECT_EQ(all.front(), "l50");
  EXPECT_EQ(all.back(), "l249");
  const std::string tail = ring.tail(kTailLines);
  EXPECT_EQ(tail.substr(0, 9), "l210 | l2");
  EXPECT_EQ(tail.substr(tail.size() - 4), "l249");
  LogRing two;
  two.push("a");
  two.push("b");
  EXPECT_EQ(two.tail(40), "a | b");
  // With fewer lines than asked for the tail joins all of them, and an empty ring gives an empty
  // string.
  EXPECT_EQ(LogRing().tail(40), "");
}

// The extended-length prefix is removed only when a letter of either case and a colon follow it;
// UNC forms and a digit before the colon keep it.
TEST(EngineLocator, ExtendedPrefixOnlyBeforeADriveLetter) {
  EXPECT_EQ(strip_extended_prefix("\\\\?\\C:\\Program Files\\Velmora"), "C:\\Program Files\\Velmora");
  EXPECT_EQ(strip_extended_prefix("\\\\?\\d:\\x"), "d:\\x");
  EXPECT_EQ(strip_extended_prefix("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
  EXPECT_EQ(strip_extended_prefix("\\\\?\\1:\\x"), "\\\\?\\1:\\x");
  EXPECT_EQ(strip_extended_prefix("/opt/velmora"), "/opt/velmora");
}

TEST(EngineLocator, FirstFolderWithARegularFileWins) {
  namespace fs = std::filesystem;
  // Eight characters of a fresh key make the temporary folder name unlikely to clash with another
  // run.
  const fs::path base = fs::temp_directory_path() / ("velmora-locate-" + make_api_key().substr(0, 8));
  fs::create_directories(base / "a" / engine_executable_name());  // a folder of that name does not count
  fs::create_directories(base / "b");
  fs::create_directories(base / "c");
  std::ofstream(base / "b" / engine_executable_name()) << "x";
  std::ofstream(base / "c" / engine_executable_name()) << "x";
  // Folder "a" has only a directory of the executable's name and "missing" does not exist, so both
  // are passed over; "b" wins even though "c" also has the file.
  EXPECT_EQ(locate_engine({base / "a", base / "missing", base / "b", base / "c"}),
            base / "b" / engine_executable_name());
  // With no folder holding a regular file of that name the search gives nullopt.
  EXPECT_EQ(locate_engine({base / "a", base / "missing"}), std::nullopt);
  fs::remove_all(base);
}

// Only listed paths pass, compared exactly and with case; an optional query after one "?" may hold
// up to 256 characters, none of them "%", space or another "?".
TEST(ProxyRules, Targets) {
  struct Case {
    std::string target;
    bool allowed;
  };
  // A slot path takes exactly one segment after "/slots/", as in "/slots/0"; an empty one, a
  // second one and the dotted rows are refused, as are fragments and absolute URLs.
  const std::vector<Case> cases = {
      {"/health", true},
      {"/props", true},
      {"/completion", true},
      {"/tokenize", true},
      {"/detokenize", true},
      {"/apply-template", true},
      {"/v1/chat/completions", true},
      {"/v1/chat/completions?x=1", true},
      {"/v1/chat/completions?stream=true&n_probs=0", true},
      {"/v1/chat/completions/", false},
      {"/v1//embeddings", false},
      {"/v1/embeddings", true},
      {"/slots", true},
      {"/slots/0?action=save", true},
      {"/slots/0?action=erase&x-y.z_w=1", true},
      {"/slots/0/1", false},
      {"/slots/", false},
      {"/slots/..", false},
      {"/slots/a..b", false},
      {"/v1/chat/completions?" + std::string(256, 'a'), true},
      {"/v1/chat/completions?" + std::string(257, 'a'), false},
      {"/v1/chat/completions?a=%20", false},
      {"/v1/chat/completions?a b", false},
      {"/v1/chat/completions?a=1?b", false},
      {"/v1/chat/completions?", true},
      {"/metrics", false},
      {"/", false},
      {"", false},
      {"health", false},
      {"/Health", false},
      {"/health#x", false},
      {"/health%2F", false},
      {"http://127.0.0.1/health", false},
  };
  for (const auto& c : cases) EXPECT_EQ(target_allowed(c.target), c.allowed) << c.target;
}

// The request id is checked first, then the method, then the path, then the body, and the first
// failure decides the error.
TEST(ProxyRules, RequestChecksInOrder) {
  struct Case {
    std::string request_id;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::string error;
  };
  // 128 characters is the longest id accepted; 129 fails, as do an empty id and one holding a tab
  // or U+0085.
  const std::string ok_id(128, 'r');
  // Only uppercase GET and POST pass; a GET with any body, even an empty one, is refused, and a
  // POST body may be up to kMaxProxyBodyBytes inclusive.
  const std::vector<Case> cases = {
      {ok_id, "POST", "/v1/chat/completions", "{}", ""},
      {ok_id + "r", "POST", "/v1/chat/completions", "{}", "invalid_request: requestId is empty or too long"},
      {"", "GET", "/health", std::nullopt, "invalid_request: requestId is empty or too long"},
      {"a\tb", "GET", "/health", std::nullopt, "invalid_request: requestId is empty or too long"},
      {"a\u0085b", "GET", "/health", std::nullopt, "invalid_request: requestId is empty or too long"},
      // The method is checked before the path.
      {"r", "DELETE", "/nope", std::nullopt, "eaccess: method not allowed"},
      {"r", "post", "/v1/chat/completions", std::nullopt, "eaccess: method not allowed"},
      {"r", "GET", "/nope", std::nullopt, "eaccess: path not allowed"},
      {"r", "GET", "/props", "{}", "invalid_request: only a POST has a body"},
      {"r", "GET", "/props", "", "invalid_request: only a POST has a body"},
      {"r", "POST", "/completion", std::string(kMaxProxyBodyBytes, ' '), ""},
      {"r", "POST", "/completion", std::string(kMaxProxyBodyBytes + 1, ' '),
       "invalid_request: the request body is too large"},
  };
  for (const auto& c : cases) {
    auto got = check_fetch_request(c.request_id, c.method, c.target, c.body);
    EXPECT_EQ(got ? std::string() : got.error().wire(), c.error) << c.method << " " << c.target.substr(0, 40);
  }
}

}  // namespace
}  // namespace velmora::engine
