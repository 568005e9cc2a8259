// The webview shell: a window with an embedded browser (or, in browser mode, an
// HTTP server on loopback) that serves the embedded UI, carries command messages
// from the page to the host and events back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"

namespace velmora::platform {

struct ServedFile {
  std::string_view bytes;  // lives as long as the process (embedded)
  std::string_view mime;
};

struct ShellReply {
  bool ok = false;
  std::string body;  // JSON text when ok, else the rejection text
  bool bytes = false;  // ok, and `body` holds a binary result's raw bytes
};

struct ShellConfig {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::filesystem::path webview_dir;  // the browser profile
  std::string browser_arguments;
  std::string content_security_policy;
  std::string bridge_key;  // every command message must carry it
  std::string entry_page;  // e.g. "index.html"
  std::string start_fragment;  // the window opens the entry page at this #fragment
  bool developer_tools = false;

  // Embedded UI files by name ("index.html", "fonts/x.ttf").
  std::function<std::optional<ServedFile>(std::string_view name)> serve_file;
  // The asset protocol: a file on disk the page may show as an image, or nothing.
  std::function<std::optional<std::filesystem::path>(std::string_view path)> resolve_asset;
  // The navigation rule over the URL about to be loaded.
  std::function<bool(std::string_view url)> allow_navigation;
  // A command from the page, after the bridge key was checked. `reply` may be
  // called from any thread, exactly once.
  std::function<void(std::string_view command, nlohmann::json args,
                     std::function<void(ShellReply)> reply)>
      on_command;
  // The same for a shell that carries bytes as they are: `args` may hold binary
  // values, and a binary result comes back as raw bytes (`ShellReply::bytes`).
  std::function<void(std::string_view command, nlohmann::json args,
                     std::function<void(ShellReply)> reply)>
      on_bytes_command;
  // Drag and drop of files over the window, on the UI thread: over/leave, and the
  // dropped paths (raw bytes) in the order of the drop.
  std::function<void(bool over)> on_drag_over;
  std::function<void(std::vector<std::string> paths)> on_drop;
  // The dialog commands' slot: the window fills it with its native dialogs,
  // owned by the window. Browser mode leaves it to whoever made it.
  std::shared_ptr<DialogSlot> dialogs;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop until the window closes (or the server stops). Returns
  // false when the shell could not start or ended with an error.
  virtual bool run() = 0;
  // Thread-safe; delivered to every listener of `event` in the page.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Thread-safe; makes run() return.
  virtual void stop() = 0;
};

// The GTK window with WebKit. Null when no display can be opened.
std::unique_ptr<Shell> make_window_shell(ShellConfig config, std::string* error);

// Whether the window serves the app from its own scheme (velmora://localhost) rather
// than from a local host name over http(s).
bool window_serves_own_scheme();

struct ServeOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Called once the server listens, with the address to open (carrying the key).
  std::function<void(const std::string& url)> on_listening;
};
std::unique_ptr<Shell> make_http_shell(ShellConfig config, ServeOptions options, std::string* error);

#ifdef _WIN32
// Asks the system to open `url` in the user's default browser (browser mode
// stands in for the window there); false when it could not be asked.
bool open_in_default_browser(const std::string& url);
#endif

}  // namespace velmora::platform
