#pragma once

// The one shared record of the agent runtime this application started or
// attached to, and what the front end is told about it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "korvel/common/io_error.hpp"
#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/process/command.hpp"
#include "korvel/site_app/async_mutex.hpp"

namespace korvel_site_app_lib::openclaw::runtime_state {

enum class OpenclawStatus { Idle, Downloading, Installing, Spawning, Running, Failed };

// The lower-case word the front end sees.
std::string_view status_word(OpenclawStatus status);
// Downloading to running: a start for the bound key answers at once.
bool is_busy(OpenclawStatus status);

// What the front end needs to talk to the gateway. Its JSON object has the
// keys "base_url", "ws_url", "token", "version" in this order.
struct OpenclawEndpoint {
  std::string base_url;
  std::string ws_url;
  std::string token;
  std::string version;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const OpenclawEndpoint&, const OpenclawEndpoint&) = default;
};

// A gateway child this process spawned, watched: the moment it ends, one log
// line says how, and its handle knows it (spawned_and_ended) without a probe.
// It is not collected then: until a stop collects it, its id, and with it its
// process group's, stays reserved, so the stop can still signal helpers of the
// gateway that outlive it.
korvel_process::Child watch_gateway(korvel_process::Child child);

// A gateway this process spawned. Dropping the handle leaves the gateway
// running; only kill_openclaw stops it.
struct OpenclawHandle {
  std::string token;
  std::string version;
  korvel_process::Child child;  // watched (watch_gateway)
  std::uint32_t pid = 0;        // also the gateway's process group
  std::uint16_t port = 0;

  [[nodiscard]] OpenclawEndpoint endpoint() const;
};

// The stored runtime: one that was already running (never stopped by us), or
// one this process spawned.
struct OpenclawRuntime {
  struct Attached {
    korvel_openclaw_runtime::endpoint::OpenclawEndpoint endpoint;
  };
  struct Local {
    OpenclawHandle handle;
  };
  std::variant<Attached, Local> value;

  [[nodiscard]] OpenclawEndpoint endpoint() const;
  // The runtime's version: the installed one for a local runtime, "" for an
  // attached one (nobody told us).
  [[nodiscard]] const std::string& version() const;
};

// A runtime this process spawned whose gateway has ended (known from the
// child handle; nothing is probed).
bool spawned_and_ended(const OpenclawRuntime& runtime);
// How that gateway ended; none while it runs, and for an attached runtime.
std::optional<korvel_process::ExitStatus> spawned_end(const OpenclawRuntime& runtime);

struct OpenclawState {
  OpenclawStatus status = OpenclawStatus::Idle;
  std::optional<OpenclawRuntime> runtime;
  std::optional<std::string> last_error;
  std::optional<std::string> bound_user_key;
};

// The managed state: one record behind one mutex that tasks wait for and the
// event-loop thread only tries.
using SharedOpenclawState = AsyncMutex<OpenclawState>;

// "<home>/.korvel/runtime", the home directory found as the runtime library
// finds it; nothing is created. Fails with "home dir not found".
std::expected<std::filesystem::path, korvel_common::IoError> korvel_runtime_dir();

}  // namespace korvel_site_app_lib::openclaw::runtime_state

namespace korvel_site_app_lib::openclaw::shutdown {

// Stops a gateway this process spawned: SIGTERM to its group, 500 ms, SIGKILL
// to the group, collect the child, then remove "openclaw.port",
// "openclaw.token", and "openclaw.pid" when it still names this gateway, with
// whatever a write of it left half-done ("openclaw.userkey" stays). The group
// is signalled even when the gateway itself has ended: nothing collects it
// before this, so the group's number is still its own. Blocks the caller for
// at least the pause; `stop` only shortens the pause, the SIGKILL and the
// collecting still happen. Never fails.
void kill_openclaw(runtime_state::OpenclawHandle& handle, std::stop_token stop = {});

}  // namespace korvel_site_app_lib::openclaw::shutdown
