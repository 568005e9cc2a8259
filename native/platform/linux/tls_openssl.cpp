// TLS client over OpenSSL 3. The record layer talks to our Socket through a
// small BIO, so the socket's timeouts, MSG_NOSIGNAL writes and system error texts
// apply to TLS connections too.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>

#include "platform/tls.h"

namespace velmora::platform {

namespace {

// What the BIO saw on the socket, so failures can carry the system's own text.
struct Transport {
  Socket* socket = nullptr;
  std::optional<NetError> error;
  bool eof = false;
};

int bio_write(BIO* bio, const char* data, int len) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = t->socket->write_all(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  if (!r) {
    t->error = r.error();
    return -1;
  }
  return len;
}

int bio_read(BIO* bio, char* out, int len) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = t->socket->read(reinterpret_cast<std::uint8_t*>(out), static_cast<std::size_t>(len));
  if (!r) {
    t->error = r.error();
    return -1;
  }
  if (*r == 0) t->eof = true;
  return static_cast<int>(*r);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return t != nullptr && t->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// The library's reason for the oldest queued error, or nothing.
std::optional<std::string> library_reason() {
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return std::nullopt;
  if (const char* reason = ERR_reason_error_string(e)) return std::string(reason);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(buf);
}

NetError setup_error(const char* what) {
  auto reason = library_reason();
  return {NetFailure::tls, std::string("TLS setup failed: ") + (reason ? *reason : what)};
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<Socket> socket, SSL_CTX* ctx) : socket_(std::move(socket)), ctx_(ctx) {
    transport_.socket = socket_.get();
  }
  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
    SSL_CTX_free(ctx_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  NetStatus handshake(const std::string& host) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return setup_error("cannot create the session");
    BIO* bio = BIO_new(socket_bio_method());
    if (bio == nullptr) return setup_error("cannot create the transport");
    BIO_set_data(bio, &transport_);
    SSL_set_bio(ssl_, bio, bio);

    // An IP literal is checked against the certificate's addresses and sent no
    // server name; a host name is sent as SNI and checked against its names.
    in6_addr scratch{};
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return setup_error("bad address");
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1) {
        return setup_error("bad host name");
      }
    }
    const int r = SSL_connect(ssl_);
    if (r == 1) return NetDone{};
    return failure("TLS handshake failed: ", r);
  }

  NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    ERR_clear_error();
    transport_.error.reset();
    const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int r = SSL_read(ssl_, out, want);
    if (r > 0) return static_cast<std::size_t>(r);
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    // A peer that closes without close_notify: the HTTP framing judges whether
    // the body was complete.
    if (err == SSL_ERROR_SYSCALL && !transport_.error && ERR_peek_error() == 0) return std::size_t{0};
    return failure("", r).error();
  }

  NetStatus write_all(const std::uint8_t* data, std::size_t n) override {
    while (n > 0) {
      ERR_clear_error();
      transport_.error.reset();
      const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
      const int r = SSL_write(ssl_, data, chunk);
      if (r <= 0) return failure("", r);
      data += r;
      n -= static_cast<std::size_t>(r);
    }
    return NetDone{};
  }

 private:
  // The most telling text for a failed call: the certificate verdict, then the
  // socket's own error, then the library's reason.
  NetStatus failure(const std::string& prefix, int r) {
    const long verdict = SSL_get_verify_result(ssl_);
    if (!prefix.empty() && verdict != X509_V_OK) {
      ERR_clear_error();
      return NetError{NetFailure::tls, prefix + X509_verify_cert_error_string(verdict)};
    }
    if (transport_.error) {
      NetError e = *transport_.error;
      ERR_clear_error();
      if (!prefix.empty()) e = {NetFailure::tls, prefix + e.text};
      return e;
    }
    const int err = SSL_get_error(ssl_, r);
    auto reason = library_reason();
    std::string text = reason ? *reason
                       : err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN || transport_.eof
                           ? "the connection was closed"
                           : "error " + std::to_string(err);
    return NetError{prefix.empty() ? NetFailure::other : NetFailure::tls, prefix + text};
  }

  std::unique_ptr<Socket> socket_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  Transport transport_;
};

}  // namespace

NetResult<std::unique_ptr<ByteStream>> tls_client(std::unique_ptr<Socket> socket, const std::string& host) {
  ERR_clear_error();
  if (socket_bio_method() == nullptr) return setup_error("cannot create the transport");
  // A context per connection: the trusted roots are read fresh each time, and
  // connections are few (downloads), so the cost does not matter.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return setup_error("cannot create the context");
  auto stream = std::make_unique<TlsStream>(std::move(socket), ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return setup_error("cannot require TLS 1.2");
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return setup_error("cannot load the trusted roots");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  auto done = stream->handshake(host);
  if (!done) return done.error();
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace velmora::platform
