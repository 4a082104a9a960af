#include "korvel/process/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <system_error>

#include "korvel/common/decimal.hpp"
#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/process/socket_table.hpp"

namespace korvel_process::processes {
namespace {

using korvel_common::parse_number;

// Which of `wanted` the process holds open; empty when none, or when its
// descriptors cannot be read (gone, or not ours to see).
std::vector<std::uint64_t> held_of(pid_t pid, const std::vector<std::uint64_t>& wanted) {
  std::vector<std::uint64_t> held;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  korvel_common::Fd opened(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return held;
  DIR* dir = ::fdopendir(opened.get());
  if (!dir) return held;
  // The listing owns the descriptor from here on, and closes it.
  const int dir_fd = opened.release();
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, entry->d_name, link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    auto inode = socket_inode(std::string_view(link, static_cast<std::size_t>(n)));
    if (inode && std::find(wanted.begin(), wanted.end(), *inode) != wanted.end() &&
        std::find(held.begin(), held.end(), *inode) == held.end()) {
      held.push_back(*inode);
    }
  }
  ::closedir(dir);
  return held;
}

// Why the process ids of /proc cannot be matched with ours; none when they
// can. A /proc of another pid namespace (one kept from the parent after an
// unshare, or a sandbox's) names other processes by the numbers ours have.
std::optional<std::string> proc_not_ours() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) {
    return "/proc/self cannot be read: " + std::generic_category().message(n < 0 ? errno : EINVAL);
  }
  auto pid = parse_number<pid_t>(std::string_view(link, static_cast<std::size_t>(n)));
  if (!pid || *pid != ::getpid()) return std::string("/proc belongs to another pid namespace");
  return std::nullopt;
}

// A process's command line for a log line: its arguments joined by blanks,
// control bytes replaced, cut short; its name when it has none. A process
// that set its own title leaves the rest of its argument area as NUL bytes,
// which read as empty arguments: they are left out.
std::string command_text(pid_t pid) {
  std::string command;
  if (auto argv = command_line(pid)) {
    for (const auto& arg : *argv) {
      if (!arg.empty()) command += (command.empty() ? "" : " ") + arg;
    }
  }
  if (command.empty()) {
    auto name = korvel_common::files::read_whole("/proc/" + std::to_string(pid) + "/comm");
    command = name ? std::move(*name) : std::string("?");
    while (!command.empty() && command.back() == '\n') command.pop_back();
  }
  constexpr std::size_t kLongest = 160;
  if (command.size() > kLongest) command = command.substr(0, kLongest) + "...";
  for (char& c : command) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return command;
}

using Sockets = std::vector<socket_table::ListeningSocket>;

// The sockets on the ports from `first` to `last` that a connection to
// 127.0.0.1 reaches.
std::expected<Sockets, std::string> reachable_on(std::uint16_t first, std::uint16_t last) {
  auto sockets = socket_table::listening_on(first, last);
  if (!sockets) return std::unexpected("no socket table: " + sockets.error());
  std::erase_if(*sockets, [](const auto& socket) { return !socket_table::reachable_from_ipv4_loopback(socket); });
  return sockets;
}

std::expected<Sockets, std::string> reachable_on(std::uint16_t port) { return reachable_on(port, port); }

// A process seen holding some of the sockets asked about, with those it holds.
struct VisibleHolder {
  pid_t pid;
  std::vector<std::uint64_t> inodes;
};

// Every process that holds one of `sockets`, in the order of /proc.
std::vector<VisibleHolder> visible_holders(const Sockets& sockets) {
  std::vector<std::uint64_t> inodes;
  for (const auto& socket : sockets) inodes.push_back(socket.inode);
  std::vector<VisibleHolder> holders;
  for (pid_t pid : all_pids()) {
    auto held = held_of(pid, inodes);
    if (!held.empty()) holders.push_back({pid, std::move(held)});
  }
  return holders;
}

bool seen_held(const std::vector<VisibleHolder>& holders, std::uint64_t inode) {
  return std::any_of(holders.begin(), holders.end(), [inode](const VisibleHolder& holder) {
    return std::find(holder.inodes.begin(), holder.inodes.end(), inode) != holder.inodes.end();
  });
}

