// TCP connections for the HTTP client: name resolution, connect with a timeout,
// read/write timeouts, and a duplicate handle through which another thread can
// shut a connection down while its owner is blocked on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/expected.h"

namespace velmora::platform {

enum class NetFailure {
  other,       // a system error not listed below (its own text)
  protocol,    // the peer broke the HTTP rules (a fixed text of the client)
  timed_out,   // connect, read or write timeout
  refused,     // nothing listens at the address
  no_address,  // name resolution failed or gave nothing
  tls,         // "TLS setup failed: ..." / "TLS handshake failed: ..."
};

struct NetError {
  NetFailure kind = NetFailure::other;
  std::string text;
};

template <class T>
using NetResult = Expected<T, NetError>;

struct NetDone {};
using NetStatus = NetResult<NetDone>;

// A connected byte stream (plain TCP, TLS, or an in-memory stream in tests).
// One thread at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `n` bytes into `out`; 0 means the peer ended the stream. Interrupted
  // system calls are retried inside.
  virtual NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) = 0;
  // All `n` bytes, or an error.
  virtual NetStatus write_all(const std::uint8_t* data, std::size_t n) = 0;
};

// The system's socket handle (a file descriptor, or a Winsock SOCKET, which is
// wider than int).
using SocketHandle = std::intptr_t;

// A duplicate of a socket handle. shutdown() ends both directions of the socket
// it duplicates, so a read, write or connect blocked on it in another thread
// fails at once. Closed when the last owner lets go.
class SocketCanceller {
 public:
  explicit SocketCanceller(SocketHandle handle) : handle_(handle) {}
  ~SocketCanceller();
  SocketCanceller(const SocketCanceller&) = delete;
  SocketCanceller& operator=(const SocketCanceller&) = delete;
  void shutdown();

 private:
  SocketHandle handle_;
};

class Socket final : public ByteStream {
 public:
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) override;
  NetStatus write_all(const std::uint8_t* data, std::size_t n) override;

 private:
  SocketHandle handle_;
};

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds io_timeout{0};  // 0: reads and writes may wait forever
  // Called with each new socket before its connect starts (one per address
  // tried), so a canceller can reach a connect in progress.
  std::function<void(std::shared_ptr<SocketCanceller>)> on_socket;
  // Checked before each address is tried.
  const std::atomic<bool>* cancelled = nullptr;
};

// Resolves `host` (an IP literal is used as it is) and tries its addresses in
// the resolver's order; the first that connects wins, else the last error.
NetResult<std::unique_ptr<Socket>> connect_tcp(const std::string& host, std::uint16_t port,
                                               const ConnectOptions& options);

// Names the calling thread as a debugger or `ps -L` shows it (at most 15 bytes).
void name_this_thread(const char* name);

}  // namespace velmora::platform
