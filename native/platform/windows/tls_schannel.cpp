// TLS client over SSPI/Schannel. Schannel does the record layer only: the server
// certificate is always checked here after the handshake, through the system's
// chain engine and its SSL policy (trusted root, server-auth usage, host name), so
// the check is the same wherever Schannel would or would not do it by itself.
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS are declared only with this (and need
// UNICODE_STRING from subauth.h).
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <subauth.h>
#include <schannel.h>
#include <sspi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/tls.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

namespace {

constexpr const char* kSetup = "TLS setup failed: ";
constexpr const char* kHandshake = "TLS handshake failed: ";

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_USE_SUPPLIED_CREDS;

// The handshake's own messages are small; a server certificate chain rarely
// passes a few kilobytes, but one TLS record may be up to 16 KiB plus overhead.
constexpr std::size_t kHandshakeBufferBytes = 64 * 1024;

// The system's reason for a status, in words. The certificate verdicts that
// users meet have short texts of their own; the rest come from the system.
std::string status_text(HRESULT status) {
  switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(CERT_E_EXPIRED): return "the certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "the certificate chain ends in a root that is not trusted";
    case static_cast<DWORD>(CERT_E_CHAINING): return "the certificate's issuer is unknown";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "the certificate's name does not match the host";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "the certificate is not for server authentication";
    case static_cast<DWORD>(CRYPT_E_REVOKED): return "the certificate has been revoked";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE): return "the certificate's signature is not valid";
    case static_cast<DWORD>(SEC_E_UNTRUSTED_ROOT): return "the certificate chain ends in a root that is not trusted";
    case static_cast<DWORD>(SEC_E_CERT_EXPIRED): return "the certificate has expired or is not yet valid";
    case static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL): return "the certificate's name does not match the host";
    case static_cast<DWORD>(SEC_E_ALGORITHM_MISMATCH):
      return "the server offers no protocol version or cipher suite in common (TLS 1.2 or newer)";
    case static_cast<DWORD>(SEC_E_UNSUPPORTED_FUNCTION): return "the server offers no protocol version in common (TLS 1.2 or newer)";
    default: break;
  }
  auto text = win::os_error(static_cast<DWORD>(status)).text;
  if (text.starts_with("system error ")) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    return std::string("error ") + hex;
  }
  return text;
}

NetError tls_error(const char* prefix, const std::string& text) { return {NetFailure::tls, prefix + text}; }

// The SCH_CREDENTIALS structure exists from Windows 10 1809 (build 17763) on.
bool has_new_credentials() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn == nullptr || fn(&info) != 0) return false;
  return info.dwMajorVersion > 10 || (info.dwMajorVersion == 10 && info.dwBuildNumber > 17762);
}

// No client certificate, strong cryptography only, and the server's certificate
// left to check_certificate: TLS 1.2 and 1.3 only.
SECURITY_STATUS acquire_credentials(CredHandle& cred) {
  constexpr DWORD enabled = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  constexpr DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TimeStamp expiry{};
  wchar_t package[] = UNISP_NAME_W;
  if (has_new_credentials()) {
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols = ~enabled;
    SCH_CREDENTIALS creds{};
    creds.dwVersion = SCH_CREDENTIALS_VERSION;
    creds.dwFlags = flags;
    creds.cTlsParameters = 1;
    creds.pTlsParameters = &params;
    const SECURITY_STATUS s = ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &creds,
                                                          nullptr, nullptr, &cred, &expiry);
    if (s == SEC_E_OK) return s;
  }
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.grbitEnabledProtocols = enabled;
  legacy.dwFlags = flags;
  return ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr, &cred,
                                     &expiry);
}

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};

// The server certificate against the system's trusted roots, for server
// authentication, with the host's name. No revocation check, as Schannel does by
// default: asking for one sends the chain engine to the network for every
// connection and fails where the lists cannot be fetched.
std::optional<std::string> check_certificate(CtxtHandle& ctx, const std::wstring& host) {
  const CERT_CONTEXT* raw = nullptr;
  const SECURITY_STATUS got = ::QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (got != SEC_E_OK || raw == nullptr) return "the server sent no certificate";
  std::unique_ptr<const CERT_CONTEXT, CertFree> cert(raw);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* chain_raw = nullptr;
  if (!::CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &para, 0, nullptr, &chain_raw)) {
    return status_text(HRESULT_FROM_WIN32(::GetLastError()));
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(chain_raw);

  HTTPSPolicyCallbackData ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = 0;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return status_text(HRESULT_FROM_WIN32(::GetLastError()));
  }
  if (status.dwError != 0) return status_text(static_cast<HRESULT>(status.dwError));
  return std::nullopt;
}

