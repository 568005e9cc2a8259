// TCP over BSD sockets. Timeouts come from SO_RCVTIMEO / SO_SNDTIMEO; a blocked
// call is released from another thread by shutting down a dup() of the socket.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/net.h"

namespace velmora::platform {

namespace {

// Gives the C library's text for an errno value, which becomes the message of every NetError built
// in this file.
std::string os_text(int err) { return std::generic_category().message(err); }

// Maps an errno value to a NetError. EAGAIN, EWOULDBLOCK and ETIMEDOUT become timed_out,
// ECONNREFUSED becomes refused, and anything else becomes other with its own text.
NetError os_error(int err) {
  NetFailure kind = NetFailure::other;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    kind = NetFailure::timed_out;
    err = ETIMEDOUT;  // a socket timeout shows as EAGAIN; report it as the timeout it is
  } else if (err == ECONNREFUSED) {
    kind = NetFailure::refused;
  }
  return {kind, os_text(err)};
}

// Splits the millisecond timeout into seconds and microseconds. For example, 2500 ms gives tv_sec
// 2 and tv_usec 500000.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A non-blocking connect, waited for with poll so the timeout is ours.
NetStatus connect_one(int fd, const addrinfo& ai, std::chrono::milliseconds timeout) {
  // The original flags are kept so the socket can be put back to blocking mode after the connect,
  // which the later recv and send calls depend on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return os_error(errno);
  // A connect that succeeds at once skips the wait and goes straight to restoring the flags.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    // EINTR is handled like EINPROGRESS: the connect carries on in the background, so it is waited
    // for the same way.
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out again on each pass, so a poll cut short by EINTR does not
      // stretch the overall deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return os_error(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return os_error(errno);
      if (r == 0) return os_error(ETIMEDOUT);
      break;
    }
    // A writable socket only means the attempt has finished; SO_ERROR holds its outcome, and
    // ECONNREFUSED there becomes a refused failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
    // A socket shut down while connecting can report no error and still be dead.
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // ENOTCONN is reported as ECONNABORTED, which os_error classes as other.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return os_error(errno == ENOTCONN ? ECONNABORTED : errno);
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return os_error(errno);
  return NetDone{};
}

}  // namespace

// Owns a dup() of the connection's descriptor, so closing it here leaves the Socket's own
// descriptor open.
SocketCanceller::~SocketCanceller() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// The dup shares the open socket with the Socket, so this shutdown makes a blocked recv there
// return 0 and a send fail.
void SocketCanceller::shutdown() {
  if (handle_ >= 0) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

Socket::~Socket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Returns 0 at end of stream. When io_timeout is set, an expired recv fails with EAGAIN and is
// reported as timed_out.
NetResult<std::size_t> Socket::read(std::uint8_t* out, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(handle_), out, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return os_error(errno);
  }
}

// send may accept only part of the buffer, so the loop moves forward by what was sent. For
// example, with 10 bytes and 4 sent, it resends the last 6.
NetStatus Socket::write_all(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
    const ssize_t r = ::send(static_cast<int>(handle_), data, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return NetDone{};
}

// Resolves the host, then tries each address in the resolver's order and returns the first socket
// that connects. If none connects, it returns the last failure.
NetResult<std::unique_ptr<Socket>> connect_tcp(const std::string& host, std::uint16_t port,
                                               const ConnectOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always the decimal port number, so the resolver is told not to look it up by
  // name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    if (gai == EAI_SYSTEM) return os_error(errno);
    // Whatever the resolver's reason (unknown name, no address of this family,
    // nothing answering), the host cannot be reached by name.
    return NetError{NetFailure::no_address, "the host has no address"};
  }
  // Frees the address list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  if (list == nullptr) return NetError{NetFailure::no_address, "the host has no address"};

  // Stays no_address only if the list is walked without any attempt failing.
  NetError last{NetFailure::no_address, "the host has no address"};
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Cancellation is checked only between addresses. A connect already under way is released
    // through the canceller passed to on_socket.
    if (options.cancelled != nullptr && options.cancelled->load()) return os_error(ECANCELED);
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = os_error(errno);
      continue;
    }
    // The descriptor is owned before anything else can fail, so each continue or return closes it.
    auto sock = std::make_unique<Socket>(fd);
    if (options.on_socket) {
      // Each address tried hands out a fresh canceller before its connect starts, so another
      // thread can abort a connect that hangs.
      const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup_fd < 0) return os_error(errno);
      options.on_socket(std::make_shared<SocketCanceller>(dup_fd));
    }
    auto connected = connect_one(fd, *ai, options.connect_timeout);
    if (!connected) {
      last = connected.error();
      continue;
    }
    // A zero or negative io_timeout leaves reads and writes blocking without limit.
    if (options.io_timeout.count() > 0) {
      set_timeout(fd, SO_RCVTIMEO, options.io_timeout);
      set_timeout(fd, SO_SNDTIMEO, options.io_timeout);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
  }
  return last;
}

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace velmora::platform
