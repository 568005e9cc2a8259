// Browser mode: the same UI and command bus over HTTP on 127.0.0.1, for machines
// without a display and for end-to-end tests. The page itself is public (it holds no
// secret); commands (POSTs), events (server-sent) and assets need the bridge key in
// a request header, which the page takes from its opening URL. Never a cookie:
// cookies are not separated by port, so every other service on 127.0.0.1 that the
// same browser visits would receive the key.
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/bridge_protocol.h"
#include "platform/json_text.h"
#include "platform/shell.h"

namespace velmora::platform {

namespace {


// One connected event stream.
struct EventClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

class HttpShell final : public Shell {
 public:
  HttpShell(ShellConfig config, ServeOptions options) : config_(std::move(config)), options_(std::move(options)) {}

  bool setup(std::string* error);
  bool run() override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void stop() override;

 private:
  bool authorised(const httplib::Request& req) const;
  bool same_origin(const httplib::Request& req) const;
  void serve_file(const httplib::Request& req, httplib::Response& res);
  void serve_asset(const httplib::Request& req, httplib::Response& res);
  void handle_command(const httplib::Request& req, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);

  ShellConfig config_;
  ServeOptions options_;
  httplib::Server server_;
  int port_ = 0;
  std::string origin_;
  std::string host_header_;
  // The key as it travels in its header: hex, because Z85 text holds characters that
  // do not survive header handling everywhere.
  std::string header_key_;

