// A scriptable HTTPS server on 127.0.0.1 for the fetcher's tests and benchmark,
// and the certificates it needs, made fresh with OpenSSL at run time: a test CA
// (trusted through SSL_CERT_FILE for the test process only), a certificate for
// the download host, one for another host, an expired one, and one from a CA
// that nobody trusts. Nothing here is part of the app.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("cannot make a key");
  return k;
}

struct CertProfile {
  std::string common_name;
  std::vector<std::string> dns_names;
  bool ca = false;
  long valid_from_s = -3600;  // relative to now
  long valid_to_s = 86'400;
};

// Signed by `issuer` with `issuer_key`, or self-signed when `issuer` is null.
inline Cert make_cert(const CertProfile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  static std::atomic<long> serial{1000};
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), profile.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(x), profile.valid_to_s);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, profile.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add(NID_subject_key_identifier, "hash");
  if (!profile.ca) add(NID_ext_key_usage, "serverAuth");
  if (!profile.dns_names.empty()) {
    std::string san;
    for (const auto& d : profile.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    add(NID_subject_alt_name, san);
  }
  if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// The test certificates. `trusted_ca_file` is what SSL_CERT_FILE should name.
struct TestPki {
  explicit TestPki(const std::string& host, const std::filesystem::path& dir) {
    ca_key = make_key();
    ca = make_cert({"Velmora Test CA", {}, true}, ca_key.get(), nullptr, nullptr);
    trusted_ca_file = dir / "test-ca.pem";
    write_pem(trusted_ca_file, ca.get());

    host_key = make_key();
    good = make_cert({host, {host}}, host_key.get(), ca.get(), ca_key.get());
    wrong_host = make_cert({"other.example", {"other.example"}}, host_key.get(), ca.get(), ca_key.get());
    expired = make_cert({host, {host}, false, -7 * 86'400, -86'400}, host_key.get(), ca.get(), ca_key.get());
    stranger_key = make_key();
    stranger_ca = make_cert({"Stranger CA", {}, true}, stranger_key.get(), nullptr, nullptr);
    untrusted = make_cert({host, {host}}, host_key.get(), stranger_ca.get(), stranger_key.get());
  }
  Key ca_key, host_key, stranger_key;
  Cert ca, good, wrong_host, expired, stranger_ca, untrusted;
  std::filesystem::path trusted_ca_file;
};

// One accepted connection, as a handler sees it.
class ServerConn {
 public:
  ServerConn(SSL* ssl, int fd, const std::atomic<bool>& stopping) : ssl_(ssl), fd_(fd), stopping_(stopping) {}
  // False once the client has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits `t` or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds t) {
    const auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_.load();
  }
  // Ends the TCP connection without a TLS close_notify.
  void drop() { dropped_ = true; }
  bool dropped() const { return dropped_; }
  int fd() const { return fd_; }

 private:
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  bool dropped_ = false;
};

class TlsTestServer {
 public:
  // Called with the request head (up to the blank line) once it has arrived.
  using Handler = std::function<void(ServerConn&, const std::string& request)>;

  TlsTestServer(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TlsTestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Serve this certificate to later connections.
  void set_certificate(X509* cert) {
    std::lock_guard lock(mu_);
    cert_ = cert;
  }
  // Accept the TCP connection but never answer the TLS handshake.
  void stall_handshakes(bool on) { stall_handshake_ = on; }
  // Offer only these protocol versions (TLS1_VERSION ... TLS1_3_VERSION); old
  // ones need the library's lowest security level.
  void tls_versions(int min, int max) {
    min_version_ = min;
    max_version_ = max;
  }

  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until `n` connections have been accepted, or 10 s.
  bool wait_connections(int n) const {
    for (int i = 0; i < 2000 && connections_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connections_.load() >= n;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_.load()) return;
        if (errno == EINTR) continue;
        return;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A client that has gone must not kill the test process with SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Handler handler;
    X509* cert;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
      cert = cert_;
    }
    if (stall_handshake_.load()) {
      ServerConn idle(nullptr, fd, stopping_);
      idle.pause(std::chrono::seconds(20));
      finish(fd);
      return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (min_version_.load() != 0) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, min_version_.load());
      SSL_CTX_set_max_proto_version(ctx, max_version_.load());
    }
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65'536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      ServerConn conn(ssl, fd, stopping_);
      if (handler && request.find("\r\n\r\n") != std::string::npos) handler(conn, request);
      if (!conn.dropped()) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  X509* cert_;
  EVP_PKEY* key_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stall_handshake_{false};
  std::atomic<int> min_version_{0}, max_version_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
  std::thread accept_thread_;
};

// The request target of a request head ("GET /x HTTP/1.1" gives "/x").
inline std::string request_target(const std::string& request) {
  const auto a = request.find(' ');
  const auto b = request.find(' ', a + 1);
  return request.substr(a + 1, b - a - 1);
}

}  // namespace velmora::testing
