#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/install.hpp"
#include "korvel/openclaw_runtime/llm_config.hpp"
#include "korvel/openclaw_runtime/session_guard.hpp"
#include "korvel/openclaw_runtime/shutdown.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::coordinator {
namespace {

using types::AttachOrSpawnOutcome;
using types::Attached;
using types::Spawned;
using types::SpawnedRuntime;
using types::SpawnOpts;
using Outcome = std::expected<AttachOrSpawnOutcome, OpenclawRuntimeError>;

constexpr std::string_view kStartAbandoned = "openclaw start abandoned";

// One attach by the accept rule: an endpoint bound to this key, or any
// endpoint when the key is not confident; accepted only if the session still
// names the key. None when there is nothing to accept.
std::optional<Outcome> attach_accepted(const std::string& user_key, bool confident, const std::stop_token& stop) {
  auto endpoint = endpoint::try_attach_existing(stop);
  if (!endpoint) return std::nullopt;
  if (confident && !bound_matches(user_key)) return std::nullopt;
  if (auto identity = session_guard::ensure_current_identity(user_key); !identity) {
    return Outcome(std::unexpected(identity.error()));
  }
  return Outcome(Attached{std::move(*endpoint)});
}

// The new gateway belongs to a user who is no longer signed in: stop its
// group through the singleton files, and make sure the child is gone.
void retire_spawned(SpawnedRuntime& runtime) {
  (void)shutdown::shutdown_singleton();
  auto waited = runtime.child.wait({}, korvel_process::Clock::now() + kRetiredChildGrace);
  if (!waited) {
    (void)runtime.child.kill_group(SIGKILL);
    (void)runtime.child.wait();
  }
}

Outcome spawn_path(const SpawnOpts& opts, const std::stop_token& stop, const CoordinatorTimings& timings) {
  auto installed = download::ensure_installed_impl(opts.jwt, opts.core_base_url, opts.progress, stop);
  if (!installed) return std::unexpected(OpenclawRuntimeError::install(installed.error().full()));
  auto default_llm = llm_config::fetch_enterprise_default_llm(opts.core_base_url, opts.jwt, stop);
  if (auto identity = session_guard::ensure_current_identity(opts.user_key); !identity) {
    return std::unexpected(identity.error());
  }
  spawn::SpawnInputs inputs{installed->dir,  opts.jwt,           installed->version, opts.core_base_url,
                            opts.user_key,   opts.enterprise_id, std::move(default_llm)};
  auto spawned = spawn::spawn_runtime(inputs, stop, timings.spawn);
  if (!spawned) return std::unexpected(OpenclawRuntimeError::spawn(spawned.error().full()));
  if (timings.after_spawn) timings.after_spawn(stop);
  if (auto identity = session_guard::ensure_current_identity(opts.user_key); !identity) {
    retire_spawned(*spawned);
    return std::unexpected(identity.error());
  }
  return Spawned{std::move(*spawned)};
}

// Runs the spawn path on a worker of its own and gives it `limit`. When the
// limit passes (or the whole start is abandoned) the worker is told to stop
// and is joined: it gives up at its next wait, stopping a gateway it spawned
// that is not ready yet. A worker that had finished a spawn by then (past its
// last wait, before it could hand the result over) still hands it over: that
// gateway is ready and published, and dropping it would leave it owned by no
// one.
Outcome spawn_path_within(const SpawnOpts& opts, const std::stop_token& outer, const CoordinatorTimings& timings) {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<Outcome> result;
  std::jthread worker([&](std::stop_token stop) {
    Outcome outcome = spawn_path(opts, stop, timings);
    std::lock_guard lock(mutex);
    result = std::move(outcome);
    done.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + timings.spawn_path_limit;
  {
    std::unique_lock lock(mutex);
    done.wait_until(lock, outer, deadline, [&] { return result.has_value(); });
    if (result) {
      Outcome finished = std::move(*result);
      lock.unlock();
      worker.join();
      return finished;
    }
  }
  worker.request_stop();
  worker.join();
  if (result && *result && std::holds_alternative<Spawned>(**result)) return std::move(*result);
  if (outer.stop_requested()) return std::unexpected(OpenclawRuntimeError::other(std::string(kStartAbandoned)));
  return std::unexpected(OpenclawRuntimeError::other(std::string(kSpawnTimeoutText)));
}

}  // namespace

std::expected<AttachOrSpawnOutcome, OpenclawRuntimeError> attach_or_spawn(SpawnOpts opts, std::stop_token stop,
                                                                         const CoordinatorTimings& timings) {
  const std::string user_key = opts.user_key;
  if (auto identity = session_guard::ensure_current_identity(user_key); !identity) {
    return std::unexpected(identity.error());
  }
  const bool confident = is_confident_identity(user_key);

  if (auto attached = attach_accepted(user_key, confident, stop)) return std::move(*attached);

  auto lock = singleton::SpawnLock::try_acquire();
  if (!lock) return std::unexpected(lock.error());
  if (*lock) {
    // A runtime the previous holder just spawned is found here.
    if (auto attached = attach_accepted(user_key, confident, stop)) {
      lock->reset();
      return std::move(*attached);
    }
    Outcome outcome = spawn_path_within(opts, stop, timings);
    lock->reset();
    return outcome;
  }

  for (int attempt = 0; attempt < kLockWaitTries; ++attempt) {
    if (!korvel_common::sleep_for(kLockWaitPause, stop)) {
      return std::unexpected(OpenclawRuntimeError::other(std::string(kStartAbandoned)));
    }
    if (auto attached = attach_accepted(user_key, confident, stop)) return std::move(*attached);
  }
  return std::unexpected(OpenclawRuntimeError::no_runtime_available());
}

}  // namespace korvel_openclaw_runtime::coordinator
