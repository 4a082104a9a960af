#include "korvel/openclaw_runtime/health.hpp"

#include <utility>

#include "korvel/common/duration.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/http.hpp"

namespace korvel_openclaw_runtime::health {

namespace {

namespace processes = korvel_process::processes;

// Sends one probe; only the status line and headers are awaited, the body is
// never read.
bool probe(const http::Client& client, const std::string& url, std::string_view token, std::stop_token stop) {
  http::Request request = client.get(url);
  request.bearer_auth(token);
  auto head = request.send_streaming(
      std::move(stop), [](const http::ResponseHead&) { return false; }, [](std::string_view) { return true; });
  return head && head->is_success();
}

enum class Try { Ready, NotReady, HeldByOthers };

// The owner check as one probe or one wait uses it. Where this system cannot
// tell who holds the port, the owner is not checked: the probe alone decides,
// as it does where no check is asked for, and one line says so.
class OwnerCheck {
 public:
  OwnerCheck(std::uint16_t port, const ListenerCheck& check) : port_(port), check_(check) {}

  processes::Holding operator()() {
    if (!check_ || cannot_tell_) return processes::Holding::Expected;
    auto found = check_();
    if (found.holding != processes::Holding::CannotTell) return found.holding;
    cannot_tell_ = true;
    korvel_common::log::line("[openclaw] cannot tell who listens on port " + std::to_string(port_) + " (" +
                             found.why + "); any 2xx from it counts");
    return processes::Holding::Expected;
  }

 private:
  std::uint16_t port_;
  const ListenerCheck& check_;
  bool cannot_tell_ = false;
};

Try judged(processes::Holding holding) {
  switch (holding) {
    case processes::Holding::Nobody:
      return Try::NotReady;
    case processes::Holding::Others:
      return Try::HeldByOthers;
    case processes::Holding::Expected:
    case processes::Holding::CannotTell:
      break;
  }
  return Try::Ready;
}

// One probe that counts only from the expected listener: a port in other
// hands gets no request, and a 2xx counts only when the port did not change
// hands while the request was under way.
Try probe_from(const http::Client& client, const std::string& url, std::string_view token, OwnerCheck& owner,
               const std::stop_token& stop) {
  if (auto before = judged(owner()); before != Try::Ready) return before;
  if (!probe(client, url, token, stop)) return Try::NotReady;
  return judged(owner());
}

// Under the fixed failure text the cause would be lost: another program holds
// the port.
void log_holders(std::uint16_t port) {
  korvel_common::log::line("[openclaw] port " + std::to_string(port) +
                           " is not the expected process's: held by " + processes::holders_text(port));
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
  OwnerCheck owner(port, expected_listener);
  const Try outcome = probe_from(*client, probe_url(port), token, owner, stop);
  if (outcome == Try::HeldByOthers) log_holders(port);
  return outcome == Try::Ready;
}

std::expected<void, OpenclawRuntimeError> wait_ready(std::uint16_t port, std::string_view token,
                                                     std::chrono::nanoseconds timeout, std::stop_token stop,
                                                     const ListenerCheck& expected_listener,
                                                     std::chrono::milliseconds probe_timeout) {
  const std::string url = probe_url(port);
  auto client = local_http_client(probe_timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  OwnerCheck owner(port, expected_listener);
  Try last = Try::NotReady;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= timeout) {
      if (last == Try::HeldByOthers) log_holders(port);
      return std::unexpected(
          OpenclawRuntimeError::health_probe_failed("/_health not 2xx within " + korvel_common::compact_duration(timeout)));
    }
    last = probe_from(*client, url, token, owner, stop);
    if (last == Try::Ready) return {};
    if (!korvel_common::sleep_for(kProbeSpacing, stop)) {
      return std::unexpected(OpenclawRuntimeError::other("readiness wait cancelled"));
    }
  }
}

}  // namespace korvel_openclaw_runtime::health
