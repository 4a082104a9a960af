#pragma once

// One runtime per home directory: attach to a healthy gateway that the
// runtime directory names when the key rules accept it, or, holding the
// cross-process spawn lock, install and spawn one under a time limit.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/spawn/sequence.hpp"
#include "korvel/openclaw_runtime/types.hpp"

namespace korvel_openclaw_runtime::types {

// The inputs of one attach-or-spawn, built by the shell for every start.
struct SpawnOpts {
  std::string jwt;
  std::string core_base_url;               // as the front end passed it
  std::optional<std::string> enterprise_id;
  std::string user_key;
  std::optional<ProgressCallback> progress;  // for the runtime installer only
};

// A runtime that was already running; nothing in this process may stop it.
struct Attached {
  endpoint::OpenclawEndpoint endpoint;
};
// A runtime this process spawned and owns.
struct Spawned {
  SpawnedRuntime runtime;
};
using AttachOrSpawnOutcome = std::variant<Attached, Spawned>;

}  // namespace korvel_openclaw_runtime::types

namespace korvel_openclaw_runtime::coordinator {

// Whether a user key names a user firmly enough to refuse a running runtime
// that is bound to another key: it needs a colon with at least one character
// before and after the first one. Org-only keys (":org") and "__legacy__"
// never qualify.
bool is_confident_identity(std::string_view user_key);

// Whether the runtime directory is bound to exactly this user key: the bound
// key ("openclaw.userkey", trimmed) is present and equal byte for byte. The
// argument is compared as it is, without trimming or case folding.
bool bound_matches(std::string_view user_key);
// The comparison alone.
bool bound_key_matches(const std::optional<std::string>& bound, std::string_view user_key);

inline constexpr std::chrono::seconds kSpawnPathLimit{1800};
inline constexpr std::string_view kSpawnTimeoutText = "openclaw spawn 超时(1800s),已释放单例锁;请重试";
// While another holder has the spawn lock: this many attaches, each after a pause.
inline constexpr int kLockWaitTries = 30;
inline constexpr std::chrono::milliseconds kLockWaitPause{500};
// After an identity change that follows a spawn, how long the new gateway gets
// to exit after its group was stopped before it is killed outright.
inline constexpr std::chrono::seconds kRetiredChildGrace{5};

// Waits that tests shorten; production uses the defaults.
struct CoordinatorTimings {
  std::chrono::nanoseconds spawn_path_limit = kSpawnPathLimit;
  spawn::SpawnTimings spawn;
  // Runs on the spawn path's worker right after a spawn succeeded, before the
  // identity is checked again, with the worker's stop token. Tests use it to
  // reach the moments between the last wait and the hand-over.
  std::function<void(std::stop_token)> after_spawn;
};

// The one way to get a running runtime for a user key (see the file comment).
// `stop` abandons the whole start at its next wait; the lock is released on
// every way out.
std::expected<types::AttachOrSpawnOutcome, OpenclawRuntimeError> attach_or_spawn(
    types::SpawnOpts opts, std::stop_token stop = {}, const CoordinatorTimings& timings = {});

}  // namespace korvel_openclaw_runtime::coordinator
