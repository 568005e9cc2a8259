// TCP over Winsock. A blocked call is released from another thread by shutting
// down a WSADuplicateSocketW copy of the socket, which shares the connection with
// the original. A receive already waiting in the system is not woken by that, so
// sockets stay non-blocking and every wait is a select in short slices: the next
// call after a shutdown fails at once. The read and write timeouts are kept in
// SO_RCVTIMEO / SO_SNDTIMEO and measured here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/net.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

namespace {

// The longest single wait: a cancel (flag or shutdown) is seen within it.
constexpr std::chrono::milliseconds kWaitSlice{100};

// Words for the errors users meet, where the system has no text of its own
// (Wine has none for most Winsock errors).
const char* usual_words(int err) {
  switch (err) {
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAECANCELLED: return "Operation canceled";
    case WSAESHUTDOWN: return "Cannot send after transport endpoint shutdown";
    default: return nullptr;
  }
}

NetError wsa_error(int err) {
  NetFailure kind = NetFailure::other;
  switch (err) {
    case WSAETIMEDOUT: kind = NetFailure::timed_out; break;
    case WSAECONNREFUSED: kind = NetFailure::refused; break;
    default: break;
  }
  const OsError os = win::os_error(static_cast<DWORD>(err));
  const char* words = usual_words(err);
  if (words != nullptr && os.text.starts_with("system error ")) return {kind, words};
  return {kind, os.text};
}

NetError last_wsa_error() { return wsa_error(::WSAGetLastError()); }

// Winsock is started once for the process and never stopped: sockets may be
// open until the very end.
const NetError* winsock_failure() {
  static const NetError* failure = []() -> const NetError* {
    WSADATA data{};
    const int r = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (r == 0) return nullptr;
    return new NetError(wsa_error(r));
  }();
  return failure;
}

SOCKET as_socket(SocketHandle h) { return static_cast<SOCKET>(h); }

void set_timeout(SOCKET s, int option, std::chrono::milliseconds t) {
  const DWORD ms = static_cast<DWORD>(std::min<long long>(t.count(), MAXDWORD));
  ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// The timeout set_timeout stored; 0 means none.
std::chrono::milliseconds stored_timeout(SOCKET s, int option) {
  DWORD ms = 0;
  int len = sizeof ms;
  if (::getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&ms), &len) != 0) return std::chrono::milliseconds{0};
  return std::chrono::milliseconds{ms};
}

// Waits up to `slice` for `s` to become readable or writable (or to fail, which
// the exception set shows for a connect). The number of sockets ready, or -1.
int wait_ready(SOCKET s, bool for_write, std::chrono::milliseconds slice) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv{};
  tv.tv_sec = static_cast<long>(slice.count() / 1000);
  tv.tv_usec = static_cast<long>((slice.count() % 1000) * 1000);
  return ::select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
}

// One more wait of a read or write with its deadline; an error when the deadline
// has passed or the wait fails.
NetStatus wait_more(SOCKET s, bool for_write, std::chrono::milliseconds timeout,
                    std::chrono::steady_clock::time_point deadline) {
  auto slice = kWaitSlice;
  if (timeout.count() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return wsa_error(WSAETIMEDOUT);
    slice = std::min(slice, left);
  }
  if (wait_ready(s, for_write, slice) == SOCKET_ERROR) return last_wsa_error();
  return NetDone{};
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// A non-blocking connect, waited for with select so the timeout is ours. A
// failed connect shows in the exception set. The socket stays non-blocking.
NetStatus connect_one(SOCKET s, const addrinfo& ai, std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled) {
  if (!set_nonblocking(s)) return last_wsa_error();
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return last_wsa_error();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (cancelled != nullptr && cancelled->load()) return wsa_error(WSAECANCELLED);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return wsa_error(WSAETIMEDOUT);
      const int r = wait_ready(s, true, std::min(left, kWaitSlice));
      if (r == SOCKET_ERROR) return last_wsa_error();
      if (r == 0) continue;
      int err = 0;
      int len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return last_wsa_error();
      if (err != 0) return wsa_error(err);
      break;
    }
    // A socket shut down while connecting can report no error and still be dead.
    sockaddr_storage peer{};
    int plen = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      const int err = ::WSAGetLastError();
      return wsa_error(err == WSAENOTCONN ? WSAECONNABORTED : err);
    }
  }
  if (cancelled != nullptr && cancelled->load()) return wsa_error(WSAECANCELLED);
  return NetDone{};
}

