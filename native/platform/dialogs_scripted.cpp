// The scripted dialogs of browser mode (see dialogs.h).
#include <nlohmann/json.hpp>

#include "platform/dialogs.h"
#include "platform/files.h"

namespace velmora::platform {

namespace {

using nlohmann::json;

// Each call first appends the request to the log, then reads the script file again, so a test can
// change the answers between dialogs.
class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(std::filesystem::path script) : script_(std::move(script)) {
    // The log sits beside the script with ".log" appended to the whole file name: "/t/d.json" logs
    // to "/t/d.json.log".
    log_ = script_;
    log_ += ".log";
  }

  std::vector<std::filesystem::path> open_files(const OpenFilesRequest& request) override {
    json filters = json::array();
    for (const auto& f : request.filters) filters.push_back({{"label", f.label}, {"patterns", f.patterns}});
    // The request is logged before the answer is read, so even a cancelled dialog leaves a line in
    // the log.
    log({{"dialog", "open"}, {"multiple", request.multiple}, {"filters", filters}});
    std::vector<std::filesystem::path> out;
    json answer = read_answer("open");
    // null, a missing key, an unreadable script or any other non-array answer all count as a
    // cancel.
    if (!answer.is_array()) return out;
    for (const auto& p : answer) {
      // One non-string entry throws away the paths already collected and cancels the whole
      // selection.
      if (!p.is_string()) return {};
      out.push_back(utf8_path(p.get<std::string>()));
      // A single-selection dialog keeps only the first path.
      if (!request.multiple) break;
    }
    return out;
  }

  std::optional<std::filesystem::path> save_file(const SaveFileRequest& request) override {
    log({{"dialog", "save"}, {"suggestedName", request.suggested_name}});
    json answer = read_answer("save");
    if (!answer.is_string()) return std::nullopt;
    return utf8_path(answer.get<std::string>());
  }

 private:
  // The script's answer for one kind of dialog; null when there is none.
  json read_answer(const char* key) {
    auto f = File::open(script_, File::Mode::read);
    if (!f) return nullptr;
    auto bytes = f->read_all();
    if (!bytes) return nullptr;
    // Parsing with exceptions turned off yields a discarded value on bad JSON. That value is not
    // an object, so the method returns null.
    json script = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!script.is_object() || !script.contains(key)) return nullptr;
    return script[key];
  }

  void log(const json& entry) {
    // The replace handler keeps invalid UTF-8 in a label or name from throwing, and dump(-1) keeps
    // each entry on one line.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The lock keeps log lines from concurrent dialog calls from interleaving. A failed open or
    // write is ignored.
    std::lock_guard lock(mu_);
    auto f = File::open(log_, File::Mode::append_create);
    if (f) (void)f->write_all(line.data(), line.size());
  }

  std::filesystem::path script_;
  std::filesystem::path log_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Dialogs> make_scripted_dialogs(std::filesystem::path script) {
  return std::make_shared<ScriptedDialogs>(std::move(script));
}

}  // namespace velmora::platform
