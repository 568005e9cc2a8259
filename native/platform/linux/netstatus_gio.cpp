// Network state from GIO's GNetworkMonitor. The monitor lives on a thread of its
// own that runs its main context, so it keeps seeing changes in browser mode
// (where nothing runs GLib's default context) as well as in the window; every
// query is answered on that thread.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "platform/netstatus.h"

namespace velmora::platform {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(5);

class MonitorThread {
 public:
  // nullptr when the thread could not be started.
  static MonitorThread* get() {
    static MonitorThread* instance = [] {
      auto* m = new MonitorThread();  // lives as long as the process
      if (!m->start()) {
        delete m;
        return static_cast<MonitorThread*>(nullptr);
      }
      return m;
    }();
    return instance;
  }

  std::optional<NetworkState> query() {
    struct Ask {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      NetworkState state;
      GNetworkMonitor* monitor = nullptr;
    };
    auto ask = std::make_shared<Ask>();
    ask->monitor = monitor_;
    auto* held = new std::shared_ptr<Ask>(ask);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& a = **static_cast<std::shared_ptr<Ask>*>(data);
          NetworkState s;
          s.online = g_network_monitor_get_network_available(a.monitor) != FALSE;
          s.metered = g_network_monitor_get_network_metered(a.monitor) != FALSE;
          std::lock_guard lock(a.mu);
          a.state = s;
          a.done = true;
          a.cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Ask>*>(data); });
    std::unique_lock lock(ask->mu);
    if (!ask->cv.wait_for(lock, kAnswerWait, [&] { return ask->done; })) return std::nullopt;
    return ask->state;
  }

 private:
  bool start() {
    context_ = g_main_context_new();
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    try {
      std::thread([this, &mu, &cv, &ready] {
        name_this_thread("net-status");
        g_main_context_push_thread_default(context_);
        // The monitor attaches its sources to the thread-default context.
        GNetworkMonitor* m = g_network_monitor_get_default();
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        {
          std::lock_guard lock(mu);
          monitor_ = m;
          ready = true;
          cv.notify_all();
        }
        g_main_loop_run(loop);
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    return monitor_ != nullptr;
  }

  GMainContext* context_ = nullptr;
  GNetworkMonitor* monitor_ = nullptr;
};

}  // namespace

std::optional<NetworkState> network_state() {
  MonitorThread* m = MonitorThread::get();
  if (m == nullptr) return std::nullopt;
  return m->query();
}

}  // namespace velmora::platform
