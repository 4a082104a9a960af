#pragma once

// Who listens on a loopback port. A 200 from the port proves neither the
// token nor the owner: any program may hold a port the gateway has not bound
// yet, or one its runtime left. The kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6) give the inodes of the sockets listening on the port, and
// the processes' descriptor tables (/proc/PID/fd, "socket:[inode]") give who
// holds them.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvel_openclaw_runtime::listener {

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

// Whom a caller expects on the port.
using OwnerRule = std::function<bool(pid_t pid)>;

// True when something listens on the loopback at `port` and every such
// listening socket is held by a process that `expected` accepts. A socket
// whose holder cannot be seen (another user's process) counts as not held by
// an expected one. The processes in `look_first` are looked at before all
// others, which spares a walk over every process when the expected one holds
// the port.
bool held_by(std::uint16_t port, const OwnerRule& expected, std::span<const pid_t> look_first = {});

// A process of the process group `group`.
OwnerRule in_process_group(pid_t group);

}  // namespace korvel_openclaw_runtime::listener
