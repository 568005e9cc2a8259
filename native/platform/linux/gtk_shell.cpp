// The window shell on Linux: GTK 3 with a WebKitGTK view on the embedded UI.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge_protocol.h"
#include "platform/event_queue.h"
#include "platform/linux/gtk_dialogs.h"
#include "platform/json_text.h"
#include "platform/linux/gtk_main_thread.h"
#include "platform/shell.h"

namespace velmora::platform {

namespace {

// Name of the script message handler. It is also built into the injected script and written
// literally as the detail of the signal connected in setup, so all three must stay the same.
constexpr const char* kHandlerName = "velmora";

WebKitSettings* settings_of(WebKitWebView* view) { return webkit_web_view_get_settings(view); }

// Owns the GTK window and its web view. Page loads on the velmora scheme go to serve_app, loads on
// the asset scheme go to serve_asset, and script messages go to on_script_message. Events travel
// the other way through emit and deliver_events. Every WebKit call happens on the GTK main thread,
// and callbacks from workers are sent back there with on_main_thread.
class GtkShell final : public Shell {
 public:
  // header_key_ is derived from config_.bridge_key, which has already been moved in. This works
  // only because config_ is declared before header_key_, so that declaration order must be kept.
  explicit GtkShell(ShellConfig config)
      : config_(std::move(config)), header_key_(key_header_value(config_.bridge_key)) {}

  // Clears view_ under the same lock deliver_events takes, so a delivery that runs after this
  // point finds no view and skips its batch.
  ~GtkShell() override {
    std::lock_guard lock(mu_);
    view_ = nullptr;
  }

  // Must succeed before run: it builds the web context, view and window that run shows. On failure
  // it writes a reason into error when error is given.
  bool setup(std::string* error);
  bool run() override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  // Only posts the quit to the main loop, so any thread may call it. gtk_main then returns inside
  // run.
  void stop() override {
    on_main_thread([] { gtk_main_quit(); });
  }

 private:
  // Each static callback receives the GtkShell as its gpointer, registered as user data in setup.
  static void serve_app(WebKitURISchemeRequest* request, gpointer self);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  // Returning null means no new web view is created for window.open or target=_blank requests.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer self);

  // Answers with status 200, the app's standard headers and, when document is true, the content
  // security policy.
  void respond(WebKitURISchemeRequest* request, std::string_view bytes, std::string_view mime, bool document);
  void serve_command(WebKitURISchemeRequest* request, std::string_view escaped_name);
  void deliver_events();

