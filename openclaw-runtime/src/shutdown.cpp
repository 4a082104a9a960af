#include "korvel/openclaw_runtime/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::shutdown {
namespace {

constexpr std::chrono::milliseconds kTermGrace{500};

Clock::time_point from_timespec(const timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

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

// Field 22 of /proc/PID/stat: the start in clock ticks since boot. The second
// field (the command name) may hold blanks and parentheses, so counting starts
// after its last ")".
std::optional<std::uint64_t> start_ticks(pid_t pid) {
  auto stat = read_small_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields 3 (state) to 22 follow, separated by single blanks.
  constexpr int kFieldsBefore = 19;
  for (int field = 0; field <= kFieldsBefore; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    if (field == kFieldsBefore) return parse_decimal<std::uint64_t>(value);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::int64_t> boot_time_seconds() {
  auto stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::string_view text(*stat);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with("btime ")) return parse_decimal<std::int64_t>(line.substr(6));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// A start in clock ticks since boot, on the wall clock.
std::optional<Clock::time_point> wall_clock_start(std::uint64_t ticks) {
  auto boot = boot_time_seconds();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  const auto per_second = static_cast<std::uint64_t>(hz);
  auto since_boot = std::chrono::seconds(ticks / per_second) +
                    std::chrono::nanoseconds((ticks % per_second) * 1'000'000'000 / per_second);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*boot) + since_boot));
}

void log_not_confirmed(pid_t pid, const char* why) {
  korvel_common::log::line("openclaw.pid names process " + std::to_string(pid) + ", " + why +
                           "; not signalling it");
}

}  // namespace

std::optional<PidFile> read_pid_file(const fs::path& path) {
  // Time and text come from one descriptor, so both belong to the same file
  // even if it is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0) text = read_all(fd);
  ::close(fd);
  if (!text || !korvel_common::text::is_valid_utf8(*text)) return std::nullopt;
  return PidFile{std::move(*text), from_timespec(st.st_mtim)};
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

bool started_after_file(Clock::time_point process_start, Clock::time_point file_written) {
  return process_start > file_written + kStartTimeMargin;
}

std::optional<Clock::time_point> process_start_time(pid_t pid) {
  auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  return wall_clock_start(*ticks);
}

GroupStopOutcome group_stop(pid_t pid, Clock::time_point written_at, std::stop_token stop) {
  if (pid <= 1) return GroupStopOutcome::NotRunning;
  if (::kill(pid, 0) != 0) return GroupStopOutcome::NotRunning;
  // A process id can be reused after the gateway that wrote the file is gone
  // (after a reboot, typically); a process younger than the file is not ours.
  auto ticks = start_ticks(pid);
  auto started = ticks ? wall_clock_start(*ticks) : std::nullopt;
  if (!started) {
    log_not_confirmed(pid, "whose start time cannot be read");
    return GroupStopOutcome::NotConfirmed;
  }
  if (started_after_file(*started, written_at)) {
    log_not_confirmed(pid, "which started after the file was written");
    return GroupStopOutcome::NotConfirmed;
  }
  ::kill(-pid, SIGTERM);
  if (!korvel_common::sleep_for(kTermGrace, stop)) return GroupStopOutcome::Cancelled;
  // Same start ticks: still the process we sent SIGTERM to, not a newcomer
  // that took its id during the pause.
  if (::kill(pid, 0) == 0 && start_ticks(pid) == ticks) ::kill(-pid, SIGKILL);
  return GroupStopOutcome::Signalled;
}

std::expected<void, OpenclawRuntimeError> shutdown_singleton(std::stop_token stop) {
  auto dir = paths::korvel_runtime_dir();
  if (!dir) return std::unexpected(OpenclawRuntimeError::io(dir.error()));
  if (auto file = read_pid_file(*dir / singleton::kPidFile)) {
    if (auto pid = parse_pid(file->text)) {
      if (group_stop(*pid, file->written_at, stop) == GroupStopOutcome::Cancelled) return {};
    }
  }
  std::error_code ignored;
  for (const char* name : {singleton::kPidFile, singleton::kPortFile, singleton::kTokenFile}) {
    fs::remove(*dir / name, ignored);
  }
  return {};
}

}  // namespace korvel_openclaw_runtime::shutdown
