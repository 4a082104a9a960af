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

// What only our start gave a gateway of this home. A gateway names itself
// ("openclaw-gateway") over its whole command line soon after it starts, and
// any program may call itself that, so neither its title nor its arguments
// count; what it runs and what it was started with do.
struct GatewayMarks {
  // This home's install root, resolved; none without a home.
  std::optional<fs::path> install_root;
  // The token "openclaw.token" records, trimmed; none when it cannot be read
  // or is empty.
  std::optional<std::string> token;
};

// The marks of the gateway recorded in `runtime_dir`: its "openclaw.token"
// and this home's install root.
GatewayMarks read_gateway_marks(const fs::path& runtime_dir);
// The same with a token the caller has read already.
GatewayMarks gateway_marks(std::optional<std::string> token);

// What a process cannot rename away, from /proc.
struct GatewayEvidence {
  uid_t owner = 0;                        // real user id
  std::optional<std::string> executable;  // /proc/PID/exe as the kernel gives it
  std::optional<std::string> token;       // OPENCLAW_GATEWAY_TOKEN of its start environment
};

// None when the owner cannot be read (the process is gone, or not ours to see).
std::optional<GatewayEvidence> read_gateway_evidence(pid_t pid);

// True when `executable`, as /proc/PID/exe gives it, is the node program of an
// install directly under `install_root` ("<root>/<version>/node"). A program
// deleted or replaced since it started (an install removed or unpacked again
// while its gateway ran) reads with " (deleted)" after its path and still
// counts: it was an install's node when our start ran it, and a gateway left
// running unrecognised makes every later start fail.
bool is_install_node(std::string_view executable, const fs::path& install_root);

// A gateway our start made in this home, run by `our_uid`: its executable is
// the node program of an install under the install root, or its start
// environment holds the recorded token (a developer checkout's gateway runs
// whatever "node" the PATH gives, so there the token alone tells). The token is
// 64 random characters that only the start that wrote the file handed on.
bool is_our_gateway(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid);

// A gateway to attach to: ours as above, and started with the recorded token.
bool is_attachable_gateway(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid);

enum class GroupStopOutcome {
  NotRunning,    // the liveness test failed: nothing signalled
  NotConfirmed,  // alive, but not a gateway of this user: nothing signalled
  Signalled,     // SIGTERM sent, and SIGKILL 500 ms later when still alive
  Cancelled,     // SIGTERM sent; the stop request ended the pause, no SIGKILL
};

// Stops the process group of the process a pid file names:
//   1. test the process with signal 0; when that fails, signal nothing;
//   2. confirm it is a gateway of this user and home (is_our_gateway with
//      `marks`); a process that is not, or whose owner cannot be read, is left
//      alone, since its number may have been reused;
//   3. SIGTERM to the process group;
//   4. pause 500 ms (blocking), ended early by `stop`;
//   5. when the same process (same start on the boot clock) is still alive,
//      SIGKILL to the group.
// Nothing here reads the wall clock, so a step of it changes nothing. Signal
// results are ignored and nothing waits for the process to exit.
GroupStopOutcome group_stop(pid_t pid, const GatewayMarks& marks, std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::shutdown
