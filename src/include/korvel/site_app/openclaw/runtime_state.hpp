#pragma once

// The one shared record of the agent runtime this application started or
// attached to, and what the front end is told about it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

// The gateway child of a runtime this process spawned, collected the moment
// it ends: a waiter thread blocks on its exit in the kernel (or on the stop
// of the watch), reaps it and logs how it ended. So an ended gateway is known
// from the handle alone, without a probe, and leaves no zombie behind.
// Dropping the watch stops the waiter and never signals the child; one still
// running is left to the process-wide reaper.
class WatchedChild {
 public:
  explicit WatchedChild(korvel_process::Child child);

  // How the child ended, once the waiter has reaped it; none before.
  [[nodiscard]] std::optional<korvel_process::ExitStatus> ended() const;

  // Stops the waiter and hands the child over to the caller alone: nothing
  // reaps it behind the caller's back any more. Gives how it ended when the
  // waiter reaped it first; then its id may name another process already.
  std::optional<korvel_process::ExitStatus> stop_watching();
  // The child itself, for its owner once the watch has stopped.
  korvel_process::Child& child();

 private:
  struct Shared {
    explicit Shared(korvel_process::Child c) : child(std::move(c)) {}
    korvel_process::Child child;  // the waiter's alone while it runs
    mutable std::mutex mutex;
    std::optional<korvel_process::ExitStatus> ended;
  };
  pid_t pid_ = -1;
  std::shared_ptr<Shared> shared_;
  std::jthread waiter_;  // declared last: stopped and joined first
};

// A gateway this process spawned. Dropping the handle leaves the gateway
// running; only kill_openclaw stops it.
struct OpenclawHandle {
  std::string token;
  std::string version;
  WatchedChild child;
  std::uint32_t pid = 0;  // also the gateway's process group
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
// to the group, reap the child, then remove "openclaw.port" and
// "openclaw.token" ("openclaw.pid" and "openclaw.userkey" stay). Blocks the
// caller for at least the pause; `stop` only shortens the pause, the SIGKILL
// and the reaping still happen. A gateway that was already reaped is not
// signalled (its id may be another process's by now) and there is no pause.
// Never fails.
void kill_openclaw(runtime_state::OpenclawHandle& handle, std::stop_token stop = {});

}  // namespace korvel_site_app_lib::openclaw::shutdown
