#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/process/processes.hpp"

namespace korvel_openclaw_runtime::shutdown {

namespace fs = std::filesystem;

// Stops the gateway that "openclaw.pid" in the runtime directory names (group
// stop below), then removes "openclaw.pid", "openclaw.port" and
// "openclaw.token" whether or not there was a process; "openclaw.userkey"
// stays. Used when the signed-in user changed right after a spawn. Fails with
// Io only when there is no home directory. A stop request during the pause
// abandons the operation there: no SIGKILL, no file removed.
std::expected<void, OpenclawRuntimeError> shutdown_singleton(std::stop_token stop = {});

// ---- the pieces both stop paths share -----------------------------------------

// "openclaw.pid" as read.
struct PidFile {
  std::string text;
};

// None when the file cannot be read as text (missing, unreadable, not UTF-8).
std::optional<PidFile> read_pid_file(const fs::path& path);

// The process id in a pid file's text: white space around it is ignored, then
// a decimal signed 32-bit number with at most one leading "+" or "-". Values
// of 0 or below are refused (kill would address our own or every group), and
// so is 1: init is never a gateway, and its group number -1 would address
// every process we may signal.
std::optional<pid_t> parse_pid(std::string_view text);

using korvel_process::processes::ProcessIdentity;

// The gateway command: an argument whose file name is "openclaw.mjs" directly
// followed by the argument "gateway", as the runtime's node is started (the
// program itself may be any node: packaged, or found on the PATH).
bool is_gateway_command(const std::vector<std::string>& argv);

// A process that a pid file may name: a gateway command run by this user.
bool is_our_gateway(const ProcessIdentity& process, uid_t our_uid);

enum class GroupStopOutcome {
  NotRunning,    // the liveness test failed: nothing signalled
  NotConfirmed,  // alive, but not a gateway of this user: nothing signalled
  Signalled,     // SIGTERM sent, and SIGKILL 500 ms later when still alive
  Cancelled,     // SIGTERM sent; the stop request ended the pause, no SIGKILL
};

// Stops the process group of the process a pid file names:
//   1. test the process with signal 0; when that fails, signal nothing;
//   2. confirm it is a gateway of this user (is_our_gateway, with its identity read from /proc);
//      a process that is not, or whose owner and command line cannot be read,
//      is left alone, since its number may have been reused;
//   3. SIGTERM to the process group;
//   4. pause 500 ms (blocking), ended early by `stop`;
//   5. when the same process (same start on the boot clock) is still alive,
//      SIGKILL to the group.
// Nothing here reads the wall clock, so a step of it changes nothing. Signal
// results are ignored and nothing waits for the process to exit.
GroupStopOutcome group_stop(pid_t pid, std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::shutdown
