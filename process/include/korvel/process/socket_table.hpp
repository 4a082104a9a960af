#pragma once

// The TCP sockets listening on a port of this machine, as the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) report them. The kernel filters for
// listeners on the port itself, so the cost does not grow with the number of
// connections the machine has open, and it tells what /proc/net/tcp6 cannot:
// whether an IPv6 socket on the any address takes IPv4 connections too
// (IPV6_V6ONLY).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace korvel_process::socket_table {

struct ListeningSocket {
  int family = 0;                          // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};  // as on the wire; AF_INET uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  uid_t uid = 0;         // the socket's owner, as the kernel accounts it
  bool v6only = false;   // AF_INET6 only: IPV6_V6ONLY was set
};

// Whether a TCP connection to 127.0.0.1 on the socket's port can reach the
// socket: AF_INET on 127.0.0.1 or 0.0.0.0; AF_INET6 on ::ffff:127.0.0.1,
// ::ffff:0.0.0.0, or :: without IPV6_V6ONLY. Never ::1, which only IPv6
// clients reach.
bool reachable_from_ipv4_loopback(const ListeningSocket& socket);

// Every TCP socket in the listening state on `port`, IPv4 and IPv6, of this
// network namespace. Fails, with why, when the kernel does not answer the
// question (no AF_NETLINK in a sandbox, no socket diagnostics in the kernel):
// then nothing can be said about the port, which is not the same as "nothing
// listens".
std::expected<std::vector<ListeningSocket>, std::string> listening_on(std::uint16_t port);

// The same for every port from `first` to `last` (inclusive), in one question
// to the kernel per address family.
std::expected<std::vector<ListeningSocket>, std::string> listening_on(std::uint16_t first, std::uint16_t last);

}  // namespace korvel_process::socket_table
