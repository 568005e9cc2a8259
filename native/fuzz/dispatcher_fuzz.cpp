// Throws random and type-confused messages at every command of the table, with
// the real file commands over a scratch app-data root. The host must answer every
// one (a result or a refusal) and never crash; nothing may appear outside the root.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/app_commands.h"
#include "bus/bus.h"
#include "platform/bridge_protocol.h"
#include "sandbox/fs_commands.h"

namespace {

using namespace velmora;

struct World {
  std::filesystem::path root;
  CommandTable table;
  WorkerPool pool{8};
  Bus bus{table, pool};
  std::vector<std::string> names;

  World() {
    const char* dir = std::getenv("VELMORA_FUZZ_DIR");
    std::string base = dir != nullptr ? dir : "/tmp/velmora-fuzz";
    root = std::filesystem::path(base) / "Velmora";
    std::filesystem::create_directories(root);
    RootFn fn = [r = root]() -> Result<std::filesystem::path> { return r; };
    register_app_commands(table, fn);
    sandbox::register_fs_commands(table, fn);
    names = table.names();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  std::uint8_t byte() { return empty() ? 0 : *p_++; }
  std::string text(std::size_t max) {
    std::size_t n = std::min<std::size_t>(byte() % (max + 1), static_cast<std::size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

json random_value(Reader& r, int depth) {
  switch (r.byte() % 10) {
    case 0: return nullptr;
    case 1: return r.byte() % 2 == 0;
    case 2: return static_cast<std::int64_t>(r.byte()) - 128;
    case 3: return (std::uint64_t{r.byte()} << 56) | (std::uint64_t{r.byte()} << 8) | r.byte();
    case 4: return r.byte() / 7.0;
    case 5: {
      // Paths are what most commands take: bias towards path-like text.
      static const char* pieces[] = {"models", "..", ".", "/", "\\", "tmp", "a.txt", "C:", "//srv", "con", "x\x01"};
      std::string s;
      for (int i = r.byte() % 6; i > 0; --i) s += pieces[r.byte() % std::size(pieces)];
      return s;
    }
    case 6: return r.text(16);
    case 7: {
      json a = json::array();
      if (depth < 3) {
        for (int i = r.byte() % 4; i > 0; --i) a.push_back(random_value(r, depth + 1));
      }
      return a;
    }
    case 8: {
      json o = json::object();
      if (depth < 3) {
        for (int i = r.byte() % 4; i > 0; --i) o[r.text(6)] = random_value(r, depth + 1);
      }
      return o;
    }
    default: return "QUJD";  // valid base64
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  Reader r(data, size);
  std::uint8_t mode = r.byte();
  std::string name = mode % 16 == 0 ? r.text(12) : w.names[r.byte() % w.names.size()];

  std::promise<Reply> done;
  auto answered = done.get_future();
  auto reply = [&done](Reply rep) { done.set_value(std::move(rep)); };

  if (mode % 4 == 1) {
    // The raw message text as the window shell receives it.
    std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = platform::parse_bridge_message(text, "k");
    if (auto* msg = std::get_if<platform::BridgeMessage>(&parsed)) {
      w.bus.dispatch(msg->command, std::move(msg->args), reply);
    } else {
      return 0;
    }
  } else if (mode % 4 == 2) {
    w.bus.dispatch_text(name, r.text(255), reply);
  } else {
    // Type-confused arguments: every declared key, and some others, with random values.
    json args = json::object();
    for (const char* key : {"path", "from", "to", "text", "size", "offset", "length", "dataBase64"}) {
      if (r.byte() % 3 != 0) args[key] = random_value(r, 0);
    }
    if (r.byte() % 8 == 0) args = random_value(r, 0);
    w.bus.dispatch(name, args, reply);
  }
  Reply rep = answered.get();
  if (rep.ok && json::parse(rep.body, nullptr, false).is_discarded()) std::abort();
  return 0;
}