std::string process_name(pid_t pid) { return "pid " + std::to_string(pid) + " (" + command_text(pid) + ")"; }

std::string hidden_name(uid_t uid) { return "uid " + std::to_string(uid) + " (process not visible)"; }

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : std::string(separator)) + name;
  return text;
}

}  // namespace

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  return parse_number<std::uint64_t>(link, 10);
}

PortHolding holding_of(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first) {
  if (auto why = proc_not_ours()) return {Holding::CannotTell, std::move(*why)};
  auto sockets = reachable_on(port);
  if (!sockets) return {Holding::CannotTell, std::move(sockets.error())};
  std::vector<std::uint64_t> unconfirmed;
  for (const auto& socket : *sockets) unconfirmed.push_back(socket.inode);
  if (unconfirmed.empty()) return {Holding::Nobody, {}};
  // A socket counts as ours once one holder of it is expected. Only expected
  // processes have their descriptors read: the rule is cheaper than a walk
  // over every descriptor of every process.
  auto confirm = [&](pid_t pid) {
    if (!expected(pid)) return false;
    auto held = held_of(pid, unconfirmed);
    if (held.empty()) return false;
    std::erase_if(unconfirmed, [&](std::uint64_t inode) {
      return std::find(held.begin(), held.end(), inode) != held.end();
    });
    return unconfirmed.empty();
  };
  for (pid_t pid : look_first) {
    if (pid > 0 && confirm(pid)) return {Holding::Expected, {}};
  }
  for (pid_t pid : all_pids()) {
    if (std::find(look_first.begin(), look_first.end(), pid) != look_first.end()) continue;
    if (confirm(pid)) return {Holding::Expected, {}};
  }
  return {Holding::Others, {}};
}

bool held_by(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first) {
  return holding_of(port, expected, look_first).holding == Holding::Expected;
}

std::string holders_text(std::uint16_t port) {
  auto sockets = reachable_on(port);
  if (!sockets) return "unknown (" + sockets.error() + ")";
  if (sockets->empty()) return "nobody";
  const auto holders = visible_holders(*sockets);
  std::vector<std::string> names;
  for (const auto& holder : holders) names.push_back(process_name(holder.pid));
  for (const auto& socket : *sockets) {
    if (!seen_held(holders, socket.inode)) names.push_back(hidden_name(socket.uid));
  }
  return joined(names, ", ");
}

std::string range_holders_text(std::uint16_t first, std::uint16_t last) {
  auto sockets = reachable_on(first, last);
  if (!sockets) return "unknown (" + sockets.error() + ")";
  if (sockets->empty()) return "nobody";
  const auto holders = visible_holders(*sockets);
  std::vector<std::string> names;
  for (const auto& holder : holders) {
    std::vector<std::uint16_t> ports;
    for (const auto& socket : *sockets) {
      if (std::find(holder.inodes.begin(), holder.inodes.end(), socket.inode) != holder.inodes.end()) {
        ports.push_back(socket.port);
      }
    }
    names.push_back(process_name(holder.pid) + " on " + port_list_text(std::move(ports)));
  }
  // Sockets of processes that cannot be seen, by the user they belong to.
  std::map<uid_t, std::vector<std::uint16_t>> hidden;
  for (const auto& socket : *sockets) {
    if (!seen_held(holders, socket.inode)) hidden[socket.uid].push_back(socket.port);
  }
  for (auto& [uid, ports] : hidden) names.push_back(hidden_name(uid) + " on " + port_list_text(std::move(ports)));
  return joined(names, "; ");
}

std::string port_list_text(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::string text;
  for (std::size_t at = 0; at < ports.size();) {
    std::size_t end = at + 1;
    while (end < ports.size() && ports[end] == ports[end - 1] + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(ports[at]);
    if (end - at > 1) text += "-" + std::to_string(ports[end - 1]);
    at = end;
  }
  return text;
}

}  // namespace korvel_process::processes
