// A request in flight that another thread may cancel: a flag, and a duplicate of
// the request's socket that cancelling shuts down so a blocked read or write
// fails at once. Shared by the downloader and the engine proxy.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/net.h"

namespace velmora::net {

struct CancellableRequest {
  std::atomic<bool> cancelled{false};
  std::mutex socket_mu;
  std::shared_ptr<platform::SocketCanceller> socket;

  // A new connection's duplicate replaces (and so closes) the earlier one. The
  // flag is read under the lock that cancel() takes, so a cancel that came just
  // before still reaches the new socket.
  void store_socket(std::shared_ptr<platform::SocketCanceller> dup) {
    std::lock_guard lock(socket_mu);
    socket = std::move(dup);
    if (cancelled.load() && socket) socket->shutdown();
  }
  void cancel() {
    cancelled.store(true);
    std::lock_guard lock(socket_mu);
    if (socket) socket->shutdown();
  }
  // Ends the connection and lets go of the duplicate.
  void shut_down() {
    std::lock_guard lock(socket_mu);
    if (socket) socket->shutdown();
    socket.reset();
  }
  // Lets go of the duplicate only (the connection ends with its owner).
  void release_socket() {
    std::lock_guard lock(socket_mu);
    socket.reset();
  }
};

}  // namespace velmora::net
