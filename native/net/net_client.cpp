/*
 * Runs HTTPS GET downloads against the one host and port that NetConfig allows, and streams each
 * body to the event sink as net-chunk events on a detached thread. fetch checks the request id and
 * URL and records the request in in_flight. run then connects over TCP and TLS, sends the GET,
 * follows redirects up to kMaxRedirects and reads the head, returning status, Content-Range and
 * Content-Length. Impl::body takes the connection over, sends batches and a final done event, and
 * removes the entry. cancel sets the request's flag and shuts its socket, so reads blocked in
 * either phase fail.
 */
#include "net/net_client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bus/base64.h"
#include "net/cancellable_request.h"
#include "net/fetch_url.h"
#include "net/http.h"
#include "platform/net.h"
#include "platform/tls.h"

#if !defined(VELMORA_MODEL_HOST) || !defined(VELMORA_MODEL_PORT)
#error "VELMORA_MODEL_HOST and VELMORA_MODEL_PORT must be set by the build"
#endif

namespace velmora::net {

const char* model_host() { return VELMORA_MODEL_HOST; }
std::uint16_t model_port() { return VELMORA_MODEL_PORT; }
std::string user_agent() { return std::string("Velmora/") + VELMORA_VERSION; }

// Accepts ids of 1 to 128 bytes, refusing C0 controls, DEL, and C1 controls, which UTF-8 encodes
// as 0xC2 followed by 0x80 to 0x9F.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F in UTF-8.
    if (b == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

namespace {

using NetRequest = CancellableRequest;

CodedError cancelled_error() { return {code::cancelled, "the request was cancelled"}; }

// A connection with its reader, as the body thread takes it over.
struct Connection {
  std::unique_ptr<platform::ByteStream> stream;
  std::unique_ptr<BufferedReader> reader;
};

}  // namespace

// Held through shared_ptr, so each body thread keeps its own reference to Impl for as long as it
// runs.
struct NetClient::Impl : std::enable_shared_from_this<NetClient::Impl> {
  Impl(NetConfig c, EventSink& e) : config(std::move(c)), events(e) {}

  NetConfig config;
  EventSink& events;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<NetRequest>, std::less<>> in_flight;

  // Erases only while the map still holds this very request, so an entry that later reused the
  // same id is left alone.
  void remove(const std::string& id, const std::shared_ptr<NetRequest>& req) {
    std::lock_guard lock(mu);
    auto it = in_flight.find(id);
    if (it != in_flight.end() && it->second == req) in_flight.erase(it);
  }

  // A failure before the head: cancellation wins over whatever it caused.
  CodedError failed(const NetRequest& req, const NetError& e) const {
    // Any failure seen while the flag is set is reported as cancelled; anything else becomes
    // offline with the network text.
    if (req.cancelled.load()) return cancelled_error();
    return {code::offline, e.text};
  }

  Result<Connection> connect(NetRequest& req, const FetchUrl& url) {
    Endpoint to{url.host, url.port};
    // connect_target may change the TCP endpoint, but tls_client below is still given url.host.
    if (config.connect_target) to = config.connect_target(url.host, url.port);
    platform::ConnectOptions options;
    options.connect_timeout = config.connect_timeout;
    options.io_timeout = config.io_timeout;
    // The flag and on_socket let the platform connect see a cancel and hand each socket duplicate
    // to store_socket, which is how cancel reaches it.
    options.cancelled = &req.cancelled;
    options.on_socket = [&req](std::shared_ptr<platform::SocketCanceller> dup) { req.store_socket(std::move(dup)); };
    auto socket = platform::connect_tcp(to.host, to.port, options);
    if (!socket) return failed(req, socket.error());
    // Checked after each step, so a cancel that arrives while a step succeeds still stops the
    // request.
    if (req.cancelled.load()) return cancelled_error();
    auto tls = platform::tls_client(std::move(*socket), url.host);
    if (!tls) return failed(req, tls.error());
    if (req.cancelled.load()) return cancelled_error();
    Connection c;
    c.stream = std::move(*tls);
    c.reader = std::make_unique<BufferedReader>(*c.stream, kStreamBufferBytes);
    return c;
  }

  Result<json> run(const std::string& id, const std::shared_ptr<NetRequest>& req, FetchUrl url,
                   std::optional<std::uint64_t> range_start) {
    for (int redirects = 0;;) {
      auto conn = connect(*req, url);
      if (!conn) return conn.error();

      std::vector<Header> headers{
          {"Host", host_header(url)},
          {"User-Agent", config.user_agent},
          {"Accept", "*/*"},
          {"Accept-Encoding", "identity"},
      };
      // Asks for everything from byte N onward. The returned status and contentRange show whether
      // the server honoured it.
      if (range_start) headers.push_back({"Range", "bytes=" + std::to_string(*range_start) + "-"});
      if (auto sent = write_request(*conn->stream, "GET", url.target, headers); !sent) return failed(*req, sent.error());
      auto head = read_response_head(*conn->reader);
      if (!head) return failed(*req, head.error());

      const auto status = head->status;
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // A redirect status without a Location header falls through, and its body is streamed like
      // any other response.
      if (auto location = find_header(*head, "location"); redirect && location) {
        // The target must pass the same policy, so a redirect to another host or port is refused
        // with eaccess.
        auto next = validate_fetch_url(redirect_url(url, *location), UrlPolicy{config.allowed_host, config.allowed_port});
        if (!next) return next.error();
        // The duplicate would keep the old connection open until the next one
        // replaces it.
        req->shut_down();
        conn->reader.reset();
        conn->stream.reset();
        // The count is checked after the old connection is torn down, so at most kMaxRedirects
        // redirects are followed and the next one fails.
        if (redirects == kMaxRedirects) return CodedError{code::offline, "too many redirects"};
        ++redirects;
        url = std::move(*next);
        continue;
      }

      auto framing = body_framing(*head);
      if (!framing) return failed(*req, framing.error());
      // A field stays null when its header is missing, or when Content-Length does not parse.
      json result = {{"status", status}, {"contentRange", nullptr}, {"contentLength", nullptr}};
      if (auto range = find_header(*head, "content-range")) result["contentRange"] = std::string(*range);
      if (auto length = find_header(*head, "content-length")) {
        if (auto n = parse_content_length(*length)) result["contentLength"] = *n;
      }
      try {
        // The connection and framing move into the thread. If the thread cannot start, the eio
        // result makes fetch shut down and remove the request.
        std::thread(&Impl::body, shared_from_this(), id, req, std::move(*conn), *framing, status).detach();
      } catch (const std::system_error&) {
        return CodedError{code::eio, "cannot start the reader thread"};
      }
      return result;
    }
  }

  void emit(const std::string& id, std::string_view bytes, bool done, const std::optional<std::string>& error) {
    json payload = {{"requestId", id}, {"base64", base64::encode(bytes)}, {"done", done}};
    if (error) payload["error"] = *error;
    events.emit("net-chunk", payload);
  }

  // Streams the body in batches of up to kBatchBytes, sent when full or once the
  // oldest bytes in them are kBatchAge old (checked after each read).
  void body(std::string id, std::shared_ptr<NetRequest> req, Connection conn, BodyFraming framing,
            std::uint16_t status) {
    platform::name_this_thread("net-body");
    // Bodies outside 2xx are capped at kErrorBodyBytes; 2xx bodies are not capped.
    const bool success = status >= 200 && status <= 299;
    std::uint64_t allowed = success ? UINT64_MAX : kErrorBodyBytes;
    std::vector<std::uint8_t> buf(kReadBytes);
    std::string batch;
    batch.reserve(kBatchBytes);
    auto batch_start = std::chrono::steady_clock::now();
    std::optional<std::string> error;

    while (!req->cancelled.load() && allowed > 0) {
      // A full batch is sent and cleared before the next pass, and allowed is above zero inside
      // the loop, so want is nonzero. That matters because read_body returns 0 for a zero-byte
      // request.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>({kReadBytes, kBatchBytes - batch.size(), allowed}));
      auto n = read_body(*conn.reader, framing, buf.data(), want);
      if (!n) {
        error = "dropped: " + n.error().text;
        break;
      }
      // Bytes from a read that finished after a cancel are dropped.
      if (*n == 0 || req->cancelled.load()) break;
      allowed -= *n;
      if (batch.empty()) batch_start = std::chrono::steady_clock::now();
      batch.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Age is checked only after a read returns, so a stalled read holds a partial batch back.
      if (batch.size() >= kBatchBytes || std::chrono::steady_clock::now() - batch_start >= kBatchAge) {
        emit(id, batch, false, std::nullopt);
        batch.clear();
      }
    }

    const bool cancelled = req->cancelled.load();
    if (!cancelled && !batch.empty()) emit(id, batch, false, std::nullopt);
    // A cancelled request sends no leftover batch and no error, but still gets the final done
    // event.
    if (cancelled) error.reset();
    else if (!error && success && !framing.complete()) error = "dropped: the response ended early";

    // The entry is removed before the done event, so a receiver of that event can already reuse
    // the id.
    req->shut_down();
    conn.reader.reset();
    conn.stream.reset();
    remove(id, req);
    emit(id, {}, true, error);
  }
};

NetClient::NetClient(NetConfig config, EventSink& events) : impl_(std::make_shared<Impl>(std::move(config), events)) {}

NetClient::~NetClient() = default;

Result<json> NetClient::fetch(const std::string& request_id, const std::string& url_text,
                              std::optional<std::uint64_t> range_start) {
  if (!valid_request_id(request_id)) return CodedError{code::invalid_request, "requestId is empty or too long"};
  auto url = validate_fetch_url(url_text, UrlPolicy{impl_->config.allowed_host, impl_->config.allowed_port});
  if (!url) return url.error();
  auto req = std::make_shared<NetRequest>();
  {
    std::lock_guard lock(impl_->mu);
    // A duplicate id is refused while its request is in flight. The entry exists before
    // connecting, so cancel can reach a request that is still connecting.
    if (!impl_->in_flight.emplace(request_id, req).second) {
      return CodedError{code::invalid_request, "requestId is already in use"};
    }
  }
  Result<json> result = CodedError{code::eio, "the task ended abnormally"};
  try {
    result = impl_->run(request_id, req, std::move(*url), range_start);
  } catch (...) {
    impl_->remove(request_id, req);
    throw;
  }
  // Without a body thread, fetch shuts down the duplicate and removes the entry itself; on
  // success, the body thread does both.
  if (!result) {
    req->shut_down();
    impl_->remove(request_id, req);
  }
  return result;
}

void NetClient::cancel(const std::string& request_id) {
  std::shared_ptr<NetRequest> req;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->in_flight.find(request_id);
    if (it == impl_->in_flight.end()) return;
    req = it->second;
  }
  // Called outside the map lock. The shared_ptr copy keeps the request alive even if its body
  // thread removes it meanwhile. Unknown ids are ignored.
  req->cancel();
}

// Counts requests that are connecting or still streaming.
std::size_t NetClient::in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->in_flight.size();
}

}  // namespace velmora::net
