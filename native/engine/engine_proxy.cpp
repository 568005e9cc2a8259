// The request proxy half of the supervisor: engine_fetch, the body threads and engine_cancel.
#include <system_error>
#include <thread>

#include "engine/engine_supervisor.h"
#include "engine/proxy_rules.h"
#include "bus/base64.h"
#include "net/cancellable_request.h"
#include "net/http.h"
#include "platform/net.h"

namespace velmora::engine {

// One proxied request, held in in_flight_ under its requestId from fetch until body_loop finishes
// or perform fails. Cancellation and the socket canceller come from net::CancellableRequest.
struct EngineRequest : net::CancellableRequest {
  // The engine asked; compared only, never followed.
  const EngineProcess* engine = nullptr;
  // Taken over by the body thread once the head is read.
  std::unique_ptr<platform::Socket> stream;
  // Built over the socket now held in stream, and reset before stream in body_loop.
  std::unique_ptr<net::BufferedReader> reader;
  net::BodyFraming framing;
};

namespace {

CodedError cancelled_error() { return {code::cancelled, "the request was cancelled"}; }
CodedError gone_error() { return {code::egone, "the engine is not running"}; }

}  // namespace

// Checks the request, finds the running engine, reserves the requestId, reads the response head in
// perform, then hands the body to a detached thread. The call returns only status and content
// type; the body arrives as engine-chunk events.
Result<json> EngineSupervisor::fetch(const FetchRequest& request) {
  if (auto checked = check_fetch_request(request.request_id, request.method, request.path, request.body_json);
      !checked) {
    return checked.error();
  }
  auto engine = find_engine(request.id);
  if (!engine || engine->exited()) return gone_error();

  auto req = std::make_shared<EngineRequest>();
  req->engine = engine.get();
  {
    std::lock_guard lock(in_flight_mu_);
    // A duplicate id is refused and the request already using it is untouched.
    if (!in_flight_.emplace(request.request_id, req).second) {
      return CodedError{code::invalid_request, "requestId is already in use"};
    }
  }

  Result<json> head = CodedError{code::eio, "the task ended abnormally"};
  try {
    head = perform(request, engine, req);
  } catch (...) {
    // The reservation is released before the exception propagates, so the id becomes free again.
    remove_request(request.request_id, req);
    throw;
  }
  if (!head) {
    req->cancel();  // closes the connection at once
    remove_request(request.request_id, req);
    return head;
  }

  // begin_thread comes first; end_thread pairs with it at the end of body_loop, or just below if
  // the thread cannot start.
  begin_thread();
  try {
    // The thread receives its own copies of req and engine, keeping both alive after fetch
    // returns.
    std::thread(&EngineSupervisor::body_loop, this, request.request_id, req, engine).detach();
  } catch (const std::system_error&) {
    end_thread();
    req->cancel();
    remove_request(request.request_id, req);
    return CodedError{code::eio, "cannot start the reader thread"};
  }
  return head;
}

Result<json> EngineSupervisor::perform(const FetchRequest& request, const ProcessPtr& engine,
                                       const std::shared_ptr<EngineRequest>& req) {
  // Cancellation wins over everything else; an exited engine or a refused connection reads as "not
  // running", and any other failure is dropped with the network text.
  auto failed = [&req, &engine](const platform::NetError& e) -> CodedError {
    if (req->cancelled.load()) return cancelled_error();
    if (engine->exited() || e.kind == platform::NetFailure::refused) return gone_error();
    return {code::dropped, e.text};
  };

  platform::ConnectOptions options;
  options.connect_timeout = timings_.proxy_connect;
  options.io_timeout = std::chrono::milliseconds(0);  // an answer may pause as long as the engine needs
  options.cancelled = &req->cancelled;
  // The stored canceller lets cancel() interrupt a connect or read that is blocking.
  options.on_socket = [&req](std::shared_ptr<platform::SocketCanceller> dup) { req->store_socket(std::move(dup)); };
  auto socket = platform::connect_tcp("127.0.0.1", engine->port, options);
  if (!socket) return failed(socket.error());
  // This catches a cancel that arrived while connecting.
  if (req->cancelled.load()) return cancelled_error();
  // An exit seen before the socket was stored found nothing to shut down.
  if (engine->exited()) return gone_error();

  std::vector<net::Header> headers{
      {"Host", "127.0.0.1:" + std::to_string(engine->port)},
      {"Authorization", "Bearer " + engine->api_key},
  };
  std::optional<std::string_view> body;
  if (request.body_json) {
    headers.push_back({"Content-Type", "application/json"});
    body = *request.body_json;
  }
  if (auto sent = net::write_request(**socket, request.method, request.path, headers, body); !sent) {
    return failed(sent.error());
  }
  auto reader = std::make_unique<net::BufferedReader>(**socket, net::kStreamBufferBytes);
  auto head = net::read_response_head(*reader);
  if (!head) return failed(head.error());
  auto framing = net::body_framing(*head);
  // A head whose body framing cannot be determined fails like a network error.
  if (!framing) return failed(framing.error());

  json result = {{"status", head->status}, {"contentType", nullptr}};
  if (auto type = net::find_header(*head, "content-type")) result["contentType"] = std::string(*type);
  // The socket moves into req only on success; on any earlier return it is destroyed here.
  req->stream = std::move(*socket);
  req->reader = std::move(reader);
  req->framing = *framing;
  return result;
}

void EngineSupervisor::body_loop(std::string request_id, std::shared_ptr<EngineRequest> req, ProcessPtr engine) {
  platform::name_this_thread("engine-body");
  std::vector<std::uint8_t> buf(net::kStreamBufferBytes);
  std::optional<std::string> error;
  bool ended = false;
  while (!req->cancelled.load()) {
    auto n = net::read_body(*req->reader, req->framing, buf.data(), buf.size());
    if (!n) {
      error = "dropped: " + n.error().text;
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    // Checked again after the blocking read, so no chunk is emitted once a cancel is seen.
    if (req->cancelled.load()) break;
    // One event per read: tokens reach the page with the engine's own latency.
    emit_chunk(request_id, std::string_view(reinterpret_cast<const char*>(buf.data()), *n), false, std::nullopt);
  }
  // A cancelled request ends with done and no error, even if the read failed.
  if (req->cancelled.load()) {
    error.reset();
  } else if (!error && ended && !req->framing.complete()) {
    error = "dropped: the response ended early";
  }
  req->release_socket();
  req->reader.reset();
  req->stream.reset();
  // The id is freed before the final event, so a caller reacting to done can reuse it at once.
  remove_request(request_id, req);
  emit_chunk(request_id, {}, true, error);
  // Both references are dropped before end_thread, so nothing this thread holds outlives the count
  // it decrements.
  engine.reset();
  req.reset();
  end_thread();
}

void EngineSupervisor::remove_request(const std::string& request_id, const std::shared_ptr<EngineRequest>& req) {
  std::lock_guard lock(in_flight_mu_);
  auto it = in_flight_.find(request_id);
  // Erased only if the entry is this same object, so a newer request that reused the id is left
  // alone.
  if (it != in_flight_.end() && it->second == req) in_flight_.erase(it);
}

void EngineSupervisor::emit_chunk(const std::string& request_id, std::string_view bytes, bool done,
                                  const std::optional<std::string>& error) {
  // Bytes travel base64-encoded; the last event has done true and carries error only when there is
  // one.
  json payload = {{"requestId", request_id}, {"base64", base64::encode(bytes)}, {"done", done}};
  if (error) payload["error"] = *error;
  events_.emit("engine-chunk", payload);
}

void EngineSupervisor::cancel(const std::string& request_id) {
  std::shared_ptr<EngineRequest> req;
  {
    std::lock_guard lock(in_flight_mu_);
    auto it = in_flight_.find(request_id);
    // An unknown or already finished id is ignored.
    if (it == in_flight_.end()) return;
    req = it->second;
  }
  // Called after the lock is released.
  req->cancel();
}

void EngineSupervisor::drop_requests_of(const EngineProcess& engine) {
  std::lock_guard lock(in_flight_mu_);
  for (const auto& [id, req] : in_flight_) {
    // Requests are matched by engine address only.
    if (req->engine == &engine) req->shut_down();
  }
}

std::size_t EngineSupervisor::in_flight() const {
  std::lock_guard lock(in_flight_mu_);
  return in_flight_.size();
}

}  // namespace velmora::engine
