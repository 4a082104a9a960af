#pragma once

// Other processes on this machine, as /proc shows them: who runs a process and
// what it runs, when it started, which process group it belongs to, and who
// holds a listening socket. Nothing here knows what any of them is for: the
// callers decide which process they expect.
//
// Every reader answers none when the process is gone or not ours to see.
//
// processes.cpp reads a process's identity and group; port_holders.cpp finds
// who holds a listening port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/fd.hpp"

namespace korvel_process::processes {

// ---- identity -----------------------------------------------------------------------------------

// The real user id ("Uid:" of /proc/PID/status, first value).
std::optional<uid_t> real_uid(pid_t pid);

// The arguments of /proc/PID/cmdline (each ends with a NUL byte); none when
// the command line is empty (a kernel thread, or a process that is ending).
std::optional<std::vector<std::string>> command_line(pid_t pid);

// Field 22 of /proc/PID/stat: the start in clock ticks since boot. Two
// readings are the same process when they match; a step of the wall clock
// changes nothing in them.
std::optional<std::uint64_t> start_ticks(pid_t pid);

// The link /proc/PID/exe as the kernel gives it: the path of the program the
// process runs, which the process cannot change (its title and command line
// it can). A program file deleted or replaced since the start reads as its
// old path followed by " (deleted)".
std::optional<std::string> executable(pid_t pid);

// The value of `name` in the environment the process was started with
// (/proc/PID/environ); none when it is not there or cannot be read.
std::optional<std::string> environment_value(pid_t pid, std::string_view name);

// Who runs a process and what it runs.
struct ProcessIdentity {
  uid_t owner = 0;                // real user id
  std::vector<std::string> argv;  // its command line
};

// None when either cannot be read.
std::optional<ProcessIdentity> read_identity(pid_t pid);

// Every process id under /proc.
std::vector<pid_t> all_pids();

// ---- process groups -----------------------------------------------------------------------------

// Whom a caller expects.
using OwnerRule = std::function<bool(pid_t pid)>;

// A process of the process group `group` (never the groups 0 and 1).
OwnerRule in_process_group(pid_t group);

// The processes of the process group `group` at this moment, its leader
// included when it still exists (also as a zombie). None for the groups 0 and 1.
std::vector<pid_t> group_members(pid_t group);

// True when the process exists and has not ended: a zombie (ended, not yet
// collected by its parent) does not run.
bool is_running(pid_t pid);

// A process held by a pidfd: a signal sent through it reaches that process or
// nothing, even once its number names another process.
class PinnedProcess {
 public:
  // None when there is no such process (or no pidfd to be had).
  static std::optional<PinnedProcess> pin(pid_t pid);

  [[nodiscard]] pid_t id() const { return pid_; }
  // False only when the signal could not be sent to a process that still exists.
  bool signal(int sig) const;

 private:
  friend bool wait_all_ended(std::span<const PinnedProcess>, std::chrono::milliseconds);
  PinnedProcess(pid_t pid, korvel_common::Fd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  korvel_common::Fd fd_;
};

// Waits, blocked in the kernel, until every one of `processes` has ended (a
// zombie has), or `within` has passed; true when all have.
bool wait_all_ended(std::span<const PinnedProcess> processes, std::chrono::milliseconds within);

// ---- listening sockets --------------------------------------------------------------------------
// A 200 from a loopback port proves neither the token nor the owner: any
// program may hold a port. The kernel's socket diagnostics (socket_table.hpp)
// give the sockets listening on the port, of which only those a connection to
// 127.0.0.1 reaches matter, and the processes' descriptor tables
// (/proc/PID/fd, "socket:[inode]") give who holds them.

// The inode in a descriptor's link text "socket:[<inode>]"; none for any other.
std::optional<std::uint64_t> socket_inode(std::string_view link);

enum class Holding {
  Expected,    // something listens, and every such socket is held by an expected process
  Nobody,      // nothing that a connection to 127.0.0.1 reaches listens on the port
  Others,      // some such socket is held by no expected process
  CannotTell,  // no socket table, or a /proc whose process ids are not ours
};

struct PortHolding {
  Holding holding = Holding::Nobody;
  std::string why;  // CannotTell only: what is missing
};

// Who holds the sockets listening on `port` that a connection to 127.0.0.1
// reaches (IPv4 on 127.0.0.1 or 0.0.0.0; IPv6 on ::ffff:127.0.0.1,
// ::ffff:0.0.0.0, or :: without IPV6_V6ONLY; never ::1). A socket whose
// holder cannot be seen (another user's process) counts as held by others.
// The processes in `look_first` are looked at before all others, which spares
// a walk over every process when the expected one holds the port.
PortHolding holding_of(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first = {});

// holding_of(...) is Expected.
bool held_by(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first = {});

// For a log line: who holds those sockets, each as "pid <pid> (<command
// line>)", or "uid <uid> (process not visible)" where no holder can be seen;
// "nobody" when none listens. Walks every process: meant for the rare line,
// not for the check.
std::string holders_text(std::uint16_t port);

// The same for a log line about the ports from `first` to `last`: each holder
// once, with the ports it holds, "pid <pid> (<command line>) on <ports>"; the
// sockets no holder can be seen of as "uid <uid> (process not visible) on
// <ports>", one per user; the holders joined by "; ". "nobody" when none
// listens. One walk over every process, whatever the number of ports.
std::string range_holders_text(std::uint16_t first, std::uint16_t last);

// Ports as a short list: ascending, once each, a run of consecutive ports as
// "<first>-<last>", runs joined by "," ("18789-18791,18795").
std::string port_list_text(std::vector<std::uint16_t> ports);

}  // namespace korvel_process::processes
