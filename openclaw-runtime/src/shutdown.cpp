#include "korvel/openclaw_runtime/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "korvel/common/files.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::shutdown {
namespace {

namespace processes = korvel_process::processes;

constexpr std::chrono::milliseconds kTermGrace{500};

template <class T>
std::optional<T> parse_decimal(std::string_view digits) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

void log_not_confirmed(pid_t pid, const char* why) {
  korvel_common::log::line("openclaw.pid names process " + std::to_string(pid) + ", " + why +
                           "; not signalling it");
}

}  // namespace

std::optional<PidFile> read_pid_file(const fs::path& path) {
  auto text = korvel_common::files::read_regular_file(path);
  if (!text || !korvel_common::text::is_valid_utf8(*text)) return std::nullopt;
  return PidFile{std::move(*text)};
}

std::optional<pid_t> parse_pid(std::string_view text) {
  text = korvel_common::text::trim_whitespace(text);
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "+-5" and "--5" stay refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto magnitude = parse_decimal<std::uint32_t>(text);
  if (!magnitude) return std::nullopt;
  if (negative || *magnitude > 0x7FFFFFFFu) return std::nullopt;  // out of range, or not above 0
  auto pid = static_cast<pid_t>(*magnitude);
  if (pid <= 1) return std::nullopt;
  return pid;
}

GatewayMarks gateway_marks(std::optional<std::string> token) {
  GatewayMarks marks;
  if (token && !token->empty()) marks.token = std::move(token);
  if (auto root = paths::openclaw_install_root()) {
    // The kernel names a program by its resolved path.
    std::error_code ec;
    auto resolved = fs::weakly_canonical(*root, ec);
    marks.install_root = ec ? *root : resolved;
  }
  return marks;
}

GatewayMarks read_gateway_marks(const fs::path& runtime_dir) {
  std::optional<std::string> token;
  if (auto text = korvel_common::files::read_regular_file(runtime_dir / singleton::kTokenFile);
      text && korvel_common::text::is_valid_utf8(*text)) {
    token = std::string(korvel_common::text::trim_whitespace(*text));
  }
  return gateway_marks(std::move(token));
}

std::optional<GatewayEvidence> read_gateway_evidence(pid_t pid) {
  auto owner = processes::real_uid(pid);
  if (!owner) return std::nullopt;
  return GatewayEvidence{*owner, processes::executable(pid),
                         processes::environment_value(pid, "OPENCLAW_GATEWAY_TOKEN")};
}

bool is_install_node(std::string_view executable, const fs::path& install_root) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable.ends_with(kDeleted)) executable.remove_suffix(kDeleted.size());
  const fs::path program(executable);
  if (!program.is_absolute() || program.filename() != "node") return false;
  const fs::path version_dir = program.parent_path();
  const auto version = version_dir.filename();
  return !version.empty() && version != "." && version != ".." && version_dir.parent_path() == install_root;
}

bool is_our_gateway(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid) {
  if (process.owner != our_uid) return false;
  if (process.executable && marks.install_root && is_install_node(*process.executable, *marks.install_root)) {
    return true;
  }
  return marks.token && process.token == marks.token;
}

bool is_attachable_gateway(const GatewayEvidence& process, const GatewayMarks& marks, uid_t our_uid) {
  return is_our_gateway(process, marks, our_uid) && marks.token && process.token == marks.token;
}

GroupStopOutcome group_stop(pid_t pid, const GatewayMarks& marks, std::stop_token stop) {
  if (pid <= 1) return GroupStopOutcome::NotRunning;
  if (::kill(pid, 0) != 0) return GroupStopOutcome::NotRunning;
  // A process id can be reused once the gateway that wrote the file is gone
  // (after a crash or a reboot). What the process runs, what it was started
  // with, and whose it is do not move with the wall clock, unlike a start time
  // compared with the file's time, and unlike its title it cannot change them.
  auto evidence = read_gateway_evidence(pid);
  if (!evidence) {
    log_not_confirmed(pid, "whose owner cannot be read");
    return GroupStopOutcome::NotConfirmed;
  }
  if (!is_our_gateway(*evidence, marks, ::getuid())) {
    log_not_confirmed(pid, "which is not an openclaw gateway of this user");
    return GroupStopOutcome::NotConfirmed;
  }
  // Start ticks count from boot on the boot clock: comparing two readings of
  // them cannot be fooled by a step of the wall clock.
  auto ticks = processes::start_ticks(pid);
  ::kill(-pid, SIGTERM);
  if (!korvel_common::sleep_for(kTermGrace, stop)) return GroupStopOutcome::Cancelled;
  // Same start ticks: still the process we sent SIGTERM to, not a newcomer
  // that took its id during the pause.
  if (::kill(pid, 0) == 0 && processes::start_ticks(pid) == ticks) ::kill(-pid, SIGKILL);
  return GroupStopOutcome::Signalled;
}

std::expected<void, OpenclawRuntimeError> shutdown_singleton(std::stop_token stop) {
  auto dir = paths::korvel_runtime_dir();
  if (!dir) return std::unexpected(OpenclawRuntimeError::io(dir.error()));
  if (auto file = read_pid_file(*dir / singleton::kPidFile)) {
    if (auto pid = parse_pid(file->text)) {
      if (group_stop(*pid, read_gateway_marks(*dir), stop) == GroupStopOutcome::Cancelled) return {};
    }
  }
  std::error_code ignored;
  for (const char* name : {singleton::kPidFile, singleton::kPortFile, singleton::kTokenFile}) {
    fs::remove(*dir / name, ignored);
  }
  return {};
}

}  // namespace korvel_openclaw_runtime::shutdown