  std::mutex clients_mu_;
  std::list<std::shared_ptr<EventClient>> clients_;
};

bool HttpShell::authorised(const httplib::Request& req) const {
  return keys_equal(req.get_header_value(kKeyHeader), header_key_);
}

// What needs the key: everything but the page's own files.
bool needs_key(const std::string& path) {
  return path.starts_with("/ipc/") || path == "/events" || path.starts_with("/asset/");
}

bool HttpShell::same_origin(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;
  return req.get_header_value("Origin") == origin_;
}

// Z85 uses characters that mean something in a URL (&, #, +, %).
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Every answer goes out as it is. The server library compresses any text body the
// browser says it accepts, with brotli at its slowest setting: milliseconds for each
// small command answer, seconds for a large one, which on loopback buys nothing. It
// compresses bodies given whole, never a provider of known length, so bodies go
// through one.
void send_body(httplib::Response& res, std::string body, const std::string& type) {
  // An empty body is never compressed, and only set_content gives it Content-Length: 0.
  if (body.empty()) return res.set_content(body, type);
  auto owned = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(owned->size(), type, [owned](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(owned->data() + offset, length);
  });
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  send_body(res, text, "text/plain; charset=utf-8");
}

void HttpShell::serve_file(const httplib::Request& req, httplib::Response& res) {
  std::string_view name = req.path;
  while (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = config_.entry_page;
  auto file = config_.serve_file ? config_.serve_file(name) : std::nullopt;
  if (!file) return refuse(res, 404, "not found");
  if (file->mime.starts_with("text/html")) {
    res.set_header("Content-Security-Policy", config_.content_security_policy);
    // The opening URL carries the key: it is never sent on as a referrer.
    res.set_header("Referrer-Policy", "no-referrer");
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  send_body(res, std::string(file->bytes), std::string(file->mime));
}

void HttpShell::serve_asset(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path.substr(std::string_view("/asset/").size());
  auto file = config_.resolve_asset ? config_.resolve_asset(path) : std::nullopt;
  if (!file) return refuse(res, 404, "not found");
  std::ifstream in(*file, std::ios::binary);
  if (!in) return refuse(res, 404, "not found");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  res.set_header("X-Content-Type-Options", "nosniff");
  send_body(res, std::move(bytes).str(), "application/octet-stream");
}

void HttpShell::handle_command(const httplib::Request& req, httplib::Response& res) {
  // A JSON content type forces a cross-origin preflight, which this server never grants.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0 || !same_origin(req)) {
    return refuse(res, 403, "Message refused: not from the app's page");
  }
  std::string command = req.matches[1];
  auto parsed = parse_bridge_args(req.body);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return refuse(res, 400, *refusal);
  auto promise = std::make_shared<std::promise<ShellReply>>();
  auto future = promise->get_future();
  config_.on_command(command, std::move(std::get<nlohmann::json>(parsed)),
                     [promise](ShellReply r) { promise->set_value(std::move(r)); });
  ShellReply reply = future.get();
  // A command's own failure is an answer, not an HTTP error: the page reads the envelope.
  std::string envelope = reply.ok ? R"({"ok":true,"value":)" + reply.body + "}"
                                  : R"({"ok":false,"error":)" + dump_json(reply.body) + "}";
  send_body(res, std::move(envelope), "application/json");
}

void HttpShell::handle_events(const httplib::Request&, httplib::Response& res) {
  auto client = std::make_shared<EventClient>();
  {
    std::lock_guard lock(clients_mu_);
    clients_.push_back(client);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [client](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(client->mu);
        if (client->frames.empty()) {
          // A comment now and then finds a closed connection and keeps proxies quiet.
          if (!client->cv.wait_for(lock, std::chrono::seconds(15),
                                   [&] { return !client->frames.empty() || client->closed; })) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
        }
        if (client->closed) return false;
        std::string batch;
        while (!client->frames.empty()) {
          batch += client->frames.front();
          client->frames.pop_front();
        }
        lock.unlock();
        return sink.write(batch.data(), batch.size());
      },
      [this, client](bool) {
        std::lock_guard lock(clients_mu_);
        clients_.remove(client);
      });
  // The first frame tells the page the stream is live, so it can start commands.
  std::lock_guard lock(client->mu);
  client->frames.push_back("event: ready\ndata: {}\n\n");
}

bool HttpShell::setup(std::string* error) {
  header_key_ = key_header_value(config_.bridge_key);
  // Each event stream and each waiting background command holds a thread.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_payload_max_length(kMaxMessageBytes);
  // Headers and body go out in separate writes: without this each answer waits for
  // the peer's delayed acknowledgement (tens of milliseconds).
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(1000);
  server_.set_read_timeout(60, 0);
  server_.set_write_timeout(60, 0);

  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A page elsewhere that resolves its own name to 127.0.0.1 must not reach us.
    if (req.get_header_value("Host") != host_header_) {
      refuse(res, 403, "Request refused: the bridge key is missing or wrong");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (needs_key(req.path) && !authorised(req)) {
      refuse(res, 403, "Request refused: the bridge key is missing or wrong");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_.Post(R"(/ipc/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) { handle_command(req, res); });
  server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
  server_.Get(R"(/asset/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
  server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve_file(req, res); });

  port_ = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                             : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    if (error) *error = "cannot listen on 127.0.0.1";
    return false;
  }
  host_header_ = "127.0.0.1:" + std::to_string(port_);
  origin_ = "http://" + host_header_;
  return true;
}

bool HttpShell::run() {
  if (options_.on_listening) options_.on_listening(origin_ + "/?key=" + percent_encode(config_.bridge_key));
  return server_.listen_after_bind();
}

void HttpShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::string frame = "event: " + std::string(event) + "\ndata: " +
                      dump_json(payload) + "\n\n";
  std::lock_guard lock(clients_mu_);
  for (auto& client : clients_) {
    {
      std::lock_guard client_lock(client->mu);
      client->frames.push_back(frame);
    }
    client->cv.notify_one();
  }
}

void HttpShell::stop() {
  {
    std::lock_guard lock(clients_mu_);
    for (auto& client : clients_) {
      std::lock_guard client_lock(client->mu);
      client->closed = true;
      client->cv.notify_all();
    }
  }
  server_.stop();
}

}  // namespace

std::unique_ptr<Shell> make_http_shell(ShellConfig config, ServeOptions options, std::string* error) {
  auto shell = std::make_unique<HttpShell>(std::move(config), std::move(options));
  if (!shell->setup(error)) return nullptr;
  return shell;
}

}  // namespace velmora::platform
