// Process start: the app data root and browser profile, the bridge key, the
// command table, then the window (or browser mode) until it closes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/app_commands.h"
#include "app/asset_scope.h"
#include "app/assets.h"
#include "app/browser_config.h"
#include "bus/bus.h"
#include "bus/command_table.h"
#include "bus/events.h"
#include "app/navigation.h"
#include "bus/z85.h"
#include "engine/engine_commands.h"
#include "net/net_commands.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "sandbox/app_root.h"
#include "sandbox/drops.h"
#include "sandbox/fs_commands.h"
#include "sandbox/imports_commands.h"
#include "store/db_commands.h"
#include "store/secret_commands.h"

namespace {

using namespace velmora;

constexpr const char* kRunFailure = "error while running Velmora";

// Command-line choices; parse_options fills it and main reads it before building the shell.
struct Options {
  // Browser mode serves the app over local http instead of opening a window; it is always set on
  // Windows.
  bool serve = false;
  std::string page;  // an in-app page to open instead of the start page
  // Zero lets the http shell pick any free port; parse_options never stores zero itself.
  std::uint16_t port = 0;
  std::string dialog_script;  // tests: browser mode's open/save dialogs answer from this file
  bool open_browser = true;   // Windows: browser mode opens the default browser
};

// On Windows only the browser-mode text is printed before returning; other builds print the window
// usage.
void usage() {
#ifdef _WIN32
  // No window in this build yet: browser mode is how the app is used.
  std::puts(
      "usage: velmora [--serve] [--port N] [--no-open]\n"
      "  (no option)  serve the app on 127.0.0.1 and open it in the default browser\n"
      "  --serve      the same (this build has no window yet)\n"
      "  --port N     the port to serve on (default: any free port)\n"
      "  --no-open    print the address only; do not open a browser\n"
      "  --dialog-script FILE  for tests: answer open and save dialogs from FILE\n"
      "               instead of cancelling them, and take drops from the\n"
      "               script_drop command");
  return;
#endif
  std::puts(
      "usage: velmora [--serve [--port N]]\n"
      "  (no option)  open the Velmora window\n"
      "  --serve      serve the app on 127.0.0.1 for a browser and print its address\n"
      "  --port N     the port for --serve (default: any free port)\n"
      "  --page NAME  open the window on an in-app check page: bench (command-bus\n"
      "               figures), send-bench (the app itself, timing Send to the\n"
      "               first word), documents-bench (reading and indexing a PDF\n"
      "               left in tmp/), download-bench (downloading and verifying the\n"
      "               files listed in cache/download-bench.json), escape-check\n"
      "               (navigation and pop-up refusals) or bus-check (the command\n"
      "               bus's byte path)\n"
      "  --dialog-script FILE  with --serve, for tests: answer open and save dialogs\n"
      "               from FILE instead of cancelling them, and take drops from the\n"
      "               script_drop command");
}

// Returns false for an unknown option, a value option given last without its value, a bad port or
// page, or a dialog script without browser mode. --help and --version print and end the process at
// once.
bool parse_options(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--serve") {
      out.serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      // The whole argument must be a decimal number from 1 to 65535: "80x" stops at 'x' and "0" is
      // refused, so zero keeps meaning any free port.
      if (end == nullptr || *end != '\0' || v == 0 || v > 65535) return false;
      out.port = static_cast<std::uint16_t>(v);
    } else if (arg == "--page" && i + 1 < argc) {
      out.page = argv[++i];
      // Only these six page names are accepted, the same names usage lists.
      if (out.page != "bench" && out.page != "send-bench" && out.page != "documents-bench" && out.page != "download-bench" &&
          out.page != "escape-check" && out.page != "bus-check") {
        return false;
      }
#ifdef _WIN32
    } else if (arg == "--no-open") {
      // This option is recognised only in Windows builds; elsewhere --no-open falls to the
      // unknown-option branch.
      out.open_browser = false;
#endif
    } else if (arg == "--dialog-script" && i + 1 < argc) {
      out.dialog_script = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      std::exit(0);
    } else if (arg == "--version") {
      std::puts(VELMORA_VERSION);
      std::exit(0);
    } else {
      return false;
    }
  }
#ifdef _WIN32
  // Set after the loop, so Windows runs browser mode whether or not --serve was given.
  out.serve = true;