class SchannelStream final : public ByteStream {
 public:
  SchannelStream(std::unique_ptr<Socket> socket, CredHandle cred, std::wstring host)
      : socket_(std::move(socket)), cred_(cred), host_(std::move(host)) {}
  ~SchannelStream() override {
    if (have_context_) ::DeleteSecurityContext(&ctx_);
    ::FreeCredentialsHandle(&cred_);
  }
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  NetStatus handshake() {
    incoming_.reserve(kHandshakeBufferBytes);
    if (auto done = negotiate(true); !done) return done;
    // Not every Schannel honours the disabled protocols of SCH_CREDENTIALS (Wine
    // offers TLS 1.0 and SSL 3 with it), so the outcome is checked as well.
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS got = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (got != SEC_E_OK) return tls_error(kHandshake, status_text(got));
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
      return tls_error(kHandshake, "the server's protocol version is older than TLS 1.2");
    }
    if (auto bad = check_certificate(ctx_, host_)) return tls_error(kHandshake, *bad);
    const SECURITY_STATUS s = ::QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (s != SEC_E_OK) return tls_error(kHandshake, status_text(s));
    return NetDone{};
  }

  NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    while (plain_pos_ == plain_.size()) {
      if (closed_) return std::size_t{0};
      auto more = decrypt_some();
      if (!more) return more.error();
    }
    const std::size_t take = std::min(n, plain_.size() - plain_pos_);
    std::memcpy(out, plain_.data() + plain_pos_, take);
    plain_pos_ += take;
    return take;
  }

  NetStatus write_all(const std::uint8_t* data, std::size_t n) override {
    std::vector<std::uint8_t> record(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
    while (n > 0) {
      const std::size_t chunk = std::min<std::size_t>(n, sizes_.cbMaximumMessage);
      std::memcpy(record.data() + sizes_.cbHeader, data, chunk);
      SecBuffer bufs[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS s = ::EncryptMessage(&ctx_, 0, &desc, 0);
      if (s != SEC_E_OK) return NetError{NetFailure::other, status_text(s)};
      const std::size_t total = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
      if (auto sent = socket_->write_all(record.data(), total); !sent) return sent;
      data += chunk;
      n -= chunk;
    }
    return NetDone{};
  }

 private:
  // Reads more ciphertext onto `incoming_`; 0 when the peer has ended the stream.
  NetResult<std::size_t> receive() {
    const std::size_t limit = std::max<std::size_t>(kHandshakeBufferBytes, record_limit());
    if (incoming_.size() >= limit) return NetError{NetFailure::other, "a TLS record is larger than allowed"};
    const std::size_t old = incoming_.size();
    incoming_.resize(limit);
    auto r = socket_->read(incoming_.data() + old, limit - old);
    incoming_.resize(old + (r ? *r : 0));
    return r;
  }

  std::size_t record_limit() const { return sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer; }

  NetStatus send_token(SecBuffer& token) {
    NetStatus sent = NetDone{};
    if (token.pvBuffer != nullptr) {
      if (token.cbBuffer > 0) sent = socket_->write_all(static_cast<const std::uint8_t*>(token.pvBuffer), token.cbBuffer);
      ::FreeContextBuffer(token.pvBuffer);
      token.pvBuffer = nullptr;
    }
    return sent;
  }

  // The InitializeSecurityContextW loop, from the first message (`first`) or for
  // a renegotiation or post-handshake message the server sent (with its bytes in
  // `incoming_`). Bytes that follow the handshake stay in `incoming_`.
  NetStatus negotiate(bool first) {
    const char* prefix = first ? kHandshake : "TLS renegotiation failed: ";
    // A later round starts with what the server already sent (maybe nothing).
    bool need_input = false;
    bool call_without_input = first;
    for (;;) {
      if (need_input) {
        auto got = receive();
        if (!got) return tls_error(prefix, got.error().text);
        if (*got == 0) return tls_error(prefix, "the connection was closed");
        need_input = false;
      }
      SecBuffer in[2] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[3] = {
          {0, SECBUFFER_TOKEN, nullptr},
          {0, SECBUFFER_ALERT, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc out_desc{SECBUFFER_VERSION, 3, out};
      ULONG attrs = 0;
      TimeStamp expiry{};
      SECURITY_STATUS s;
      if (call_without_input) {
        // The first call names the server: sent as SNI, and the name the
        // certificate is later checked against.
        s = ::InitializeSecurityContextW(&cred_, nullptr, host_.data(), kContextFlags, 0, 0, nullptr, 0, &ctx_,
                                         &out_desc, &attrs, &expiry);
        if (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK) have_context_ = true;
        call_without_input = false;
      } else {
        s = ::InitializeSecurityContextW(&cred_, &ctx_, host_.data(), kContextFlags, 0, 0, &in_desc, 0, nullptr,
                                         &out_desc, &attrs, &expiry);
      }
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        for (auto& b : out) {
          if (b.pvBuffer != nullptr) ::FreeContextBuffer(b.pvBuffer);
        }
        need_input = true;
        continue;
      }
      // Whatever the outcome, a token or alert for the server goes out (an
      // alert tells it why the handshake ended).
      const bool failed = FAILED(s);
      auto sent = send_token(out[0]);
      if (out[1].pvBuffer != nullptr) ::FreeContextBuffer(out[1].pvBuffer);
      if (failed) return tls_error(prefix, status_text(s));
      if (!sent) return tls_error(prefix, sent.error().text);

      // Unused bytes move to the front; everything else was consumed.
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= incoming_.size()) {
        incoming_.erase(incoming_.begin(), incoming_.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
      } else if (s != SEC_I_INCOMPLETE_CREDENTIALS) {
        incoming_.clear();
      }

      if (s == SEC_E_OK) return NetDone{};
      if (s == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate: carry on without one
      if (s != SEC_I_CONTINUE_NEEDED) return tls_error(prefix, status_text(s));
      need_input = incoming_.empty();
    }
  }

  // Decrypts what has arrived, reading more when a record is incomplete; fills
  // `plain_` or marks the stream closed.
  NetStatus decrypt_some() {
    for (;;) {
      if (incoming_.empty()) {
        auto got = receive();
        if (!got) return got.error();
        if (*got == 0) {
          // A peer that closes without close_notify: the HTTP framing judges
          // whether the body was complete.
          closed_ = true;
          return NetDone{};
        }
      }
      SecBuffer bufs[4] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      const SECURITY_STATUS s = ::DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        auto got = receive();
        if (!got) return got.error();
        if (*got == 0) return NetError{NetFailure::other, "the connection was closed inside a TLS record"};
        continue;
      }
      if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE && s != SEC_I_CONTEXT_EXPIRED) {
        return NetError{NetFailure::other, status_text(s)};
      }
      // Decrypted in place: keep the data, then the unread rest.
      std::vector<std::uint8_t> extra;
      plain_.clear();
      plain_pos_ = 0;
      for (const auto& b : bufs) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
          plain_.insert(plain_.end(), p, p + b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
          const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
          extra.assign(p, p + b.cbBuffer);
        }
      }
      incoming_ = std::move(extra);
      if (s == SEC_I_CONTEXT_EXPIRED) {
        // close_notify: the end of the stream.
        closed_ = true;
        return NetDone{};
      }
      if (s == SEC_I_RENEGOTIATE) {
        // The server sent a handshake message (a TLS 1.3 session ticket or key
        // update, or a renegotiation): Schannel takes it through the context.
        if (auto again = negotiate(false); !again) return NetError{NetFailure::other, again.error().text};
      }
      if (!plain_.empty()) return NetDone{};
    }
  }

  std::unique_ptr<Socket> socket_;
  CredHandle cred_;
  CtxtHandle ctx_{};
  bool have_context_ = false;
  std::wstring host_;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
  bool closed_ = false;
};

}  // namespace

NetResult<std::unique_ptr<ByteStream>> tls_client(std::unique_ptr<Socket> socket, const std::string& host) {
  // Credentials per connection: connections are few (downloads), and a change
  // of the system's TLS settings applies to the next one.
  CredHandle cred{};
  if (const SECURITY_STATUS s = acquire_credentials(cred); s != SEC_E_OK) return tls_error(kSetup, status_text(s));
  auto stream = std::make_unique<SchannelStream>(std::move(socket), cred, win::widen(host));
  if (auto done = stream->handshake(); !done) return done.error();
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace velmora::platform
