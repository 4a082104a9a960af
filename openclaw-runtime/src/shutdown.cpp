/*
 * Stops a recorded gateway process group and clears the runtime files that announce it.
 * shutdown_singleton reads the pid with read_pid_file and parse_pid and hands it to group_stop,
 * then removes the pid, port and token files and the pid-file temporaries. group_stop signals only
 * the group members that gateway_identity matches against the marks. It sends SIGTERM, waits a
 * cancellable grace period, then runs SIGKILL rounds on the members still present.
 */
#include "korvel/openclaw_runtime/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "korvel/common/decimal.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::shutdown {
namespace {

namespace processes = korvel_process::processes;
namespace identity = gateway_identity;

// Pause between the SIGTERM to every matched member and the first SIGKILL round.
constexpr std::chrono::milliseconds kTermGrace{500};
// How long a SIGKILLed process may take to be gone, and how many times the
// group is looked at again for members forked meanwhile.
constexpr std::chrono::milliseconds kKillWait{5000};
constexpr int kKillRounds = 3;

// found is appended straight after the pid, so it carries its own leading separator, as in ",
// whose owner cannot be read".
void log_not_confirmed(pid_t pid, const std::string& found) {
  korvel_common::log::line("openclaw.pid names process " + std::to_string(pid) + found + "; not signalling it");
}

void signal_each(const std::vector<processes::PinnedProcess>& each, int sig) {
  for (const auto& process : each) (void)process.signal(sig);
}

}  // namespace

std::optional<PidFile> read_pid_file(const fs::path& path) {
  auto text = korvel_common::files::read_regular_file(path);
  if (!text || !korvel_common::text::is_valid_utf8(*text)) return std::nullopt;
  return PidFile{std::move(*text)};
}

// Example: " +42\n" trims to "+42" and gives 42, while "-3", "0", "1" and a number too large for
// uint32 all give nullopt, so no value below 2 reaches group_stop.
std::optional<pid_t> parse_pid(std::string_view text) {
  text = korvel_common::text::trim_whitespace(text);
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "+-5" and "--5" stay refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto magnitude = korvel_common::parse_number<std::uint32_t>(text);
  if (!magnitude) return std::nullopt;
  if (negative || *magnitude > 0x7FFFFFFFu) return std::nullopt;  // out of range, or not above 0
  auto pid = static_cast<pid_t>(*magnitude);
  if (pid <= 1) return std::nullopt;
  return pid;
}

GroupStopOutcome group_stop(pid_t pid, const identity::GatewayMarks& marks, std::stop_token stop) {
  if (pid <= 1) return GroupStopOutcome::NotRunning;
  auto ours = identity::our_processes_of_group(pid, marks);
  // With no matched member, either the pid is gone or something unmatched holds it. The reason is
  // logged when one is found, and nothing is signalled; evidence with no refusal text still ends
  // as NotConfirmed, unlogged.
  if (ours.empty()) {
    if (!processes::is_running(pid)) return GroupStopOutcome::NotRunning;
    auto evidence = identity::read_gateway_evidence(pid);
    if (!evidence) {
      log_not_confirmed(pid, ", whose owner cannot be read");
    } else if (auto found = identity::refusal(*evidence, marks, ::getuid())) {
      log_not_confirmed(pid, *found);
    }
    return GroupStopOutcome::NotConfirmed;
  }
  signal_each(ours, SIGTERM);
  if (!korvel_common::sleep_for(kTermGrace, stop)) return GroupStopOutcome::Cancelled;
  // Each round re-lists the group to catch members forked since the last signal. After three
  // rounds the result is Signalled even if some remain.
  for (int round = 0; round < kKillRounds; ++round) {
    auto left = identity::our_processes_of_group(pid, marks);
    if (left.empty()) break;
    signal_each(left, SIGKILL);
    (void)processes::wait_all_ended(left, kKillWait);
  }
  return GroupStopOutcome::Signalled;
}

std::expected<void, OpenclawRuntimeError> shutdown_singleton(std::stop_token stop) {
  auto dir = paths::korvel_runtime_dir();
  if (!dir) return std::unexpected(OpenclawRuntimeError::io(dir.error()));
  if (auto file = read_pid_file(*dir / singleton::kPidFile)) {
    if (auto pid = parse_pid(file->text)) {
      // A cancelled stop returns success at once and removes no file, so the pid stays recorded.
      if (group_stop(*pid, identity::read_gateway_marks(*dir), stop) == GroupStopOutcome::Cancelled) return {};
    }
  }
  // Removal errors are ignored, and a NotRunning or NotConfirmed outcome clears the files too; the
  // user key file is not among them.
  std::error_code ignored;
  for (const char* name : {singleton::kPidFile, singleton::kPortFile, singleton::kTokenFile}) {
    fs::remove(*dir / name, ignored);
  }
  singleton::remove_pid_file_leftovers(*dir);
  return {};
}

}  // namespace korvel_openclaw_runtime::shutdown
