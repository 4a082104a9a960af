#pragma once

// Other processes on this machine, as /proc shows them: who runs a process and
// what it runs, when it started, which process group it belongs to, and who
// holds a listening socket. Nothing here knows what any of them is for: the
// callers decide which process they expect.
//
// Every reader answers none when the process is gone or not ours to see.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- listening sockets --------------------------------------------------------------------------
// A 200 from a loopback port proves neither the token nor the owner: any
// program may hold a port. The kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6) give the inodes of the sockets listening on the port, and
// the processes' descriptor tables (/proc/PID/fd, "socket:[inode]") give who
// holds them.

// One row of /proc/net/tcp or /proc/net/tcp6: the socket's inode when the row
// is a listening socket (state 0A) on `port` whose local address takes
// connections on the loopback: 127.0.0.1, ::1, ::ffff:127.0.0.1, or the any
// address (0.0.0.0, ::). None for every other row, the header included.
// Addresses are read as the kernel prints them: each 32-bit word in this
// machine's byte order.
std::optional<std::uint64_t> loopback_listener_inode(std::string_view row, std::uint16_t port);

// The inode in a descriptor's link text "socket:[<inode>]"; none for any other.
std::optional<std::uint64_t> socket_inode(std::string_view link);

// The inodes of every such listening socket, from both tables (none when
// nothing listens or the tables cannot be read).
std::vector<std::uint64_t> loopback_listener_inodes(std::uint16_t port);

// True when something listens on the loopback at `port` and every such
// listening socket is held by a process that `expected` accepts. A socket
// whose holder cannot be seen (another user's process) counts as not held by
// an expected one. The processes in `look_first` are looked at before all
// others, which spares a walk over every process when the expected one holds
// the port.
bool held_by(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first = {});

}  // namespace korvel_process::processes
