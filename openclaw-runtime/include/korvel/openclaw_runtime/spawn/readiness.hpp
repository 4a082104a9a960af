#pragma once

// Deciding whether a freshly spawned gateway came up: the readiness deadline,
// the monitor that waits for the gateway's health probe while it keeps
// checking the session identity and the child, and the single-process stop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/process/command.hpp"

namespace korvel_openclaw_runtime::spawn {

inline constexpr std::chrono::seconds kReadinessTimeout{30};
// Keyed runtimes migrate and load much more on their first start.
inline constexpr std::chrono::seconds kKeyedReadinessTimeout{300};
// How often the monitor checks the identity and the child; the first check is
// immediate.
inline constexpr std::chrono::milliseconds kReadinessTick{250};

// The readiness deadline: 300 s for a keyed runtime (runtime_uses_keyed_agents
// of the same arguments), 30 s otherwise; that rule's failure unchanged.
error::Result<std::chrono::nanoseconds> readiness_timeout(std::string_view version,
                                                          const std::filesystem::path& entry_script_path);

// SIGTERM to this one process (not its group). The outcome of kill(2) is not
// looked at. Ids that kill(2) would read as a group or as "every process"
// (0, and anything that is not a positive pid_t) are never signalled.
void kill_pid(std::uint32_t pid);

// The readiness wait the monitor drives: runs to its end on a thread of its
// own and must return promptly once `stop` is requested (the monitor requests
// it when it ends first). health::wait_ready(port, token, deadline, stop) is
// the real one.
using ReadinessWait = std::function<std::expected<void, OpenclawRuntimeError>(std::stop_token stop)>;

// The check of one tick; a failure ends the monitor with that error.
using ReadinessCheck = std::function<error::Result<void>()>;

// The check of the spawn sequence: the session identity is still `user_key`
// (its error as the text), then the child has not exited, asked without
// waiting: exited gives "openclaw exited before becoming ready (status=<s>)"
// with ExitStatus::text() ("exit status: 1", "signal: 9 (SIGKILL)"); a failed
// question gives the context "poll openclaw startup child" over the I/O error.
// `child` must outlive the returned check.
ReadinessCheck startup_check(std::string user_key, korvel_process::Child& child);

// The readiness wait of a real gateway: health::wait_ready on 127.0.0.1:`port`
// with `token`, giving up after `deadline`, each probe after `probe_timeout`,
// where only an answer counts whose listening socket belongs to a process of
// the process group `group` (the spawned child's): until the gateway binds its
// port, another program may hold it and answer.
ReadinessWait gateway_readiness_wait(std::uint16_t port, std::string token, std::chrono::nanoseconds deadline,
                                     pid_t group, std::chrono::milliseconds probe_timeout = health::kProbeTimeout);

// Text of the error returned when `stop` ends the monitor.
inline constexpr std::string_view kReadinessCancelled = "readiness wait cancelled";

// Runs `wait` on its own thread while `check` runs on the calling thread
// every `tick` (the first at once, before the wait starts), so a probe that
// hangs never delays a check. In each pass a due tick goes first; the wait's
// outcome is taken only in a pass without a due tick, and only after one more
// check, whose failure wins over the outcome. Ticks that fall due while a
// check runs are not made up: the next one is a whole `tick` later.
//   - success when the wait succeeds (and that last check passes);
//   - the check's error when a check fails;
//   - the wait's error (its display text) when it fails;
//   - Other(kReadinessCancelled) when `stop` is requested; the monitor then
//     returns at once after stopping and joining the wait's thread.
// Blocks on a condition variable between events; no busy waiting.
error::Result<void> monitor_readiness(ReadinessWait wait, ReadinessCheck check, std::stop_token stop = {},
                                      std::chrono::nanoseconds tick = kReadinessTick);

// What the spawn sequence waits for after spawning the gateway.
struct GatewayReadiness {
  std::uint16_t port = 0;
  std::string token;                  // the gateway token
  std::chrono::nanoseconds deadline;  // readiness_timeout(), or a shorter one in tests
  std::string user_key;
  std::chrono::milliseconds probe_timeout = health::kProbeTimeout;  // the limit of each probe
};

// The readiness step of the spawn sequence: monitor_readiness with
// gateway_readiness_wait (the child's process group owning the listener) and
// startup_check. On a monitor failure the child is
// asked, without waiting, whether it exited; unless it reports an exit status
// it gets kill_pid on its process id. The result is then the plain message
// "openclaw failed health check: <the failure's outermost text>".
// When `stop` ends the wait (the caller abandons the start) the child is left
// alone and the cancellation error (Other, kReadinessCancelled) is returned
// unwrapped, for the caller to replace with its own.
error::Result<void> await_gateway_ready(const GatewayReadiness& target, korvel_process::Child& child,
                                        std::stop_token stop = {});

// The same, with any readiness wait (tests drive fakes through it).
error::Result<void> await_gateway_ready(ReadinessWait wait, std::string user_key, korvel_process::Child& child,
                                        std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::spawn
