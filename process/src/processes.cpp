/*
 * Reads facts about a process from its /proc files: real uid, arguments, start time, executable,
 * an environment value and run state. Each returns nullopt when the file cannot be read or parsed,
 * as when the process has ended. all_pids and group_members enumerate processes. PinnedProcess
 * holds a pidfd, so its signals reach the process it pinned even if the pid is later reused.
 * wait_all_ended polls such pidfds until each process has ended or time runs out.
 */
#include "korvel/process/processes.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "korvel/common/decimal.hpp"
#include "korvel/common/files.hpp"

namespace korvel_process::processes {
namespace {

using korvel_common::parse_number;

std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  auto text = korvel_common::files::read_whole("/proc/" + std::to_string(pid) + "/" + name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<uid_t> real_uid(pid_t pid) {
  auto status = read_proc_file(pid, "status");
  if (!status) return std::nullopt;
  std::string_view text(*status);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with("Uid:")) {
      line.remove_prefix(4);
      auto first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) return std::nullopt;
      line.remove_prefix(first);
      // The first number after "Uid:" is the real uid; the effective, saved and filesystem uids
      // that follow are ignored.
      return parse_number<uid_t>(line.substr(0, line.find_first_of(" \t")));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> command_line(pid_t pid) {
  auto raw = read_proc_file(pid, "cmdline");
  // An empty cmdline, as a kernel thread has, counts as no argument list at all.
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> argv;
  std::string_view rest(*raw);
  // "a\0b\0" yields {"a", "b"}: after the last NUL the rest is empty, so no trailing empty
  // argument is added.
  while (!rest.empty()) {
    auto end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return argv;
}

// The second field (the command name) may hold blanks and parentheses, so
// counting starts after its last ")".
std::optional<std::uint64_t> start_ticks(pid_t pid) {
  auto stat = read_proc_file(pid, "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields 3 (state) to 22 follow, separated by single blanks.
  constexpr int kFieldsBefore = 19;
  // Index 0 is field 3 (state), so index 19 is field 22, the start time in clock ticks.
  for (int field = 0; field <= kFieldsBefore; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    if (field == kFieldsBefore) return parse_number<std::uint64_t>(value);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::string> executable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink truncates silently, so a result that fills the buffer may be cut short. The buffer
    // doubles (256, 512, ...) and the read is retried.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  auto raw = read_proc_file(pid, "environ");
  if (!raw) return std::nullopt;
  std::string_view rest(*raw);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // The '=' check keeps "PATH" from matching an entry such as "PATHX=1".
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> read_identity(pid_t pid) {
  auto owner = real_uid(pid);
  auto argv = command_line(pid);
  // Both the owner and the argument list must be readable, or there is no identity.
  if (!owner || !argv) return std::nullopt;
  return ProcessIdentity{*owner, std::move(*argv)};
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    // Entries that are not positive numbers, such as "self", are skipped.
    if (auto pid = parse_number<pid_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(proc);
  return pids;
}

OwnerRule in_process_group(pid_t group) {
  // Groups 0 and 1 never match; a failing getpgid returns -1, which cannot equal a group above 1.
  return [group](pid_t pid) { return group > 1 && ::getpgid(pid) == group; };
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  if (group <= 1) return members;
  for (pid_t pid : all_pids()) {
    if (::getpgid(pid) == group) members.push_back(pid);
  }
  return members;
}

bool is_running(pid_t pid) {
  auto stat = read_proc_file(pid, "stat");
  if (!stat) return false;
  // The state follows the command name, which may hold blanks and parentheses.
  auto close = stat->rfind(')');
  // The state letter sits two bytes past the last ')', after one blank.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  // Zombies (Z) and dead processes (X, x) count as not running.
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  korvel_common::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return std::nullopt;
  return PinnedProcess(pid, std::move(fd));
}

bool PinnedProcess::signal(int sig) const {
  // ESRCH means the process has already exited; that is reported as success.
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH;
}

bool wait_all_ended(std::span<const PinnedProcess> processes, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::vector<pollfd> fds;
  for (const auto& process : processes) fds.push_back(pollfd{process.fd_.get(), POLLIN, 0});
  for (;;) {
    // A pidfd reads ready once its process has ended, and stays so.
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    if (fds.empty()) return true;
    // Rounding up lets a sub-millisecond remainder still wait 1 ms rather than spin with a zero
    // timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // An interrupted poll loops and recomputes the time left.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

}  // namespace korvel_process::processes
