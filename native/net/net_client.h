// The downloader: HTTPS GETs to the one allow-listed host, redirects followed
// and checked, bodies streamed as net-chunk events from a thread per download,
// and cancellation through a duplicate of each request's socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bus/command_table.h"
#include "bus/events.h"
#include "platform/netstatus.h"

namespace velmora::net {

// The one host and port downloads may reach, fixed at build time by the
// publisher configuration (VELMORA_MODEL_HOST, VELMORA_MODEL_PORT).
const char* model_host();
std::uint16_t model_port();
// "Velmora/" and the program version.
std::string user_agent();

inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kReadBytes = 65'536;
inline constexpr std::size_t kBatchBytes = 262'144;
inline constexpr std::chrono::milliseconds kBatchAge{200};
// What is delivered of a body whose status is not 2xx: enough for an error document.
inline constexpr std::uint64_t kErrorBodyBytes = 65'536;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct NetConfig {
  std::string allowed_host = model_host();
  std::uint16_t allowed_port = model_port();
  std::string user_agent = net::user_agent();
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds io_timeout{30'000};
  // Where a connection to (host, port) is really made. Empty in the app (the
  // system resolver decides); tests point the allowed host at a loopback server.
  // The certificate is always checked against the URL's host.
  std::function<Endpoint(const std::string& host, std::uint16_t port)> connect_target;
  // The network state for net_status; nullopt (or a throw) means unknown.
  std::function<std::optional<platform::NetworkState>()> network_state = platform::network_state;
};

class NetClient {
 public:
  // `events` must outlive every download this client starts.
  NetClient(NetConfig config, EventSink& events);
  ~NetClient();
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // net_fetch: returns {status, contentRange, contentLength} once the final head
  // is read; the body follows as net-chunk events for `request_id`.
  Result<json> fetch(const std::string& request_id, const std::string& url, std::optional<std::uint64_t> range_start);

  // net_cancel: nothing happens for an id that is not in flight.
  void cancel(const std::string& request_id);

  // Request ids in flight (registered and not yet finished).
  std::size_t in_flight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// requestId rule shared by the fetch commands: 1 to 128 bytes, no control
// characters (C0, DEL, C1).
bool valid_request_id(std::string_view id);

}  // namespace velmora::net
