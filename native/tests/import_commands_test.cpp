// pick_files, import_dropped and export_save through the command table, with
// dialogs that answer on cue, and the scripted dialogs of browser mode.
#include "sandbox/imports_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "bus/base64.h"
#include "sandbox/exports.h"
#include "sandbox_test_util.h"

namespace velmora::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::outcome;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Dialogs that give a set answer and remember what they were asked.
class CannedDialogs final : public platform::Dialogs {
 public:
  // Returned from every open_files call. Empty means the user cancelled.
  std::vector<fs::path> open_answer;
  std::optional<fs::path> save_answer;
  // Requests in call order, so tests can check filters and multiple after the fact.
  std::vector<platform::OpenFilesRequest> opened;
  // Only the suggested name is kept, after the command has made it safe.
  std::vector<std::string> saved;

  std::vector<fs::path> open_files(const platform::OpenFilesRequest& r) override {
    opened.push_back(r);
    return open_answer;
  }
  std::optional<fs::path> save_file(const platform::SaveFileRequest& r) override {
    saved.push_back(r.suggested_name);
    return save_answer;
  }
};

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

// Registers the import commands against a fresh root and a source folder outside it. That folder
// holds two files and an empty subfolder, which tests use to check that folders are skipped.
class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "Velmora";
    src_ = t_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(src_);
    write_file(src_ / "a.pdf", "pdf bytes");
    write_file(src_ / "b.txt", "text");
    fs::create_directories(src_ / "folder");
    ImportCommandDeps deps;
    // The root is produced on demand through a function, and here it always succeeds.
    deps.root = [this]() -> Result<fs::path> { return root_; };
    deps.dialogs = dialogs_;
    deps.drops = &drag_.registry();
    register_import_commands(table_, deps);
  }
  Result<json> run(std::string_view name, const json& args) { return call(table_, name, args); }
  // Counts entries in the imports folder. A missing folder counts as zero, so tests can assert
  // that nothing was copied before the folder exists.
  std::size_t copies() const {
    if (!fs::exists(root_ / "imports")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_ / "imports"), fs::directory_iterator()));
  }

  TempDir t_;
  fs::path root_, src_;
  std::shared_ptr<CannedDialogs> dialogs_ = std::make_shared<CannedDialogs>();
  NoEvents events_;
  // events_ is declared above drag_, so it is built first. drag_ keeps a reference to it.
  DragDrop drag_{events_};
  CommandTable table_;
};

TEST_F(ImportCommands, PickFilesShowsTheKindsFilters) {
  struct Case {
    const char* kind;
    bool multiple;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  };
  // "model" offers only its own pattern, with no "All files" fallback.
  const Case cases[] = {
      {"document", true,
       {{"Documents", {"*.pdf", "*.docx", "*.xlsx", "*.txt", "*.md", "*.markdown", "*.csv", "*.json"}},
        {"All files", {"*"}}}},
      {"photo", false,
       {{"Photos", {"*.jpg", "*.jpeg", "*.png", "*.webp", "*.gif", "*.bmp", "*.heic", "*.heif"}},
        {"All files", {"*"}}}},
      {"model", false, {{"Model files", {"*.gguf"}}}},
  };
  for (const auto& c : cases) {
    dialogs_->opened.clear();
    // Cancelled: an empty answer, nothing copied.
    EXPECT_EQ(outcome(run("pick_files", {{"kind", c.kind}, {"multiple", c.multiple}})), "[]");
    ASSERT_EQ(dialogs_->opened.size(), 1u);
    const auto& shown = dialogs_->opened[0];
    EXPECT_EQ(shown.multiple, c.multiple);
    ASSERT_EQ(shown.filters.size(), c.filters.size()) << c.kind;
    for (std::size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(shown.filters[i].label, c.filters[i].first);
      EXPECT_EQ(shown.filters[i].patterns, c.filters[i].second);
    }
  }
  EXPECT_EQ(copies(), 0u);
}

TEST_F(ImportCommands, PickFilesRefusesAnUnknownKindBeforeAnyDialog) {
  // Kinds match exactly: empty, capitalised, unknown and plural names are all refused before any
  // dialog opens.
  for (const char* kind : {"", "Document", "video", "documents"}) {
    EXPECT_EQ(outcome(run("pick_files", {{"kind", kind}, {"multiple", false}})),
              "ebadarg: invalid args: kind must be 'document', 'photo' or 'model'");
  }
  EXPECT_TRUE(dialogs_->opened.empty());
}