// A second handle on the same connection, not inherited by child processes.
SOCKET duplicate(SOCKET s) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
  return ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

SocketCanceller::~SocketCanceller() {
  if (as_socket(handle_) != INVALID_SOCKET) ::closesocket(as_socket(handle_));
}

void SocketCanceller::shutdown() {
  if (as_socket(handle_) != INVALID_SOCKET) ::shutdown(as_socket(handle_), SD_BOTH);
}

Socket::~Socket() {
  if (as_socket(handle_) != INVALID_SOCKET) ::closesocket(as_socket(handle_));
}

NetResult<std::size_t> Socket::read(std::uint8_t* out, std::size_t n) {
  const SOCKET s = as_socket(handle_);
  const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  const auto timeout = stored_timeout(s, SO_RCVTIMEO);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int r = ::recv(s, reinterpret_cast<char*>(out), want, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    // Shut down by a canceller: the end of the stream, as on a shut-down BSD socket.
    if (err == WSAESHUTDOWN) return std::size_t{0};
    if (err != WSAEWOULDBLOCK) return wsa_error(err);
    if (auto waited = wait_more(s, false, timeout, deadline); !waited) return waited.error();
  }
}

NetStatus Socket::write_all(const std::uint8_t* data, std::size_t n) {
  const SOCKET s = as_socket(handle_);
  const auto timeout = stored_timeout(s, SO_SNDTIMEO);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int r = ::send(s, reinterpret_cast<const char*>(data), chunk, 0);
    if (r == SOCKET_ERROR) {
      const int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      if (err != WSAEWOULDBLOCK) return wsa_error(err);
      if (auto waited = wait_more(s, true, timeout, deadline); !waited) return waited;
      continue;
    }
    data += r;
    n -= static_cast<std::size_t>(r);
    // The timeout is for each wait without progress, as with SO_SNDTIMEO.
    deadline = std::chrono::steady_clock::now() + timeout;
  }
  return NetDone{};
}

NetResult<std::unique_ptr<Socket>> connect_tcp(const std::string& host, std::uint16_t port,
                                               const ConnectOptions& options) {
  if (const NetError* failure = winsock_failure()) return *failure;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    if (gai == WSANOTINITIALISED || gai == WSA_NOT_ENOUGH_MEMORY) return wsa_error(gai);
    // Whatever the resolver's reason (unknown name, no address of this family,
    // nothing answering), the host cannot be reached by name.
    return NetError{NetFailure::no_address, "the host has no address"};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  if (list == nullptr) return NetError{NetFailure::no_address, "the host has no address"};

  NetError last{NetFailure::no_address, "the host has no address"};
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (options.cancelled != nullptr && options.cancelled->load()) return wsa_error(WSAECANCELLED);
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = last_wsa_error();
      continue;
    }
    auto sock = std::make_unique<Socket>(static_cast<SocketHandle>(s));
    if (options.on_socket) {
      const SOCKET dup = duplicate(s);
      if (dup == INVALID_SOCKET) return last_wsa_error();
      options.on_socket(std::make_shared<SocketCanceller>(static_cast<SocketHandle>(dup)));
    }
    auto connected = connect_one(s, *ai, options.connect_timeout, options.cancelled);
    if (!connected) {
      last = connected.error();
      continue;
    }
    if (options.io_timeout.count() > 0) {
      set_timeout(s, SO_RCVTIMEO, options.io_timeout);
      set_timeout(s, SO_SNDTIMEO, options.io_timeout);
    }
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return sock;
  }
  return last;
}

void name_this_thread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems and Wine
  // builds without it simply keep unnamed threads.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC fn = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(fn));
  }();
  if (set_description == nullptr) return;
  set_description(::GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace velmora::platform
