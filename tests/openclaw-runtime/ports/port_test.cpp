#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "korvel/openclaw_runtime/singleton.hpp"

namespace singleton = korvel_openclaw_runtime::singleton;
using korvel_openclaw_runtime::OpenclawRuntimeError;

namespace {

// A listener on 127.0.0.1 held for the test's lifetime (port 0: any free port).
class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  Listener& operator=(Listener&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
  }
  Listener(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(FreePort, ATakenPortIsSkippedForTheNextOne) {
  // Two adjacent ports, the lower one held by a listener and the upper one free.
  std::optional<Listener> taken;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    Listener candidate(0);
    if (!candidate.held() || candidate.port() == 65535) continue;
    if (Listener(candidate.port() + 1).held()) taken.emplace(std::move(candidate));
  }
  ASSERT_TRUE(taken) << "no pair of adjacent free ports";
  std::uint16_t p = taken->port();
  EXPECT_EQ(singleton::first_listenable_port(p, p + 1), p + 1);
  EXPECT_EQ(singleton::first_listenable_port(p, p), std::nullopt);

  Listener upper(p + 1);
  ASSERT_TRUE(upper.held());
  EXPECT_EQ(singleton::first_listenable_port(p, p + 1), std::nullopt);
}

TEST(FreePort, ScansOnlyTheGatewayRangeInAscendingOrder) {
  auto first = singleton::find_free_port();
  if (first) {
    EXPECT_GE(*first, 18789);
    EXPECT_LE(*first, 18899);
  }

  // Hold every port of the range that can be held (other programs may own a
  // few). A port the scan returns can then only be one we could not hold, and
  // never 18900, which is outside the range even when it is free.
  std::vector<Listener> held;
  std::vector<std::uint16_t> not_held;
  for (std::uint32_t port = 18789; port <= 18899; ++port) {
    Listener l(static_cast<std::uint16_t>(port));
    if (l.held()) held.push_back(std::move(l));
    else not_held.push_back(static_cast<std::uint16_t>(port));
  }
  ASSERT_GT(held.size(), 10u);
  auto none = singleton::find_free_port();
  if (none) {
    EXPECT_NE(std::find(not_held.begin(), not_held.end(), *none), not_held.end()) << *none;
  } else {
    EXPECT_EQ(none.error().kind(), OpenclawRuntimeError::Kind::NoFreePort);
    EXPECT_EQ(none.error().text(), "no free port in OpenClaw range 18789..18900");
  }

  // Releasing one of ours makes it (or a lower port someone else freed) the result.
  std::uint16_t released = held[5].port();
  held.erase(held.begin() + 5);
  auto again = singleton::find_free_port();
  ASSERT_TRUE(again);
  EXPECT_LE(*again, released);
  for (const auto& l : held) EXPECT_NE(*again, l.port());
}
