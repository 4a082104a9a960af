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

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_small_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_all(fd);
  ::close(fd);
  return text;
}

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

bool is_gateway_command(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (fs::path(argv[i]).filename() == "openclaw.mjs" && argv[i + 1] == "gateway") return true;
  }
  return false;
}

bool is_our_gateway(const ProcessIdentity& process, uid_t our_uid) {
  return process.owner == our_uid && is_gateway_command(process.argv);
}

GroupStopOutcome group_stop(pid_t pid, std::stop_token stop) {
  if (pid <= 1) return GroupStopOutcome::NotRunning;
  if (::kill(pid, 0) != 0) return GroupStopOutcome::NotRunning;
  // A process id can be reused once the gateway that wrote the file is gone
  // (after a crash or a reboot). What the process is, and whose, does not move
  // with the wall clock, unlike a start time compared with the file's time.
  auto identity = processes::read_identity(pid);
  if (!identity) {
    log_not_confirmed(pid, "whose owner and command line cannot be read");
    return GroupStopOutcome::NotConfirmed;
  }
  if (!is_our_gateway(*identity, ::getuid())) {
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
      if (group_stop(*pid, stop) == GroupStopOutcome::Cancelled) return {};
    }
  }
  std::error_code ignored;
  for (const char* name : {singleton::kPidFile, singleton::kPortFile, singleton::kTokenFile}) {
    fs::remove(*dir / name, ignored);
  }
  return {};
}

}  // namespace korvel_openclaw_runtime::shutdown
