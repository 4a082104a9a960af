#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/openclaw_runtime/singleton.hpp"
#include "korvel/test_support/stderr_capture.hpp"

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

namespace {

// Holds every port of the gateway range that is free now, beside `held`.
void hold_what_is_free(std::vector<Listener>& held) {
  for (std::uint32_t port = singleton::kFirstPort; port <= singleton::kLastPort; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    if (std::any_of(held.begin(), held.end(), [p](const Listener& l) { return l.port() == p; })) continue;
    Listener l(p);
    if (l.held()) held.push_back(std::move(l));
  }
}

// The ports of a list such as "18789-18791,18795".
std::set<std::uint16_t> ports_of(std::string_view list) {
  std::set<std::uint16_t> ports;
  while (!list.empty()) {
    const std::string_view run = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), run.size() + 1));
    const auto dash = run.find('-');
    const int first = std::stoi(std::string(run.substr(0, dash)));
    const int last = dash == std::string_view::npos ? first : std::stoi(std::string(run.substr(dash + 1)));
    for (int port = first; port <= last; ++port) ports.insert(static_cast<std::uint16_t>(port));
  }
  return ports;
}

}  // namespace

// With every port taken the failure keeps its text, and one line beside it
// names who holds the range, each holder with its ports. Other programs on
// this machine may take and free ports of the range meanwhile: a port found
// free is held too, and the scan asked again.
TEST(FreePort, AFullRangeNamesItsHolders) {
  std::vector<Listener> held;
  for (int attempt = 0; attempt < 20; ++attempt) {
    hold_what_is_free(held);
    korvel_test_support::StderrCapture log;
    auto none = singleton::find_free_port();
    if (none) continue;
    EXPECT_EQ(none.error().text(), "no free port in OpenClaw range 18789..18900");

    const std::string prefix = "[openclaw] every port of 18789..18899 is taken: held by ";
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    ASSERT_EQ(lines.size(), 1u) << log.text();
    std::set<std::uint16_t> ours;
    for (const auto& l : held) ours.insert(l.port());
    // Ours is one entry of "<holder> on <ports>", the entries joined by "; ".
    const std::string self = "pid " + std::to_string(::getpid()) + " (";
    std::string_view holders = lines[0];
    bool named = false;
    while (!holders.empty()) {
      const std::string_view entry = holders.substr(0, holders.find("; "));
      holders.remove_prefix(std::min(holders.size(), entry.size() + 2));
      const auto on = entry.rfind(") on ");
      ASSERT_NE(on, std::string_view::npos) << entry;
      EXPECT_TRUE(entry.starts_with("pid ") || entry.starts_with("uid ")) << entry;
      if (!entry.starts_with(self)) continue;
      named = true;
      EXPECT_NE(entry.find("korvel_openclaw_runtime_port_tests"), std::string_view::npos) << entry;
      EXPECT_EQ(ports_of(entry.substr(on + 5)), ours) << entry;
    }
    EXPECT_TRUE(named) << lines[0];
    return;
  }
  FAIL() << "a port of the range was free at every scan";
}
