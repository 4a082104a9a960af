#include "korvel/process/socket_table.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "korvel/common/fd.hpp"

namespace korvel_process::socket_table {
namespace {

std::string os_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

using korvel_common::Fd;

// One dump request: TCP listeners of one family whose local port is from
// `first` to `last`. The port test runs in the kernel as a filter program of
// two comparisons, port >= first and port <= last (for a single port they
// stand in for the equality op, which is younger than these); a socket that
// fails one jumps past the end and is left out.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr filter_header;
  inet_diag_bc_op filter[4];
};

DumpRequest dump_request(int family, std::uint16_t first, std::uint16_t last, std::uint32_t sequence) {
  DumpRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.header.nlmsg_seq = sequence;
  r.request.sdiag_family = static_cast<std::uint8_t>(family);
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = 1u << TCP_LISTEN;
  r.filter_header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof r.filter);
  r.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
  constexpr auto kOp = static_cast<std::uint8_t>(sizeof(inet_diag_bc_op));
  // Jumps are counted in bytes from the op; the "no" branches land 4 bytes
  // past the program's end, which the kernel reads as "reject".
  r.filter[0] = {INET_DIAG_BC_S_GE, 2 * kOp, 4 * kOp + 4};
  r.filter[1] = {INET_DIAG_BC_NOP, 0, first};
  r.filter[2] = {INET_DIAG_BC_S_LE, 2 * kOp, 2 * kOp + 4};
  r.filter[3] = {INET_DIAG_BC_NOP, 0, last};
  return r;
}

ListeningSocket socket_of(const inet_diag_msg& message, const nlmsghdr& header) {
  ListeningSocket socket;
  socket.family = message.idiag_family;
  std::memcpy(socket.address.data(), message.id.idiag_src,
              socket.family == AF_INET6 ? 16 : 4);
  socket.port = ntohs(message.id.idiag_sport);
  socket.inode = message.idiag_inode;
  socket.uid = message.idiag_uid;
  auto length = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(&message + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
      socket.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
    }
  }
  return socket;
}

enum class DumpEnd { Done, NoSuchFamily };

// Sends one request and reads its answers to the end; the sockets found are
// appended to `found`.
std::expected<DumpEnd, std::string> dump(const Fd& diag, int family, std::uint16_t first, std::uint16_t last,
                                         std::vector<ListeningSocket>& found) {
  static std::atomic<std::uint32_t> sequence = 0;
  const auto request = dump_request(family, first, last, ++sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) >= 0) {
      break;
    }
    if (errno != EINTR) return std::unexpected(os_error("send socket diagnostics request", errno));
  }
  // Large enough for any one answer the kernel builds for a dump.
  alignas(nlmsghdr) unsigned char buffer[32768];
  for (;;) {
    const ssize_t received = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read socket diagnostics", errno));
    }
    if (received == 0) return std::unexpected(std::string("socket diagnostics ended early"));
    auto remaining = static_cast<unsigned int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return DumpEnd::Done;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return DumpEnd::NoSuchFamily;
        return std::unexpected(os_error("socket diagnostics", -error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto& message = *static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      auto socket = socket_of(message, *header);
      // The kernel filtered already; a kernel that ignored the filter is
      // filtered here.
      if (message.idiag_state == TCP_LISTEN && socket.port >= first && socket.port <= last) {
        found.push_back(socket);
      }
    }
  }
}

// A machine without IPv6 has no IPv6 listeners; anything else that will not
// answer for IPv6 leaves the question open.
bool machine_has_ipv6() {
  const Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe || errno != EAFNOSUPPORT;
}

}  // namespace

bool reachable_from_ipv4_loopback(const ListeningSocket& socket) {
  using Bytes = std::array<unsigned char, 16>;
  if (socket.family == AF_INET) {
    static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
    static constexpr unsigned char kAny[4] = {0, 0, 0, 0};
    return std::equal(kLoopback, kLoopback + 4, socket.address.begin()) ||
           std::equal(kAny, kAny + 4, socket.address.begin());
  }
  if (socket.family != AF_INET6) return false;
  static constexpr Bytes kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static constexpr Bytes kMappedAny = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  static constexpr Bytes kAny = {};
  if (socket.address == kMappedLoopback || socket.address == kMappedAny) return true;
  return socket.address == kAny && !socket.v6only;
}

std::expected<std::vector<ListeningSocket>, std::string> listening_on(std::uint16_t port) {
  return listening_on(port, port);
}

std::expected<std::vector<ListeningSocket>, std::string> listening_on(std::uint16_t first, std::uint16_t last) {
  const Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::unexpected(os_error("open socket diagnostics", errno));
  std::vector<ListeningSocket> found;
  auto v4 = dump(diag, AF_INET, first, last, found);
  if (!v4) return std::unexpected(std::move(v4.error()));
  if (*v4 == DumpEnd::NoSuchFamily) return std::unexpected(std::string("no socket diagnostics for TCP over IPv4"));
  auto v6 = dump(diag, AF_INET6, first, last, found);
  if (!v6) return std::unexpected(std::move(v6.error()));
  if (*v6 == DumpEnd::NoSuchFamily && machine_has_ipv6()) {
    return std::unexpected(std::string("no socket diagnostics for TCP over IPv6"));
  }
  return found;
}

}  // namespace korvel_process::socket_table
