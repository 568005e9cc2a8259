// Download throughput over loopback TLS: one HTTPS server on 127.0.0.1 with a
// certificate made for the run, fetched by
//   - net_fetch (TLS, HTTP framing, 256 KiB batches, base64 events),
//   - the bare client (TLS and HTTP framing, no events),
//   - curl, when it is installed (same server, same file, same trust).
// Prints MB/s (10^6 bytes per second), best of three. Never fails.
//
//   build/native/net_download_bench [MiB]     (default 128)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "bus/events.h"
#include "net/http.h"
#include "net/net_client.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "tests/net_test_server.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Counts body bytes from each event's base64 text length without decoding it, and records whether
// the final event carried an error.
class CountingEvents final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    const auto& text = payload["base64"].get_ref<const std::string&>();
    // Every 4 characters stand for 3 bytes, less one per trailing '='. For example, "QUI=" counts
    // as 4 / 4 * 3 - 1 = 2 bytes.
    std::size_t n = text.size() / 4 * 3;
    if (!text.empty() && text.back() == '=') n -= text[text.size() - 2] == '=' ? 2 : 1;
    bytes_ += n;
    // wait() then returns false if the done event holds an error field.
    if (payload["done"].get<bool>()) {
      done_ = true;
      error_ = payload.contains("error");
      cv_.notify_all();
    }
  }
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return !error_;
  }
  // Called before each fetch, so counts and the done flag start fresh.
  void reset() {
    std::lock_guard lock(mu_);
    done_ = false;
    bytes_ = 0;
  }
  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  bool done_ = false;
  bool error_ = false;
};

// For example, 128 MiB = 134,217,728 bytes in 0.5 s gives 134.217728 / 0.5 = 268.4 MB/s.
double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  // MiB shifted left by 20 gives the byte count: 128 becomes 134,217,728.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  const std::size_t size = mib << 20;
  const std::string host = net::model_host();

  // The process id keeps concurrent runs in separate folders.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-net-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Makes a certificate for host in dir; the CA file is exported through SSL_CERT_FILE for the
  // clients in this process.
  testing::TestPki pki(host, dir);
  ::setenv("SSL_CERT_FILE", pki.trusted_ca_file.c_str(), 1);

  std::string file(size, '\0');
  // Each byte is derived from its index, so the body is not all one value.
  for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Only Content-Length is given, so clients use length framing.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";

  testing::TlsTestServer server(pki.good.get(), pki.host_key.get());
  server.set_handler([&](testing::ServerConn& c, const std::string&) {
    // The file is sent only after the head went out.
    if (c.send(head)) c.send(file);
  });
  const std::uint16_t port = server.port();
  std::printf("download of %zu MiB over loopback TLS, best of 3\n", mib);

  // net_fetch, events counted but not decoded (decoding is the page's work).
  CountingEvents events;
  net::NetConfig config;
  // The URL names the default port; the connection goes to the test server's.
  config.allowed_port = 443;
  // Every connection goes to the loopback test port, whatever host and port the URL names.
  config.connect_target = [port](const std::string&, std::uint16_t) { return net::Endpoint{"127.0.0.1", port}; };
  net::NetClient client(config, events);
  double best_fetch = 0;
  for (int run = 0; run < 3; ++run) {
    events.reset();
    const auto t0 = Clock::now();
    auto r = client.fetch("bench-" + std::to_string(run), "https://" + host + "/file", std::nullopt);
    // A run counts only when fetch starts, the done event has no error and the counted bytes equal
    // size. The first failure stops the loop and keeps the best of the earlier runs (0 if none).
    if (!r || !events.wait() || events.bytes() != size) {
      std::printf("net_fetch failed: %s\n", r ? "short body" : r.error().wire().c_str());
      break;
    }
    // The timing includes connect and TLS handshake, as it does for the bare client and curl.
    best_fetch = std::max(best_fetch, mb_per_s(size, Clock::now() - t0));
  }
  std::printf("  net_fetch (events, base64)  %8.1f MB/s\n", best_fetch);

  // The bare client: TLS and framing only.
  double best_bare = 0;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    auto sock = platform::connect_tcp("127.0.0.1", port, {});
    if (!sock) break;
    auto tls = platform::tls_client(std::move(*sock), host);
    if (!tls) {
      std::printf("TLS failed: %s\n", tls.error().text.c_str());
      break;
    }
    const net::Header headers[] = {{"Host", host}};
    if (!net::write_request(**tls, "GET", "/file", headers)) break;
    net::BufferedReader reader(**tls, net::kStreamBufferBytes);
    auto h = net::read_response_head(reader);
    if (!h) break;
    auto framing = net::body_framing(*h);
    if (!framing) break;
    std::vector<std::uint8_t> buf(net::kStreamBufferBytes);
    std::size_t got = 0;
    for (;;) {
      auto n = net::read_body(reader, *framing, buf.data(), buf.size());
      if (!n || *n == 0) break;
      got += *n;
    }
    // A short body discards this run and ends the loop.
    if (got != size) break;
    best_bare = std::max(best_bare, mb_per_s(size, Clock::now() - t0));
  }
  std::printf("  bare client (TLS + framing) %8.1f MB/s\n", best_bare);

  // curl against the same server, trusting the same CA.
  double best_curl = 0;
  // --connect-to sends host:443 to the loopback port, so curl still checks the certificate against
  // host. -w prints the bytes downloaded and the total seconds that fscanf reads.
  const std::string cmd = "curl -s -o /dev/null --cacert '" + pki.trusted_ca_file.string() + "' --connect-to " + host +
                          ":443:127.0.0.1:" + std::to_string(port) + " -w '%{size_download} %{time_total}' https://" +
                          host + "/file 2>/dev/null";
  for (int run = 0; run < 3; ++run) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) break;
    double bytes = 0, seconds = 0;
    const int read = std::fscanf(p, "%lf %lf", &bytes, &seconds);
    const int rc = ::pclose(p);
    // Any parse failure, non-zero exit, short size or zero time stops the loop. If no run
    // succeeded, best_curl stays 0 and curl prints as not available.
    if (read != 2 || rc != 0 || static_cast<std::size_t>(bytes) != size || seconds <= 0) break;
    best_curl = std::max(best_curl, bytes / 1e6 / seconds);
  }
  if (best_curl > 0) {
    std::printf("  curl                        %8.1f MB/s\n", best_curl);
    std::printf("  net_fetch / curl            %8.2f\n", best_fetch / best_curl);
    std::printf("  bare client / curl          %8.2f\n", best_bare / best_curl);
  } else {
    std::printf("  curl                        (not available)\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