  ShellConfig config_;
  // Compared against the key header of every byte command; computed once at construction.
  std::string header_key_;  // the key as the byte commands' header carries it
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Guards view_ between run or the destructor, which clear it, and deliver_events, which uses it.
  std::mutex mu_;
  EventQueue events_;
  // Set by on_drag_drop and matched and cleared by on_drag_data, so only the data requested for
  // that drop is taken from WebKit.
  GdkDragContext* file_drop_ = nullptr;  // a drop of files waiting for its data (UI thread only)
};

// The app's answers are never sniffed or cached; `headers` and `response` are used up.
void finish_with_headers(WebKitURISchemeRequest* request, WebKitURISchemeResponse* response, SoupMessageHeaders* headers,
                         const char* mime) {
  // nosniff and no-store go on every app answer. Asset answers are built in serve_asset without
  // this helper.
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's reference; the request now holds the response.
  g_object_unref(response);
}

void GtkShell::respond(WebKitURISchemeRequest* request, std::string_view bytes, std::string_view mime,
                       bool document) {
  // The stream reads the bytes where they lie and is given no function to free them.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  // WebKit takes the bare type here; a "; charset=" parameter makes it unrecognisable.
  std::string mime_text(mime.substr(0, mime.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime_text.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only documents get the policy header; scripts, styles and images are sent without it.
  if (document) {
    soup_message_headers_append(headers, "Content-Security-Policy", config_.content_security_policy.c_str());
  }
  // The header set replaces what set_content_type gave, so the type goes in here too.
  finish_with_headers(request, response, headers, std::string(mime).c_str());
  // The response holds its own reference to the stream, so this one can go.
  g_object_unref(stream);
}

// An answer the response owns (it may outlive the caller's text).
void finish_owned(WebKitURISchemeRequest* request, int status, std::string body, const char* mime) {
  // The body moves to the heap and is freed by the GBytes free function when the last reference to
  // the bytes is dropped, which may happen after this function returns.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // Error and command answers get a fresh header set with no security policy header.
  finish_with_headers(request, response, soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE), mime);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request body, whole; nullopt past the size limit.
std::optional<std::vector<std::uint8_t>> read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request with no body stream counts as an empty body, not as a refusal.
  if (stream == nullptr) return body;
  // Sized once from the declared length, read in large pieces: a 4 MiB body is one copy.
  const goffset declared = headers != nullptr ? soup_message_headers_get_content_length(headers) : 0;
  // A declared length above the limit reserves nothing, so a false Content-Length cannot force a
  // large allocation before any byte is read.
  if (declared > 0 && static_cast<std::uint64_t>(declared) <= kMaxMessageBytes) body.reserve(static_cast<std::size_t>(declared));
  bool fits = true;
  for (;;) {
    // The buffer grows by doubling, starting at 64 KiB when nothing is reserved: 64 KiB, then 128
    // KiB, and so on.
    if (body.size() == body.capacity()) body.reserve(std::max<std::size_t>(body.capacity() * 2, 1 << 16));
    const std::size_t at = body.size();
    // Resizes up to the capacity so the read can write into the tail, then shrinks back to the
    // bytes actually read.
    body.resize(body.capacity());
    gssize n = g_input_stream_read(stream, body.data() + at, body.size() - at, nullptr, nullptr);
    body.resize(at + static_cast<std::size_t>(std::max<gssize>(n, 0)));
    // End of stream (0) and a read error (negative) both end the loop, and the bytes read so far
    // are kept.
    if (n <= 0) break;
    // The check runs after each read, so a body exactly at kMaxMessageBytes fits and one byte more
    // gives nullopt.
    if (body.size() > kMaxMessageBytes) {
      fits = false;
      break;
    }
  }
  g_object_unref(stream);
  if (!fits) return std::nullopt;
  return body;
}

// Commands whose bytes cross as they are: a script message carries only text, so
// base64 inside JSON would cost every byte twice. The request names the command in
// its path and carries the key and the arguments in headers; the body fills one
// argument, and a binary result is the answer's body.
void GtkShell::serve_command(WebKitURISchemeRequest* request, std::string_view escaped_name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // A missing header, or a request without headers, reads as the empty string.
  auto header = [headers](const char* name) -> std::string {
    const char* v = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
    return v != nullptr ? v : "";
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Anything but a POST carrying the right key is refused with 403 before the name, the arguments
  // or the body are read.
  if (method == nullptr || std::string_view(method) != "POST" || !keys_equal(header(kKeyHeader), header_key_)) {
    finish_owned(request, 403, "Message refused: the bridge key is missing or wrong", "text/plain");
    return;
  }
  std::string name;
  std::string args_text;
  // g_uri_unescape_string gives null for a malformed escape. The name then stays empty and is
  // refused with 400 below.
  if (char* n = g_uri_unescape_string(std::string(escaped_name).c_str(), nullptr)) {
    name = n;
    g_free(n);
  }
  // If the arguments header fails to unescape, parse_bridge_args receives an empty string.
  if (char* a = g_uri_unescape_string(header(kArgsHeader).c_str(), nullptr)) {
    args_text = a;
    g_free(a);
  }
  if (name.empty()) {
    finish_owned(request, 400, "Message refused: the command name is missing", "text/plain");
    return;
  }
  auto parsed = parse_bridge_args(args_text);
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    finish_owned(request, 400, *refusal, "text/plain");
    return;
  }
  auto& args = std::get<nlohmann::json>(parsed);
  const std::string bytes_key = header(kBytesHeader);
  // The bytes header names the argument that receives the body as a JSON binary value. Without
  // that header the body is never read.
  if (!bytes_key.empty()) {
    auto body = read_body(request, headers);
    if (!body) {
      finish_owned(request, 413, "Message refused: it is larger than the shell accepts", "text/plain");
      return;
    }
    // Binary arguments can only be added under a key of an object, so array or scalar arguments
    // are refused.
    if (!args.is_object()) {
      finish_owned(request, 400, "Message refused: the arguments are not valid JSON", "text/plain");
      return;
    }
    args[bytes_key] = nlohmann::json::binary(std::move(*body));
  }
  // Keeps the request alive until the reply, which may come later from any thread. The matching
  // unref runs on the main thread once the answer is sent.
  g_object_ref(request);
  config_.on_bytes_command(name, std::move(args), [request](ShellReply r) {
    on_main_thread([request, r = std::move(r)]() mutable {
      // A command's own failure is an answer in the envelope, as in browser mode.
      if (!r.ok) {
        // A failure's body is text quoted by dump_json, so "no such file" becomes
        // {"ok":false,"error":"no such file"}.
        finish_owned(request, 200, R"({"ok":false,"error":)" + dump_json(r.body) + "}", "application/json");
      } else if (r.bytes) {
        finish_owned(request, 200, std::move(r.body), "application/octet-stream");
      } else {
        // A success's body is already JSON and is spliced in unquoted: a body of 42 becomes
        // {"ok":true,"value":42}.
        finish_owned(request, 200, R"({"ok":true,"value":)" + r.body + "}", "application/json");
      }
      g_object_unref(request);
    });
  });
}

void GtkShell::serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Leading slashes are stripped, so "/ipc/save%20as" becomes "ipc/save%20as", and the command
  // part handed on is "save%20as".
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.remove_prefix(1);
  // Without an on_bytes_command callback, ipc paths are looked up as ordinary files.
  if (path.starts_with("ipc/") && self->config_.on_bytes_command) {
    self->serve_command(request, path.substr(4));
    return;
  }
  if (path.empty()) path = self->config_.entry_page;
  // With no serve_file callback every path is not found.
  auto file = self->config_.serve_file ? self->config_.serve_file(path) : std::nullopt;
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // Any text/html type, with or without parameters, counts as a document and so receives the
  // policy header.
  self->respond(request, file->bytes, file->mime, file->mime.starts_with("text/html"));
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The path is unescaped before resolve_asset sees it. A malformed escape gives null and then not
  // found.
  char* decoded = g_uri_unescape_string(raw_path, nullptr);
  std::optional<std::filesystem::path> file;
  if (decoded != nullptr && self->config_.resolve_asset) file = self->config_.resolve_asset(decoded);
  g_free(decoded);
  gchar* contents = nullptr;
  gsize length = 0;
  // The whole file is read into memory. A path that resolve_asset rejects and a file that cannot
  // be read both answer not found.
  if (!file || !g_file_get_contents(file->c_str(), &contents, &length, nullptr)) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream takes the contents and frees them with g_free when it is done.
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  gboolean uncertain = FALSE;
  // The type is guessed from the file name and its contents. When GIO has no MIME type for the
  // guess, application/octet-stream is sent.
  gchar* type = g_content_type_guess(file->c_str(), reinterpret_cast<const guchar*>(contents), length, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  webkit_uri_scheme_response_set_content_type(response, mime != nullptr ? mime : "application/octet-stream");
  g_free(mime);
  g_free(type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Only a string is accepted: the bridge sends its JSON as text, and anything else is refused
  // before parsing.
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "Message refused: it is not a JSON object");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // Parsed with the bridge key, so a message gets here as either a command with its arguments or a
  // refusal text.
  auto parsed = parse_bridge_message(text, self->config_.bridge_key);
  g_free(text);
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    webkit_script_message_reply_return_error_message(reply, refusal->c_str());
    return TRUE;
  }
  auto& msg = std::get<BridgeMessage>(parsed);
  JSCContext* context = jsc_value_get_context(value);
  // The reply and its JavaScript context are kept alive until the answer. The main-thread lambda
  // releases both.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Background commands answer from a worker thread: hop back before touching WebKit.
  self->config_.on_command(msg.command, std::move(msg.args), [reply, context](ShellReply r) {
    on_main_thread([reply, context, r = std::move(r)]() {
      if (r.ok) {
        // A success is returned to the page as a string holding r.body; a failure becomes an error
        // carrying r.body as its message.
        JSCValue* result = jsc_value_new_string(context, r.body.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, r.body.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  // TRUE tells WebKit this handler answers the message, here later through the reply.
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Without an allow_navigation callback every navigation is ignored, including the first
      // load.
      if (uri != nullptr && self->config_.allow_navigation && self->config_.allow_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing the page cannot display is ever handed to a download.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A response the view cannot display is ignored instead of being handed to a download.
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // Every other decision type is ignored.
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                   gpointer) {
  // Keep editing actions; drop navigation, reload, new windows, downloads and the inspector.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // TRUE when nothing is left, so no empty menu appears; FALSE shows the trimmed menu.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Interned once; repeated calls return the same atom.
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Files dragged in from another program. Drags that start inside the page (a
// link, a selection) stay WebKit's own.
bool is_file_drag(GdkDragContext* context) {
  // A drag with a source widget started inside this program, so WebKit handles it as usual.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  }
  return false;
}

// Returning TRUE keeps the drag from WebKit: the page learns of it only through
// the host's events, and never sees a path it could use on its own.
gboolean GtkShell::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  // Reports a copy on every motion event, so on_drag_over(true) repeats while the pointer moves.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  auto* self = static_cast<GtkShell*>(data);
  if (self->config_.on_drag_over) self->config_.on_drag_over(true);
  return TRUE;
}

// GTK sends a leave before every drop, so the page sees "not over" before the files.
void GtkShell::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  if (!is_file_drag(context)) return;
  // Stops emission so WebKit's own leave handler never sees a file drag.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* self = static_cast<GtkShell*>(data);
  if (self->config_.on_drag_over) self->config_.on_drag_over(false);
}

gboolean GtkShell::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  // Remembers this drop so on_drag_data can recognise the data it asked for.
  static_cast<GtkShell*>(data)->file_drop_ = context;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                            guint, guint time, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Data from any other drag is left to WebKit.
  if (context != self->file_drop_) return;
  self->file_drop_ = nullptr;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    // Local files only: the raw file-system bytes of each path.
    gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
    if (file == nullptr) continue;
    paths.emplace_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  // The drop counts as successful only when at least one local path came through; the source is
  // never asked to delete anything.
  gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
  if (!paths.empty() && self->config_.on_drop) self->config_.on_drop(std::move(paths));
}

bool GtkShell::setup(std::string* error) {
  // Web storage and cache live in separate folders under webview_dir.
  std::string data_dir = (config_.webview_dir / "data").string();
  std::string cache_dir = (config_.webview_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The app scheme is secure and CORS-enabled; the asset scheme is only secure.
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmora");
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  // The handlers get this as user data with no destroy function, so the shell must outlive the web
  // context.
  webkit_web_context_register_uri_scheme(context, "velmora", &GtkShell::serve_app, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", &GtkShell::serve_asset, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_script(config_.bridge_key, kHandlerName);
  // The script carries the key: only the app's own pages get it, not about:blank or
  // anything else the window might show.
  const gchar* const app_pages[] = {"velmora://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Registering with a null world uses the default script world, where the injected bridge script
  // runs.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
    if (error) *error = "cannot register the command bridge";
    return false;
  }
  // The detail after "::" must equal kHandlerName, or the handler never receives a message.
  g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(&GtkShell::on_script_message),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", config_.developer_tools ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", FALSE, "javascript-can-access-clipboard", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-html5-database", FALSE,
               "enable-html5-local-storage", FALSE, "enable-page-cache", FALSE, "enable-webaudio", FALSE,
               "enable-webgl", FALSE, "enable-media-stream", FALSE, "enable-webrtc", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-dns-prefetching", FALSE,
               // Text and a few pictures need no GPU compositing: drawn on the processor
               // the web process holds about 70 MB less and starts no GL context.
               "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

  // The view takes its own references to the context, content manager and settings, so this
  // function's references are dropped below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  // Diagnostics for whoever runs the window by hand or in a smoke test: the page's
  // console and failed loads on the terminal. Nothing secret passes through them.
  if (g_getenv("VELMORA_WEB_CONSOLE") != nullptr) {
    g_object_set(settings_of(view_), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  }
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) -> gboolean {
                     g_printerr("velmora: cannot load %s: %s\n", uri, err != nullptr ? err->message : "unknown");
                     // FALSE lets WebKit go on with its default handling of the failure.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  // Only the minimum size is given as a hint; the default size is set separately above.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Destroying the window ends gtk_main, so run returns just as it does after stop.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  // Open and save dialogs belong to this window, modal to it.
  if (config_.dialogs) config_.dialogs->set(make_gtk_dialogs(GTK_WINDOW(window_)));
  return true;
}

bool GtkShell::run() {
  std::string uri = "velmora://localhost/" + config_.entry_page;
  if (!config_.start_fragment.empty()) uri += "#" + config_.start_fragment;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
  // Blocks until stop or the window's destroy calls gtk_main_quit.
  gtk_main();
  std::lock_guard lock(mu_);
  // From here on, deliveries still queued find no view and are dropped.
  view_ = nullptr;
  return true;
}

// One function body for every delivery, the events given as an argument: the page
// compiles it once, where a script with the payload written into it was compiled anew for
// each event (many a second while an answer streams or a file downloads).
constexpr char kEmitBody[] =
    "if (window.__velmoraEmit) for (const [event, payload] of JSON.parse(events)) window.__velmoraEmit(event, payload);";
// A larger burst goes over in several deliveries.
constexpr std::size_t kDeliveryBytes = 4u << 20;

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // dump_json writes valid UTF-8 (a bad byte becomes U+FFFD), as a GVariant string must be.
  std::string item = "[" + dump_json(std::string(event)) + "," + dump_json(payload) + "]";
  // A main-thread delivery is posted only when push returns true.
  if (events_.push(std::move(item))) on_main_thread([this] { deliver_events(); });
}

// Hands the page every event queued since the last delivery, in order.
void GtkShell::deliver_events() {
  for (bool more = true; more;) {
    // Takes queued events up to kDeliveryBytes as one JSON text; more is set while further batches
    // remain.
    EventQueue::Batch batch = events_.take(kDeliveryBytes);
    more = batch.more;
    if (batch.count == 0) return;
    std::lock_guard lock(mu_);
    // Without a view the batch is dropped, but the loop keeps draining the queue.
    if (view_ == nullptr) continue;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The batch text becomes the events argument that kEmitBody parses and dispatches in order.
    g_variant_dict_insert_value(&args, "events", g_variant_new_string(batch.json.c_str()));
    // Called without a callback: the result of the page's function is never collected.
    webkit_web_view_call_async_javascript_function(view_, kEmitBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
}

}  // namespace

std::unique_ptr<Shell> make_window_shell(ShellConfig config, std::string* error) {
  // Fails when no display can be opened, before any shell or window is created.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "cannot open a display";
    return nullptr;
  }
  auto shell = std::make_unique<GtkShell>(std::move(config));
  // A failed setup returns null, with its reason left in error.
  if (!shell->setup(error)) return nullptr;
  return shell;
}

}  // namespace velmora::platform