TEST_F(ImportCommands, PickFilesImportsTheChosenFilesInOrder) {
  // The folder is dropped from the result and the files keep their chosen order. a.pdf's size is
  // 9, the length of "pdf bytes".
  dialogs_->open_answer = {src_ / "b.txt", src_ / "folder", src_ / "a.pdf"};
  auto r = run("pick_files", {{"kind", "document"}, {"multiple", true}});
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["name"], "b.txt");
  EXPECT_EQ((*r)[0]["mimeType"], "text/plain");
  EXPECT_EQ((*r)[1]["name"], "a.pdf");
  EXPECT_EQ((*r)[1]["sizeBytes"], 9);
  EXPECT_EQ(read_file((*r)[1]["path"].get<std::string>()), "pdf bytes");
}

// A file others may read is still private once copied in.
TEST_F(ImportCommands, CopiesArePrivateWhateverTheSourcesMode) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX modes; a copy on Windows takes its folder's access list";
#endif
  // The source is made 0644. The copy must still be 0600 and the imports folder 0700.
  fs::permissions(src_ / "b.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  dialogs_->open_answer = {src_ / "b.txt"};
  auto r = run("pick_files", {{"kind", "document"}, {"multiple", false}});
  ASSERT_TRUE(r) << outcome(r);
  const fs::path copy = (*r)[0]["path"].get<std::string>();
  EXPECT_EQ(static_cast<unsigned>(fs::status(copy).permissions()) & 0777u, 0600u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(root_ / "imports").permissions()) & 0777u, 0700u);
}

TEST_F(ImportCommands, ImportDroppedTakesOnlyDroppedPaths) {
  const std::string a = (src_ / "a.pdf").string(), folder = (src_ / "folder").string(), b = (src_ / "b.txt").string();
  // Nothing dropped yet.
  EXPECT_EQ(outcome(run("import_dropped", {{"paths", json::array({a})}})),
            "eaccess: not a path from a drop event of this session");
  EXPECT_EQ(outcome(run("import_dropped", {{"paths", json::array()}})),
            "eaccess: not a path from a drop event of this session");
  drag_.drop({folder, a});
  // One path of the drop and one from elsewhere: nothing is copied.
  EXPECT_EQ(outcome(run("import_dropped", {{"paths", {a, b}}})),
            "eaccess: not a path from a drop event of this session");
  // A non-string entry gets the same refusal as an unknown path.
  EXPECT_EQ(outcome(run("import_dropped", {{"paths", {a, 7}}})),
            "eaccess: not a path from a drop event of this session");
  // This spelling leads outside the drop and is refused. Paths are not resolved to a dropped
  // entry.
  EXPECT_EQ(outcome(run("import_dropped", {{"paths", {src_.string() + "/folder/../b.txt"}}})),
            "eaccess: not a path from a drop event of this session");
  EXPECT_EQ(copies(), 0u);
  // The folder gives no entry; the file one. The paths stay registered.
  for (int round = 1; round <= 2; ++round) {
    // Each round makes a fresh copy, so the count rises to match the round number. Registered
    // paths are not used up by an import.
    auto r = run("import_dropped", {{"paths", {folder, a}}});
    ASSERT_TRUE(r) << outcome(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["name"], "a.pdf");
    EXPECT_EQ(copies(), static_cast<std::size_t>(round));
  }
  // After a drop, an empty list is no longer refused and returns an empty result.
  EXPECT_EQ(outcome(run("import_dropped", {{"paths", json::array()}})), "[]");
  EXPECT_TRUE(dialogs_->opened.empty());
}

TEST_F(ImportCommands, ExportSaveChecksTheDataBeforeAnyDialog) {
  // Rejected inputs: wrong padding length, padding in the middle, characters outside the alphabet,
  // and a trailing newline.
  for (const char* bad : {"QQ=", "Q=Q=", "not base64!", "QUJD\n"}) {
    EXPECT_EQ(outcome(run("export_save", {{"suggestedName", "x.txt"}, {"dataBase64", bad}})),
              "ebadarg: invalid args: the data is not valid base64");
  }
  EXPECT_TRUE(dialogs_->saved.empty());
}

