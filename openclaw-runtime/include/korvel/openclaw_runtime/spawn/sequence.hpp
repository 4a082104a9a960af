#pragma once

// Starting a new gateway for one user key: clean up an orphan, prepare the
// per-user root, provision agents, store skills and channels, write the
// configuration document, migrate legacy history when a keyed runtime needs
// it, make sure channel plugins are present, start the gateway child, wait
// for readiness while watching the identity and the child, and publish the
// singleton files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/llm_config.hpp"
#include "korvel/process/command.hpp"

namespace korvel_openclaw_runtime::types {

// A gateway this process spawned and owns.
struct SpawnedRuntime {
  endpoint::OpenclawEndpoint endpoint;
  std::string token;
  korvel_process::Child child;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

}  // namespace korvel_openclaw_runtime::types

namespace korvel_openclaw_runtime::spawn {

struct SpawnInputs {
  std::filesystem::path runtime_dir;  // an install directory, or a developer checkout for "dev"
  std::string jwt;
  std::string version;
  std::string core_base_url;
  std::string user_key;
  std::optional<std::string> enterprise_id;
  std::optional<llm_config::EnterpriseDefaultLlm> default_llm;
};

// Waits that tests shorten; production uses the defaults.
struct SpawnTimings {
  // Replaces readiness_timeout() when set.
  std::optional<std::chrono::nanoseconds> readiness_deadline;
  // Between spawning the child and asking whether it already exited.
  std::chrono::nanoseconds startup_pause = std::chrono::milliseconds(1500);
  // Runs right after the gateway child was spawned, with its process id and
  // port, before "openclaw.pid" names it and the child is let run the
  // gateway. Tests use it to reach that moment.
  std::function<void(pid_t pid, std::uint16_t port)> child_spawned;
};

// The whole sequence. `stop` abandons it at its next wait (a back-end request,
// the history import, the pause, the readiness monitor); nothing done before
// is undone, except that a gateway child already spawned is stopped with its
// process group and reaped before the call returns. "openclaw.pid" names the
// child before it runs the gateway (the child is held until then, and ends
// without running it if this process dies first); the other singleton files
// come only with readiness.
error::Result<types::SpawnedRuntime> spawn_runtime_impl(const SpawnInputs& inputs, std::stop_token stop = {},
                                                        const SpawnTimings& timings = {});

// The entry the coordination uses.
inline error::Result<types::SpawnedRuntime> spawn_runtime(const SpawnInputs& inputs, std::stop_token stop = {},
                                                          const SpawnTimings& timings = {}) {
  return spawn_runtime_impl(inputs, std::move(stop), timings);
}

// Node >= 22.12 for a developer checkout, judged from `node --version` output.
error::Result<void> check_node_version_output(std::string_view output);

// The last `count` lines of `text` joined with "\n" (a final line feed starts
// no empty line; a carriage return before a line feed is dropped).
std::string last_lines(std::string_view text, std::size_t count);

}  // namespace korvel_openclaw_runtime::spawn
