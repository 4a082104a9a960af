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

#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::shutdown {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Stops the gateway that "openclaw.pid" in the runtime directory names (group
// stop below), then removes "openclaw.pid", "openclaw.port" and
// "openclaw.token" whether or not there was a process; "openclaw.userkey"
// stays. Used when the signed-in user changed right after a spawn. Fails with
// Io only when there is no home directory. A stop request during the pause
// abandons the operation there: no SIGKILL, no file removed.
std::expected<void, OpenclawRuntimeError> shutdown_singleton(std::stop_token stop = {});

// ---- the pieces both stop paths share -----------------------------------------

// "openclaw.pid" as read: its text and when it was last written.
struct PidFile {
  std::string text;
  Clock::time_point written_at;
};

// None when the file cannot be read as text (missing, unreadable, not UTF-8).
std::optional<PidFile> read_pid_file(const fs::path& path);

// The process id in a pid file's text: white space around it is ignored, then
// a decimal signed 32-bit number with at most one leading "+" or "-". Values
// of 0 or below are refused (kill would address our own or every group), and
// so is 1: init is never a gateway, and its group number -1 would address
// every process we may signal.
std::optional<pid_t> parse_pid(std::string_view text);

// How far a process's computed start may lie after the pid file's time and
// still count as the process that wrote it. Our computed start never lies
// later than the real start (the boot time is rounded down to whole seconds,
// the start offset down to a clock tick), and the real start precedes the
// write because the file is written only once the gateway is ready. What is
// left is the file system's coarse timestamp, which may trail the real write
// by one scheduler tick (at most 10 ms), and small steps of the wall clock
// between the spawn and now, which also move the reported boot time. One
// second covers both with a wide margin, while a reused process id (after a
// reboot, or after the whole id space wrapped) comes from a process that
// started far later than that.
inline constexpr std::chrono::seconds kStartTimeMargin{1};

// True when a process that started at `process_start` cannot be the one that
// wrote a pid file last written at `file_written`.
bool started_after_file(Clock::time_point process_start, Clock::time_point file_written);

// The process's start time on the wall clock: its start in clock ticks since
// boot (/proc/PID/stat field 22) plus the boot time ("btime" of /proc/stat).
// None when either cannot be read.
std::optional<Clock::time_point> process_start_time(pid_t pid);

enum class GroupStopOutcome {
  NotRunning,    // the liveness test failed: nothing signalled
  NotConfirmed,  // alive, but not the process that wrote the pid file: nothing signalled
  Signalled,     // SIGTERM sent, and SIGKILL 500 ms later when still alive
  Cancelled,     // SIGTERM sent; the stop request ended the pause, no SIGKILL
};

// Stops the process group of the process a pid file names:
//   1. test the process with signal 0; when that fails, signal nothing;
//   2. confirm it is the process that wrote the file: it must not have started
//      after `written_at` (see kStartTimeMargin), and a process whose start
//      cannot be read is not confirmed either; otherwise signal nothing;
//   3. SIGTERM to the process group;
//   4. pause 500 ms (blocking), ended early by `stop`;
//   5. when the same process is still alive, SIGKILL to the group.
// Signal results are ignored and nothing waits for the process to exit.
GroupStopOutcome group_stop(pid_t pid, Clock::time_point written_at, std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::shutdown