TEST_F(ImportCommands, ExportSaveWritesWhereTheUserChose) {
  const std::string data = base64::encode(std::string_view("exported \xE2\x9C\x93 bytes"));
  // Cancelled.
  EXPECT_EQ(outcome(run("export_save", {{"suggestedName", "chat: notes?.md"}, {"dataBase64", data}})),
            R"({"name":"","saved":false})");
  // The ':' and '?' in the suggested name become '_' before the dialog sees it.
  EXPECT_EQ(dialogs_->saved, std::vector<std::string>{"chat_ notes_.md"});
  // Chosen: written atomically, an existing file replaced, no temporary left.
  fs::path dest_dir = t_.path() / "Desktop";
  write_file(dest_dir / "mine.md", "old");
  dialogs_->save_answer = dest_dir / "mine.md";
  // A bare "con" reaches the dialog as "file-con". The file is still written under the name the
  // user chose.
  EXPECT_EQ(outcome(run("export_save", {{"suggestedName", "con"}, {"dataBase64", data}})),
            R"({"name":"mine.md","saved":true})");
  EXPECT_EQ(dialogs_->saved.back(), "file-con");
  EXPECT_EQ(read_file(dest_dir / "mine.md"), "exported \xE2\x9C\x93 bytes");
  // A folder for an answer: the file goes into it under the safe suggested name.
  dialogs_->save_answer = dest_dir / "";
  EXPECT_EQ(outcome(run("export_save", {{"suggestedName", "a/b/report.txt"}, {"dataBase64", ""}})),
            R"({"name":"report.txt","saved":true})");
  EXPECT_EQ(read_file(dest_dir / "report.txt"), "");
  // Listing the folder proves that no temporary file was left next to the written files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mine.md", "report.txt"}));
  // A destination that cannot be written: the mapped error.
  dialogs_->save_answer = t_.path() / "no such folder" / "x.txt";
  // as_worded is applied to both sides, so only the mapped error code and wording are compared.
  EXPECT_EQ(testing::as_worded(outcome(run("export_save", {{"suggestedName", "x.txt"}, {"dataBase64", data}}))),
            testing::as_worded("enoent: No such file or directory"));
}

TEST(ScriptedDialogs, AnswerFromTheScriptAndLogEveryRequest) {
  TempDir t;
  const fs::path script = t.path() / "dialogs.json";
  auto dialogs = platform::make_scripted_dialogs(script);
  platform::OpenFilesRequest docs{true, {{"Documents", {"*.pdf"}}, {"All files", {"*"}}}};
  // No script yet, then a broken one: every dialog is a cancel.
  EXPECT_TRUE(dialogs->open_files(docs).empty());
  write_file(script, "{not json");
  EXPECT_EQ(dialogs->save_file({"x.txt"}), std::nullopt);

  write_file(script, R"({"open": ["/a/1.pdf", "/a/2.txt"], "save": "/out/x.txt"})");
  EXPECT_EQ(dialogs->open_files(docs), (std::vector<fs::path>{"/a/1.pdf", "/a/2.txt"}));
  docs.multiple = false;
  // With multiple set to false, only the first scripted path is returned.
  EXPECT_EQ(dialogs->open_files(docs), (std::vector<fs::path>{"/a/1.pdf"}));
  EXPECT_EQ(dialogs->save_file({"x.txt"}), fs::path("/out/x.txt"));
  // A null "open" cancels, and so does a missing "save" key.
  write_file(script, R"({"open": null})");
  EXPECT_TRUE(dialogs->open_files(docs).empty());
  EXPECT_EQ(dialogs->save_file({"y.txt"}), std::nullopt);

  // The log sits beside the script with ".log" appended. It holds one JSON line per request in
  // call order, seven in all, whatever the answer was.
  const std::string log = read_file(t.path() / "dialogs.json.log");
  const std::string open_multi =
      R"({"dialog":"open","filters":[{"label":"Documents","patterns":["*.pdf"]},{"label":"All files","patterns":["*"]}],"multiple":true})";
  const std::string open_single =
      R"({"dialog":"open","filters":[{"label":"Documents","patterns":["*.pdf"]},{"label":"All files","patterns":["*"]}],"multiple":false})";
  EXPECT_EQ(log, open_multi + "\n" + R"({"dialog":"save","suggestedName":"x.txt"})" + "\n" + open_multi + "\n" +
                     open_single + "\n" + R"({"dialog":"save","suggestedName":"x.txt"})" + "\n" + open_single + "\n" +
                     R"({"dialog":"save","suggestedName":"y.txt"})" + "\n");
}

TEST(DialogSlot, CancelsUntilFilled) {
  platform::DialogSlot slot;
  // An empty slot cancels both kinds of dialog. Once filled, it passes each call to the dialogs it
  // was given.
  EXPECT_TRUE(slot.open_files({}).empty());
  EXPECT_EQ(slot.save_file({"a"}), std::nullopt);
  auto canned = std::make_shared<CannedDialogs>();
  canned->save_answer = "/x/a";
  slot.set(canned);
  EXPECT_EQ(slot.save_file({"a"}), fs::path("/x/a"));
}

}  // namespace
}  // namespace velmora::sandbox
