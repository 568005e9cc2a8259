// The system's open and save dialogs, as the dialog commands use them. Calls come
// from worker threads and block until the user answers; an implementation shows
// its dialog wherever it must (the window's UI thread) and waits for it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct FileFilter {
  std::string label;                  // "Documents"
  std::vector<std::string> patterns;  // "*.pdf", or "*" for all files
};

struct OpenFilesRequest {
  bool multiple = false;
  std::vector<FileFilter> filters;  // in the order shown, the first selected
};

struct SaveFileRequest {
  std::string suggested_name;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen files in the dialog's order; empty when the user cancels or the
  // dialog cannot be shown.
  virtual std::vector<std::filesystem::path> open_files(const OpenFilesRequest& request) = 0;
  // The chosen destination; nullopt when the user cancels or the dialog cannot be shown.
  virtual std::optional<std::filesystem::path> save_file(const SaveFileRequest& request) = 0;
};

// The dialogs the commands use, filled in once the shell knows which ones it
// has. Empty, every dialog counts as one that cannot be shown.
class DialogSlot final : public Dialogs {
 public:
  void set(std::shared_ptr<Dialogs> dialogs) {
    std::lock_guard lock(mu_);
    dialogs_ = std::move(dialogs);
  }
  std::vector<std::filesystem::path> open_files(const OpenFilesRequest& request) override {
    auto d = get();
    return d ? d->open_files(request) : std::vector<std::filesystem::path>{};
  }
  std::optional<std::filesystem::path> save_file(const SaveFileRequest& request) override {
    auto d = get();
    return d ? d->save_file(request) : std::nullopt;
  }

 private:
  std::shared_ptr<Dialogs> get() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::mutex mu_;
  std::shared_ptr<Dialogs> dialogs_;
};

// Browser mode's stand-in for tests: answers from a script file that the test
// harness names on the command line, so nothing the page sends can steer it.
// The file is read afresh at every dialog:
//   {"open": ["/abs/a.pdf", ...] | null, "save": "/abs/out.txt" | null}
// null or a missing key is a cancel; a single-selection dialog takes the first
// path. Each request is appended as one JSON line to FILE.log, so tests can see
// what was asked (and that nothing was).
std::shared_ptr<Dialogs> make_scripted_dialogs(std::filesystem::path script);

}  // namespace velmora::platform
