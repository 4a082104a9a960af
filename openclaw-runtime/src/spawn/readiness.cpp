#include "korvel/openclaw_runtime/spawn/readiness.hpp"

#include <signal.h>

#include <array>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/session_guard.hpp"
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"
#include "korvel/process/processes.hpp"

namespace korvel_openclaw_runtime::spawn {

namespace {

using Clock = std::chrono::steady_clock;
using WaitOutcome = std::expected<void, OpenclawRuntimeError>;

// Where the waiting thread leaves the outcome of the readiness wait.
struct WaitSlot {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<WaitOutcome> outcome;
};

std::jthread start_readiness_wait(ReadinessWait wait, std::shared_ptr<WaitSlot> slot) {
  return std::jthread([wait = std::move(wait), slot = std::move(slot)](std::stop_token stop) {
    WaitOutcome outcome = wait(stop);
    std::lock_guard lock(slot->mutex);
    slot->outcome = std::move(outcome);
    slot->changed.notify_all();
  });
}

error::Result<void> cancelled() {
  return std::unexpected(ChainedError(OpenclawRuntimeError::other(std::string(kReadinessCancelled))));
}

// The next tick a whole period after the one just handled; when checks ran
// late, the missed ticks are dropped rather than fired back to back.
Clock::time_point following_tick(Clock::time_point due, std::chrono::nanoseconds tick) {
  const auto next = due + tick;
  const auto now = Clock::now();
  return next > now ? next : now + tick;
}

}  // namespace

error::Result<std::chrono::nanoseconds> readiness_timeout(std::string_view version,
                                                          const std::filesystem::path& entry_script_path) {
  auto keyed = runtime_uses_keyed_agents(version, entry_script_path);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  return *keyed ? std::chrono::nanoseconds(kKeyedReadinessTimeout) : std::chrono::nanoseconds(kReadinessTimeout);
}

void kill_pid(std::uint32_t pid) {
  // kill(0) would hit our own process group and kill(-1) every process we may
  // signal; neither is ever meant here.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return;
  (void)::kill(static_cast<pid_t>(pid), SIGTERM);
}

ReadinessCheck startup_check(std::string user_key, korvel_process::Child& child) {
  return [user_key = std::move(user_key), &child]() -> error::Result<void> {
    if (auto identity = session_guard::ensure_current_identity(user_key); !identity) {
      return std::unexpected(ChainedError(std::move(identity.error())));
    }
    auto exited = child.try_wait();
    if (!exited) return std::unexpected(ChainedError(std::move(exited.error())).context("poll openclaw startup child"));
    if (*exited) {
      return std::unexpected(
          ChainedError::msg("openclaw exited before becoming ready (status=" + (*exited)->text() + ")"));
    }
    return {};
  };
}

ReadinessWait gateway_readiness_wait(std::uint16_t port, std::string token, std::chrono::nanoseconds deadline,
                                     pid_t group, std::chrono::milliseconds probe_timeout) {
  return [port, token = std::move(token), deadline, group, probe_timeout](std::stop_token stop) {
    const std::array<pid_t, 1> leader{group};
    auto ours = [port, group, leader] {
      namespace processes = korvel_process::processes;
      return processes::holding_of(port, processes::in_process_group(group), leader);
    };
    return health::wait_ready(port, token, deadline, std::move(stop), ours, probe_timeout);
  };
}

error::Result<void> monitor_readiness(ReadinessWait wait, ReadinessCheck check, std::stop_token stop,
                                      std::chrono::nanoseconds tick) {
  auto slot = std::make_shared<WaitSlot>();
  // Declared before any lock so that, on every way out, the wait is stopped
  // and joined after the slot's mutex is released.
  std::jthread waiter;
  auto next_tick = Clock::now();
  for (;;) {
    bool tick_due = false;
    std::optional<WaitOutcome> outcome;
    {
      std::unique_lock lock(slot->mutex);
      slot->changed.wait_until(lock, stop, next_tick, [&] { return slot->outcome.has_value(); });
      if (stop.stop_requested()) return cancelled();
      tick_due = Clock::now() >= next_tick;
      if (!tick_due) outcome = slot->outcome;
    }
    if (tick_due) {
      if (auto r = check(); !r) return r;
      next_tick = following_tick(next_tick, tick);
      // The wait starts only after the first check passed, so a child that is
      // already gone or a signed-out user is never probed for.
      if (!waiter.joinable()) waiter = start_readiness_wait(std::move(wait), slot);
      continue;
    }
    if (!outcome) continue;  // spurious wake-up
    if (auto r = check(); !r) return r;
    if (!*outcome) return std::unexpected(ChainedError(std::move(outcome->error())));
    return {};
  }
}

error::Result<void> await_gateway_ready(ReadinessWait wait, std::string user_key, korvel_process::Child& child,
                                        std::stop_token stop) {
  auto monitored = monitor_readiness(std::move(wait), startup_check(std::move(user_key), child), stop);
  if (monitored) return {};
  // An abandoned start leaves its child alone: the caller that stopped us
  // reports its own error and owns what happens next.
  if (stop.stop_requested()) return monitored;
  auto exited = child.try_wait();
  const bool has_exit_status = exited && exited->has_value();
  if (!has_exit_status) kill_pid(static_cast<std::uint32_t>(child.id()));
  return std::unexpected(ChainedError::msg("openclaw failed health check: " + monitored.error().plain()));
}

error::Result<void> await_gateway_ready(const GatewayReadiness& target, korvel_process::Child& child,
                                        std::stop_token stop) {
  return await_gateway_ready(
      gateway_readiness_wait(target.port, target.token, target.deadline, child.id(), target.probe_timeout),
      target.user_key, child, std::move(stop));
}

}  // namespace korvel_openclaw_runtime::spawn
