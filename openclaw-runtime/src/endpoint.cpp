#include "korvel/openclaw_runtime/endpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "korvel/common/files.hpp"
#include "korvel/openclaw_runtime/gateway_identity.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/shutdown.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"
#include "korvel/process/processes.hpp"

namespace korvel_openclaw_runtime::endpoint {

namespace {

namespace processes = korvel_process::processes;

// Who may hold the port of a runtime to attach to.
struct ExpectedGateway {
  processes::OwnerRule rule;
  std::optional<pid_t> named;  // the process "openclaw.pid" names, when it exists
};

// A gateway of ours, confirmed as the orphan clean-up confirms what it stops;
// and where "openclaw.pid" exists, the process it names or one of its process
// group. The leader of its group must still run: what is left of a gateway
// that has ended (its helpers, which may serve its port on their own) is
// nothing to attach to. None when that file exists but names no process
// (unreadable, or no process id in it): then nothing can be confirmed.
std::optional<ExpectedGateway> expected_gateway(const std::filesystem::path& runtime_dir, const std::string& token) {
  const auto pid_path = runtime_dir / singleton::kPidFile;
  std::optional<pid_t> named;
  if (auto file = shutdown::read_pid_file(pid_path)) {
    named = shutdown::parse_pid(file->text);
    if (!named) return std::nullopt;
  } else {
    struct stat st {};
    if (::lstat(pid_path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  }
  const uid_t uid = ::getuid();
  auto rule = [named, uid, marks = gateway_identity::gateway_marks(token)](pid_t pid) {
    auto evidence = gateway_identity::read_gateway_evidence(pid);
    if (!evidence || !gateway_identity::is_our_gateway(*evidence, marks, uid)) return false;
    const pid_t group = ::getpgid(pid);
    if (named && pid != *named && group != *named) return false;
    return pid == group || processes::is_running(group);
  };
  return ExpectedGateway{std::move(rule), named};
}

}  // namespace

OpenclawEndpoint OpenclawEndpoint::make(std::uint16_t port, std::string token, std::string version) {
  const std::string digits = std::to_string(port);
  return OpenclawEndpoint{"http://127.0.0.1:" + digits, "ws://127.0.0.1:" + digits, std::move(token),
                          std::move(version)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<OpenclawEndpoint, OpenclawRuntimeError> try_attach_existing(std::stop_token stop) {
  auto runtime_dir = paths::korvel_runtime_dir();
  if (!runtime_dir) return std::unexpected(OpenclawRuntimeError::io(std::move(runtime_dir.error())));
  const auto unavailable = std::unexpected(OpenclawRuntimeError::no_runtime_available());

  auto port_text = korvel_common::files::read_trimmed_text(*runtime_dir / singleton::kPortFile);
  if (!port_text) return unavailable;
  auto port = parse_port(*port_text);
  if (!port) return unavailable;
  auto token = korvel_common::files::read_trimmed_text(*runtime_dir / singleton::kTokenFile);
  if (!token || token->empty()) return unavailable;
  // Any program may answer 200 on a port the runtime left: only its gateway
  // is something to attach to.
  auto expected = expected_gateway(*runtime_dir, *token);
  if (!expected) return unavailable;
  std::vector<pid_t> look_first;
  if (expected->named) look_first.push_back(*expected->named);
  auto ours = [&] { return processes::holding_of(*port, expected->rule, look_first); };
  if (!health::is_alive_from(*port, *token, ours, std::move(stop))) return unavailable;
  return OpenclawEndpoint::make(*port, std::move(*token), std::string());
}

}  // namespace korvel_openclaw_runtime::endpoint
