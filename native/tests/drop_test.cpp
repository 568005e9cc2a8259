// Drag and drop as the page sees it: drag-over only on change, and files-dropped
// after the paths are registered and the drag is over.
#include "sandbox/drops.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora::sandbox {
namespace {

// Records each event with whether the dropped paths were registered when it came.
class Recorder final : public EventSink {
 public:
  Recorder() = default;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    std::string line = std::string(event) + " " + payload.dump();
    if (event == "files-dropped" && registry_ != nullptr) {
      bool all = true;
      for (const auto& p : payload["paths"]) all = all && registry_->contains(p.get<std::string>());
      line += all ? " (registered)" : " (NOT registered)";
    }
    events.push_back(line);
  }
  void watch(const DropRegistry* registry) { registry_ = registry; }
  std::vector<std::string> events;

 private:
  std::mutex mu_;
  const DropRegistry* registry_ = nullptr;
};

TEST(DragDrop, EnterMoveLeaveEmitsOneTrueAndOneFalse) {
  Recorder events;
  DragDrop dd(events);
  dd.drag_over(true);   // enters
  dd.drag_over(true);   // moves
  dd.drag_over(true);   // moves
  dd.drag_over(false);  // leaves
  dd.drag_over(false);
  EXPECT_EQ(events.events, (std::vector<std::string>{R"(drag-over {"over":true})", R"(drag-over {"over":false})"}));
}

TEST(DragDrop, DropRegistersThenEndsTheDragThenAnnounces) {
  Recorder events;
  DragDrop dd(events);
  events.watch(&dd.registry());
  dd.drag_over(true);
  dd.drop({"/home/me/a.pdf", "/home/me/folder", std::string("/tmp/bad\xFF.txt")});
  EXPECT_EQ(events.events,
            (std::vector<std::string>{
                R"(drag-over {"over":true})", R"(drag-over {"over":false})",
                "files-dropped {\"paths\":[\"/home/me/a.pdf\",\"/home/me/folder\",\"/tmp/bad\xEF\xBF\xBD.txt\"]} "
                "(registered)"}));
  // A drop without a drag first (or after a leave) sends no drag-over.
  events.events.clear();
  dd.drop({"/x.txt"});
  EXPECT_EQ(events.events, (std::vector<std::string>{R"(files-dropped {"paths":["/x.txt"]} (registered))"}));
}

TEST(DropRegistry, ComparesPathsByComponent) {
  DropRegistry r;
  EXPECT_TRUE(r.empty());
  r.add({"/home/me/a.pdf", "/home/me/docs"});
  EXPECT_TRUE(r.contains("/home/me/a.pdf"));
  EXPECT_TRUE(r.contains("/home//me/a.pdf"));
  EXPECT_FALSE(r.contains("/home/me/A.pdf"));
  EXPECT_FALSE(r.contains("/home/me/docs/inner.txt"));
  EXPECT_FALSE(r.contains("/home/me/./a.pdf"));
  EXPECT_FALSE(r.contains("home/me/a.pdf"));
}

TEST(DropRegistry, ForgetsEverythingBeforeADropThatWouldPassTheLimit) {
  DropRegistry r;
  std::vector<std::string> batch;
  for (std::size_t i = 0; i < kMaxDropEntries - 1; ++i) batch.push_back("/f/" + std::to_string(i));
  r.add(batch);
  // Paths already there do not count again.
  r.add({"/f/0", "/f/1"});
  EXPECT_EQ(r.size(), kMaxDropEntries - 1);
  r.add({"/g/exactly-at-the-limit"});
  EXPECT_EQ(r.size(), kMaxDropEntries);
  EXPECT_TRUE(r.contains("/f/0"));
  r.add({"/h/one-more", "/h/two-more"});
  EXPECT_EQ(r.size(), 2u);
  EXPECT_FALSE(r.contains("/f/0"));
  EXPECT_TRUE(r.contains("/h/one-more"));
}

}  // namespace
}  // namespace velmora::sandbox
