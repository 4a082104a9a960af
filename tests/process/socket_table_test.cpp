// The listening sockets of a port as the kernel reports them, checked against
// what the kernel itself does with a connection to 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/process/socket_table.hpp"

namespace socket_table = korvel_process::socket_table;
using socket_table::ListeningSocket;

namespace {

// A listening socket of this process on `address` (text form, either family),
// port chosen by the kernel unless one is given.
class Listener {
 public:
  // The family is chosen by whether the text contains a colon. For IPv6, IPV6_V6ONLY is set
  // explicitly either way, so the system default never decides the case.
  Listener(const char* address, bool v6only, std::uint16_t port = 0) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (std::string(address).find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited across an exec.
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (storage.ss_family == AF_INET6) {
      int flag = v6only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    }
    // On a failed bind or listen the socket is closed and fd_ is set to -1, which ok() reports;
    // port_ then stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Reading the bound address back gives the port the kernel chose when 0 was asked for.
    length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The inode of a socket descriptor is the number the kernel's socket table lists for it, which
  // the table tests compare against.
  [[nodiscard]] std::uint64_t inode() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return st.st_ino;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

bool connects_on_ipv4_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Builds a ListeningSocket by hand, copying the bytes into the start of address. The bytes must
// not outnumber the address array, since std::copy does not check.
ListeningSocket made(int family, std::vector<unsigned char> bytes, bool v6only = false) {
  ListeningSocket socket;
  socket.family = family;
  std::copy(bytes.begin(), bytes.end(), socket.address.begin());
  socket.v6only = v6only;
  return socket;
}

}  // namespace

TEST(SocketTable, OnlySocketsAConnectionTo127001CanReachCount) {
  struct Case {
    const char* what;
    ListeningSocket socket;
    bool reachable;
  };
  // any6 is all zeros, the IPv6 wildcard; loopback6 has only its last byte set to 1, which is ::1.
  const std::vector<unsigned char> any6(16, 0);
  std::vector<unsigned char> loopback6(16, 0);
  loopback6[15] = 1;
  const Case cases[] = {
      {"127.0.0.1", made(AF_INET, {127, 0, 0, 1}), true},
      {"0.0.0.0", made(AF_INET, {0, 0, 0, 0}), true},
      {"127.0.0.2", made(AF_INET, {127, 0, 0, 2}), false},
      {"a LAN address", made(AF_INET, {192, 168, 1, 1}), false},
      {"::1", made(AF_INET6, loopback6), false},
      {":: without V6ONLY", made(AF_INET6, any6), true},
      {":: with V6ONLY", made(AF_INET6, any6, true), false},
      {"::ffff:127.0.0.1", made(AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), true},
      {"::ffff:0.0.0.0", made(AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}), true},
      {"::ffff:127.0.0.2", made(AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2}), false},
      {"fe80::1", made(AF_INET6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"another family", made(AF_UNIX, {127, 0, 0, 1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_table::reachable_from_ipv4_loopback(c.socket), c.reachable) << c.what;
}

// The kernel's own answer is the measure: whatever the table says is
// reachable, a connection to 127.0.0.1 reaches, and nothing else.
TEST(SocketTable, ListsTheListenersOfThePortWithWhatTheKernelKnowsOfThem) {
  struct Case {
    const char* address;
    bool v6only;           // set on the socket
    bool reported_v6only;  // a bind to a plain IPv6 address other than :: sets it too
    bool reachable;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, true}, {"0.0.0.0", false, false, true}, {"::1", false, true, false},
      {"::", true, true, false},         {"::", false, false, true},      {"::ffff:127.0.0.1", false, false, true},
  };
  // Each Listener closes at the end of its iteration, so listening_on sees exactly the case's one
  // socket on its kernel-chosen port.
  for (const auto& c : cases) {
    const std::string what = std::string(c.address) + (c.v6only ? " V6ONLY" : "");
    Listener listener(c.address, c.v6only);
    ASSERT_TRUE(listener.ok()) << what;
    auto found = socket_table::listening_on(listener.port());
    // On failure the error text from reading the table is printed with the case.
    ASSERT_TRUE(found) << what << ": " << found.error();
    ASSERT_EQ(found->size(), 1u) << what;
    const auto& socket = found->front();
    EXPECT_EQ(socket.inode, listener.inode()) << what;
    EXPECT_EQ(socket.uid, ::getuid()) << what;
    EXPECT_EQ(socket.port, listener.port()) << what;
    EXPECT_EQ(socket.v6only, c.reported_v6only) << what;
    EXPECT_EQ(socket_table::reachable_from_ipv4_loopback(socket), c.reachable) << what;
    // The table's verdict and a real connect must agree for each case.
    EXPECT_EQ(connects_on_ipv4_loopback(listener.port()), c.reachable) << what;
  }
}

TEST(SocketTable, ConnectionsAndOtherPortsAreLeftOut) {
  Listener listener("127.0.0.1", false);
  // elsewhere holds a second port, whose listener must not show up in the first port's list.
  Listener elsewhere("127.0.0.1", false);
  ASSERT_TRUE(listener.ok() && elsewhere.ok());
  // An established connection on the port: two sockets that do not listen.
  ASSERT_TRUE(connects_on_ipv4_loopback(listener.port()));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The table is read while the client is still connected, so the established sockets on the port
  // exist and must be filtered out, leaving only the listener.
  auto found = socket_table::listening_on(listener.port());
  ::close(client);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().inode, listener.inode());

  // The same port on both families: both listed.
  Listener beside("::1", false, listener.port());
  ASSERT_TRUE(beside.ok());
  auto both = socket_table::listening_on(listener.port());
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->size(), 2u);
}