#endif
  // Scripted dialogs exist for browser-mode tests only; the window always shows real ones.
  return out.dialog_script.empty() || out.serve;
}

// Events may be emitted before the shell exists and from any thread.
class ShellEvents final : public EventSink {
 public:
  // Called once the shell exists; until then emit finds null and drops the event.
  void attach(platform::Shell* shell) { shell_.store(shell); }
  void emit(std::string_view event, const json& payload) override {
    if (auto* s = shell_.load()) s->emit(event, payload);
  }

 private:
  // Atomic because emit runs on worker threads while main attaches the shell.
  std::atomic<platform::Shell*> shell_{nullptr};
};

Status create_webview_folder(const std::filesystem::path& root) {
  auto made = platform::create_dirs(root / "webview");
  // Any failure to create the folder becomes an eio error carrying the platform's text.
  if (!made) return CodedError{code::eio, "cannot create the webview folder: " + made.error().text};
  return {};
}

// Prints the message to stderr, flushes it and ends with status 1; every start-up failure goes
// through here.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    // Status 2 after the usage text marks a bad command line, apart from start-up failures (1).
    return 2;
  }

  // Start-up order: find the root, create its webview folder, then make the root private. Any
  // failure ends the process before a shell exists.
  auto root = sandbox::app_root();
  if (!root) stop("the local app data folder is not available: " + root.error().message);
  if (auto made = create_webview_folder(*root); !made) {
    stop("the local app data folder is not available: " + made.error().message);
  }
  // Made private, or repaired if an earlier run or another program left it open.
  if (auto made = sandbox::make_root_private(*root); !made) {
    stop("the local app data folder is not available: " + made.error().message);
  }
  const std::filesystem::path webview_dir = *root / "webview";
  const std::string browser_args = browser::browser_arguments();
  // Both variables are set before either shell is built, so the embedded browser that reads them
  // finds the profile folder and the switch list.
  if (auto err = platform::set_env("WEBVIEW2_USER_DATA_FOLDER", platform::path_utf8(webview_dir))) stop(err->text);
  if (auto err = platform::set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", browser_args)) stop(err->text);

  // One key for this run, handed to the shell as config.bridge_key.
  const std::string key = make_bridge_key();

  // Lives until the process ends: worker threads may still answer while it exits.
  auto* table = new CommandTable();
  auto* pool = new WorkerPool();
  auto* bus = new Bus(*table, *pool);
  auto* events = new ShellEvents();
  (void)events;
  // Each command asks for the root afresh through this function rather than holding the path found
  // above.
  RootFn root_fn = [] { return sandbox::app_root(); };
  auto engines = engine::register_engine_commands(*table, *events, {{}, root_fn, {}});
  AppCommandOptions app_options;
  // Captures the engines handle by copy. With no existing supervisor it reports an empty list;
  // otherwise it reports each live pid converted to ProcessId.
  app_options.engine_pids = [engines] {
    std::vector<ProcessId> pids;
    if (auto supervisor = engines->existing()) {
      for (auto pid : supervisor->live_pids()) pids.push_back(static_cast<ProcessId>(pid));
    }
    return pids;
  };
  register_app_commands(*table, root_fn, std::move(app_options));
  sandbox::register_fs_commands(*table, root_fn);
  auto dialogs = std::make_shared<platform::DialogSlot>();
  auto* drag_drop = new sandbox::DragDrop(*events);
  // The same dialog slot goes to the import commands and to the shell config, so a scripted set
  // placed in it later reaches both.
  sandbox::register_import_commands(*table, {root_fn, dialogs, &drag_drop->registry(), {}});
  // Only with --dialog-script, which parse_options allows in browser mode only.
  if (!options.dialog_script.empty()) {
    // Browser mode has no window to drop on: scripted tests drop through this,
    // exactly as the window's drop handler would.
    table->add({"script_drop", {{"paths", ArgType::array}}, Runs::direct, [drag_drop](const Args& a) -> Result<json> {
                  std::vector<std::string> paths;
                  // Non-string entries are skipped; an empty array still drives drag_over and
                  // drop.
                  for (const auto& p : a.raw("paths")) {
                    if (p.is_string()) paths.push_back(p.get<std::string>());
                  }
                  drag_drop->drag_over(true);
                  drag_drop->drop(paths);
                  return json(nullptr);
                }});
  }
  store::register_db_commands(*table, root_fn);
  store::register_secret_commands(*table);
  net::register_net_commands(*table, *events);

  platform::ShellConfig config;
  config.title = std::string(browser::kTitle);
  config.width = browser::kWidth;
  config.height = browser::kHeight;
  config.min_width = browser::kMinWidth;
  config.min_height = browser::kMinHeight;
  config.webview_dir = webview_dir;
  config.browser_arguments = browser_args;
  config.content_security_policy = browser::content_security_policy();
  config.bridge_key = key;
  config.entry_page = std::string(browser::kEntryPage);
  config.start_fragment = options.page;
#ifdef VELMORA_DEVTOOLS
  config.developer_tools = true;
#endif
  // Serves the compiled-in UI files by name; an unknown name gives no file.
  config.serve_file = [](std::string_view name) -> std::optional<platform::ServedFile> {
    auto asset = assets::find(name);
    if (!asset) return std::nullopt;
    return platform::ServedFile{asset->bytes, asset->mime};
  };
  // Copied out of the Result so the lambda owns its own root path.
  const std::filesystem::path root_path = *root;
  config.resolve_asset = [root_path](std::string_view path) { return resolve_asset_path(root_path, path); };
  // The platform decides which origin this window uses, and navigation_allowed accepts only that
  // one.
  const AppOrigin served = platform::window_serves_own_scheme() ? AppOrigin::own_scheme : AppOrigin::local_host;
  config.allow_navigation = [served](std::string_view url) { return navigation_allowed(url, served); };
  config.dialogs = dialogs;
  config.on_drag_over = [drag_drop](bool over) { drag_drop->drag_over(over); };
  config.on_drop = [drag_drop](std::vector<std::string> paths) { drag_drop->drop(paths); };
  // Adapts the bus reply to the shell reply, passing the ok flag and body.
  config.on_command = [bus](std::string_view command, json args,
                            std::function<void(platform::ShellReply)> reply) {
    bus->dispatch(command, std::move(args), [reply = std::move(reply)](Reply r) { reply({r.ok, std::move(r.body)}); });
  };
  // Same as on_command, but asks the bus for the raw-bytes result form and forwards its bytes as
  // well.
  config.on_bytes_command = [bus](std::string_view command, json args,
                                  std::function<void(platform::ShellReply)> reply) {
    bus->dispatch(
        command, std::move(args),
        [reply = std::move(reply)](Reply r) { reply({r.ok, std::move(r.body), r.bytes}); }, ResultForm::raw_bytes);
  };

  std::string error;
  std::unique_ptr<platform::Shell> shell;
  if (options.serve) {
    platform::ServeOptions serve;
    serve.port = options.port;
    // Scripted dialogs go into the shared slot before the http shell is made.
    if (!options.dialog_script.empty()) dialogs->set(platform::make_scripted_dialogs(options.dialog_script));
    // Prints the listening address and flushes it so a caller reading stdout sees it at once. The
    // browser is opened only on Windows, and only when --no-open was not given.
    serve.on_listening = [open = options.open_browser](const std::string& url) {
      std::printf("Velmora is running at %s\n", url.c_str());
      std::fflush(stdout);
#ifdef _WIN32
      if (open && !platform::open_in_default_browser(url)) {
        std::fprintf(stderr, "could not open a browser: open the address above in one\n");
      }
#else
      (void)open;
#endif
    };
    shell = platform::make_http_shell(std::move(config), std::move(serve), &error);
  } else {
    // The window's own set-up makes sure of the profile folder once more.
    if (auto made = create_webview_folder(*root); !made) stop(std::string(kRunFailure) + ": " + made.error().wire());
    shell = platform::make_window_shell(std::move(config), &error);
  }
  // The shell's error text is appended only when it gave one.
  if (!shell) stop(std::string(kRunFailure) + (error.empty() ? "" : ": " + error));
  // Attached only now; events emitted during command registration or shell creation reach no one.
  events->attach(shell.get());

  // Blocks for the life of the window or server; false means the run failed.
  bool ok = shell->run();
  // Flushed by hand because std::_Exit at the end skips stdio flushing.
  std::fflush(stdout);
  // The engines die with the process anyway; ending them first is tidier.
  platform::kill_all_children();
  // A failed run exits with status 1 after the children have been ended.
  if (!ok) stop(kRunFailure);
  // Skip destructors: background commands may still be finishing on worker threads.
  std::_Exit(0);
}
