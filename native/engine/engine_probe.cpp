/*
 * Asks the engine for a status code over a fresh loopback connection, with separate connect and
 * I/O timeouts. It sends a bearer token only when a key is given. Only the response head is read.
 */
#include "engine/engine_probe.h"

#include <vector>

#include "net/http.h"

namespace velmora::engine {

platform::NetResult<std::uint16_t> probe_status(std::uint16_t port, const std::string& path,
                                                const std::optional<std::string>& api_key, ProbeTimeouts timeouts) {
  platform::ConnectOptions options;
  options.connect_timeout = timeouts.connect;
  options.io_timeout = timeouts.io;
  auto socket = platform::connect_tcp("127.0.0.1", port, options);
  if (!socket) return socket.error();
  std::vector<net::Header> headers{{"Host", "127.0.0.1:" + std::to_string(port)}};
  // Without a key the request carries no Authorization header.
  if (api_key) headers.push_back({"Authorization", "Bearer " + *api_key});
  if (auto sent = net::write_request(**socket, "GET", path, headers); !sent) return sent.error();
  net::BufferedReader reader(**socket, net::kProbeBufferBytes);
  auto head = net::read_response_head(reader);
  if (!head) return head.error();
  // Any body is left unread.
  return head->status;
}

}  // namespace velmora::engine
