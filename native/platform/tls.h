// TLS client connections: TLS 1.2 or newer, the system's trusted roots (the
// SSL_CERT_FILE / SSL_CERT_DIR variables of the TLS library are honoured), the
// server name sent and the certificate checked against it. There is no way to
// skip the check.
#pragma once

#include <memory>
#include <string>

#include "platform/net.h"

namespace velmora::platform {

// Runs the client handshake for `host` over a connected socket and returns the
// secured stream, which owns the socket. Failures: NetFailure::tls with
// "TLS setup failed: ..." or "TLS handshake failed: ...".
NetResult<std::unique_ptr<ByteStream>> tls_client(std::unique_ptr<Socket> socket, const std::string& host);

}  // namespace velmora::platform
