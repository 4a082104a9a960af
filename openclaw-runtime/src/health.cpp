#include "korvel/openclaw_runtime/health.hpp"

#include <utility>

#include "korvel/common/duration.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/http.hpp"

namespace korvel_openclaw_runtime::health {

namespace {

// Sends one probe; only the status line and headers are awaited, the body is
// never read.
bool probe(const http::Client& client, const std::string& url, std::string_view token, std::stop_token stop) {
  http::Request request = client.get(url);
  request.bearer_auth(token);
  auto head = request.send_streaming(
      std::move(stop), [](const http::ResponseHead&) { return false; }, [](std::string_view) { return true; });
  return head && head->is_success();
}

// One probe that counts only from the expected listener, when one is given.
bool probe_from(const http::Client& client, const std::string& url, std::string_view token,
                const ListenerCheck& expected_listener, const std::stop_token& stop) {
  if (expected_listener && !expected_listener()) return false;
  if (!probe(client, url, token, stop)) return false;
  return !expected_listener || expected_listener();
}

}  // namespace

std::string probe_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/_health"; }

bool is_alive(std::uint16_t port, std::string_view token, std::stop_token stop) {
  auto client = local_http_client(kProbeTimeout);
  if (!client) return false;
  return probe(*client, probe_url(port), token, std::move(stop));
}

bool is_alive_from(std::uint16_t port, std::string_view token, const ListenerCheck& expected_listener,
                   std::stop_token stop) {
  auto client = local_http_client(kProbeTimeout);
  if (!client) return false;
  return probe_from(*client, probe_url(port), token, expected_listener, stop);
}

std::expected<void, OpenclawRuntimeError> wait_ready(std::uint16_t port, std::string_view token,
                                                     std::chrono::nanoseconds timeout, std::stop_token stop,
                                                     const ListenerCheck& expected_listener) {
  const std::string url = probe_url(port);
  auto client = local_http_client(kProbeTimeout);
  if (!client) return std::unexpected(std::move(client.error()));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return std::unexpected(
          OpenclawRuntimeError::health_probe_failed("/_health not 2xx within " + korvel_common::compact_duration(timeout)));
    }
    if (probe_from(*client, url, token, expected_listener, stop)) return {};
    if (!korvel_common::sleep_for(kProbeSpacing, stop)) {
      return std::unexpected(OpenclawRuntimeError::other("readiness wait cancelled"));
    }
  }
}

}  // namespace korvel_openclaw_runtime::health
