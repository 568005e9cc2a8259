/*
 * Shows GTK native file choosers for one window and hands each answer back to the thread that
 * asked for it. A worker calls open_files or save_file, and show takes the mutex, allocates a
 * Pending, and posts the dialog's construction to the GTK main thread. It then blocks on the
 * promise's future. on_response fills the promise with the chosen paths (empty when the dialog was
 * not accepted), drops the dialog and deletes the Pending. The owner window is held through a
 * GObject weak pointer, so a request made after the window is gone is answered with an empty list
 * and shows nothing.
 */
#include "platform/linux/gtk_dialogs.h"

#include <future>
#include <mutex>

#include "platform/linux/gtk_main_thread.h"

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

// One dialog on screen; its answer goes to the waiting worker.
struct Pending {
  // Holds the reference from gtk_file_chooser_native_new; on_response releases it.
  GtkFileChooserNative* native = nullptr;
  std::promise<std::vector<fs::path>> answer;
};

// Any response other than accept, such as cancel or closing the dialog, sets an empty list. The
// promise is set exactly once here, so the Pending must not be touched after this handler runs.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::vector<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l != nullptr; l = l->next) chosen.emplace_back(static_cast<const char*>(l->data));
    g_slist_free_full(files, g_free);
  }
  pending->answer.set_value(std::move(chosen));
  g_object_unref(pending->native);
  delete pending;
}

class GtkDialogs final : public Dialogs {
 public:
  // GTK sets owner_ to null when the window is finalized. The destructor removes the weak pointer
  // only while owner_ is still set, because a cleared pointer is no longer registered.
  explicit GtkDialogs(GtkWindow* owner) : owner_(owner) {
    g_object_add_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
  }
  ~GtkDialogs() override {
    if (owner_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
  }
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  std::vector<fs::path> open_files(const OpenFilesRequest& request) override {
    // The lambda keeps its own copy of the request, because it runs later on the main thread.
    return show(GTK_FILE_CHOOSER_ACTION_OPEN, [request](GtkFileChooser* chooser) {
      gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
      bool first = true;
      for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.label.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, case_blind_pattern(p).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        // The first filter in the request is the one preselected.
        if (first) gtk_file_chooser_set_filter(chooser, filter);
        first = false;
      }
    });
  }

  std::optional<fs::path> save_file(const SaveFileRequest& request) override {
    auto chosen = show(GTK_FILE_CHOOSER_ACTION_SAVE, [request](GtkFileChooser* chooser) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    });
    // A cancelled save gives an empty list and so nullopt; otherwise only the first path counts.
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }

 private:
  template <class Configure>
  std::vector<fs::path> show(GtkFileChooserAction action, Configure configure) {
    // One dialog at a time on the window; a second request waits its turn.
    std::lock_guard one_at_a_time(mu_);
    auto* pending = new Pending();
    auto answer = pending->answer.get_future();
    on_main_thread([this, pending, action, configure]() {
      if (owner_ == nullptr) {  // the window is gone: nothing can be shown
        pending->answer.set_value({});
        delete pending;
        return;
      }
      pending->native = gtk_file_chooser_native_new(nullptr, owner_, action, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->native), TRUE);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->native);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      configure(chooser);
      g_signal_connect(pending->native, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->native));
    });
    // Blocks until on_response or the gone-window branch sets the value. The mutex stays held
    // until then, so concurrent callers are answered one after another.
    return answer.get();
  }

  GtkWindow* owner_;  // cleared by GTK when the window is destroyed
  std::mutex mu_;
};

}  // namespace

// Wraps each ASCII letter in a class holding both cases, so "a1*" becomes "[aA]1*". Digits, '*',
// '?' and bytes outside ASCII have no case under g_ascii_tolower, so they pass through unchanged.
std::string case_blind_pattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::shared_ptr<Dialogs> make_gtk_dialogs(GtkWindow* owner) { return std::make_shared<GtkDialogs>(owner); }

}  // namespace velmora::platform
