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
#include "korvel/openclaw_runtime/gateway_identity.hpp"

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

enum class GroupStopOutcome {
  NotRunning,    // nothing of ours runs in the group: nothing signalled
  NotConfirmed,  // the process runs, but is not ours: nothing signalled
  Signalled,     // SIGTERM sent, and SIGKILL 500 ms later to what still ran
  Cancelled,     // SIGTERM sent; the stop request ended the pause, no SIGKILL
};

// Stops the gateway a pid file names, with whatever of its process group is
// ours (gateway_identity): the gateway itself while it runs, and the helpers
// it started, which may outlive it (a group keeps its number while one
// member lives, so they are found by it even once the gateway is gone):
//   1. find them; a process at that number that is not ours is left alone
//      (its number may have been reused), with one log line saying what it is;
//   2. SIGTERM to each;
//   3. pause 500 ms (blocking), ended early by `stop`;
//   4. SIGKILL to each of ours found in the group then, waiting for their end,
//      and again while one remains (a few rounds at most).
// Each is signalled through a pidfd taken before it was confirmed, never
// through its number or its group's. Nothing here reads the wall clock.
GroupStopOutcome group_stop(pid_t pid, const gateway_identity::GatewayMarks& marks, std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::shutdown
