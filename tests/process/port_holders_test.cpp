#include "korvel/process/processes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/foreign_listener.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace listener = korvel_process::processes;
using korvel_test_support::FakeGatewayProcess;
using korvel_test_support::ForeignListener;

// socket_inode accepts only a link text of the exact socket:[digits] shape. Anything else gives
// nullopt.
TEST(ListenerTable, DescriptorLinksNameSocketsByInode) {
  EXPECT_EQ(listener::socket_inode("socket:[123456]"), 123456u);
  EXPECT_EQ(listener::socket_inode("socket:[]"), std::nullopt);
  EXPECT_EQ(listener::socket_inode("socket:[12"), std::nullopt);
  EXPECT_EQ(listener::socket_inode("pipe:[123456]"), std::nullopt);
  EXPECT_EQ(listener::socket_inode("/dev/null"), std::nullopt);
}

TEST(ListenerOwner, OnlyTheProcessesTheCallerExpectsHoldThePort) {
  FakeGatewayProcess gateway({});
  const pid_t pid = gateway.pid();
  auto is_gateway = [pid](pid_t p) { return p == pid; };
  EXPECT_TRUE(listener::held_by(gateway.port(), is_gateway));
  EXPECT_TRUE(listener::held_by(gateway.port(), listener::in_process_group(pid)));
  EXPECT_FALSE(listener::held_by(gateway.port(), listener::in_process_group(::getpgrp())));

  // Nothing listening is held by no one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bound but not listening, so the kernel-chosen port has no holder at all, whatever the
  // predicate.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_FALSE(listener::held_by(ntohs(addr.sin_port), [](pid_t) { return true; }));
  ::close(fd);

  // Another program beside the gateway on its port: not the gateway's alone.
  ForeignListener foreign(gateway.port());
  EXPECT_FALSE(listener::held_by(gateway.port(), is_gateway));
  const pid_t self = ::getpid();
  // ForeignListener sockets belong to this test process, which is why adding getpid() to the
  // predicate makes it pass.
  EXPECT_TRUE(listener::held_by(gateway.port(), [&](pid_t p) { return p == pid || p == self; }));
  foreign.stop();
  EXPECT_TRUE(listener::held_by(gateway.port(), is_gateway));
}

// A connection to 127.0.0.1 reaches neither ::1 nor :: with IPV6_V6ONLY:
// another program there takes nothing from the gateway. On :: without it, it
// shares the gateway's connections.
TEST(ListenerOwner, OnlySocketsThat127001ReachesAreWeighed) {
  FakeGatewayProcess gateway({});
  const pid_t pid = gateway.pid();
  auto is_gateway = [pid](pid_t p) { return p == pid; };
  struct Case {
    ForeignListener::Address address;
    // Holding tells whether the reachable listeners are all accepted by the predicate (Expected),
    // include one it rejects (Others), or are absent (Nobody).
    listener::Holding holding;
  };
  const Case cases[] = {
      {{"::1", false}, listener::Holding::Expected},
      {{"::", true}, listener::Holding::Expected},
      {{"::", false}, listener::Holding::Others},
      {{"::ffff:127.0.0.1", false}, listener::Holding::Others},
      {{"0.0.0.0", false}, listener::Holding::Others},
  };
  for (const auto& c : cases) {
    const std::string name = c.address.host + (c.address.v6only ? " V6ONLY" : "");
    // Each ForeignListener lasts one iteration, so the next case starts with the gateway alone on
    // the port.
    ForeignListener beside(gateway.port(), c.address);
    auto found = listener::holding_of(gateway.port(), is_gateway);
    EXPECT_EQ(found.holding, c.holding) << name;
    // why is expected to stay empty for each of these cases.
    EXPECT_EQ(found.why, "") << name;
  }

  // Alone on a port, such a socket is nobody's listener on 127.0.0.1.
  ForeignListener alone(0, {"::1", false});
  EXPECT_EQ(listener::holding_of(alone.port(), [](pid_t) { return true; }).holding, listener::Holding::Nobody);
}

// The line that names who holds a port: the process and its command line.
TEST(ListenerOwner, TheHoldersAreNamedByPidAndCommand) {
  {
    // The command line as the process left it.
    FakeGatewayProcess::Options keep;
    // With FAKE_NODE_KEEP_COMMAND_LINE set, the text shows the program path followed by its
    // arguments, ending in the gateway mode word. Only the start and the end are checked.
    keep.env = {{"FAKE_NODE_KEEP_COMMAND_LINE", "1"}};
    FakeGatewayProcess untitled(keep);
    const std::string text = listener::holders_text(untitled.port());
    EXPECT_TRUE(text.starts_with("pid " + std::to_string(untitled.pid()) + " (" +
                                 korvel_test_support::kFakeNodePath + " "))
        << text;
    EXPECT_TRUE(text.ends_with(" gateway)")) << text;
  }
  // A gateway that set its title: the title alone, not the NUL bytes after it.
  FakeGatewayProcess gateway({});
  // Without that variable the command line read back is cut at the first NUL, so only the title
  // appears and the whole text can be compared exactly.
  const std::string text = listener::holders_text(gateway.port());
  EXPECT_EQ(text, "pid " + std::to_string(gateway.pid()) + " (openclaw-gateway)");

  ForeignListener beside(gateway.port());
  // With a second listener from this process both pids appear. Their order is not fixed by the
  // test, hence find rather than equality.
  const std::string both = listener::holders_text(gateway.port());
  EXPECT_NE(both.find("pid " + std::to_string(::getpid()) + " ("), std::string::npos) << both;
  EXPECT_NE(both.find("pid " + std::to_string(gateway.pid()) + " ("), std::string::npos) << both;
  beside.stop();

  ForeignListener unreachable(0, {"::1", false});
  EXPECT_EQ(listener::holders_text(unreachable.port()), "nobody");
}

// Ports are sorted, duplicates dropped, and consecutive runs written as first-last, joined by
// commas. For example 18795, 18789, 18791, 18790 sorts to 18789 to 18791 plus 18795 and becomes
// 18789-18791,18795. The 0 and 65535 ends do not wrap around.
TEST(ListenerOwner, PortListsAreShortAndInOrder) {
  struct Case {
    std::vector<std::uint16_t> ports;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{18789}, "18789"},
      {{18789, 18790}, "18789-18790"},
      {{18795, 18789, 18791, 18790}, "18789-18791,18795"},
      {{7, 7, 9, 9, 8}, "7-9"},
      {{1, 3, 5}, "1,3,5"},
      {{65534, 0, 65535}, "0,65534-65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(listener::port_list_text(c.ports), c.text) << c.text;
}

// Over a range of ports each holder is named once, with the ports it holds.
TEST(ListenerOwner, TheHoldersOfARangeAreNamedOnceWithTheirPorts) {
  FakeGatewayProcess gateway({});
  // beside shares the gateway's port and apart takes a kernel-chosen one. Both belong to this
  // process, so the range from the lower to the higher port must name this pid once with both
  // ports.
  ForeignListener beside(gateway.port());
  ForeignListener apart(0);
  const auto first = std::min(gateway.port(), apart.port());
  const auto last = std::max(gateway.port(), apart.port());
  const std::string text = listener::range_holders_text(first, last);

  // Other programs of this machine may listen in between: their entries are
  // left aside.
  const std::string gateway_entry = "pid " + std::to_string(gateway.pid()) + " (openclaw-gateway) on " +
                                    std::to_string(gateway.port());
  const std::string self = "pid " + std::to_string(::getpid()) + " (";
  const std::string self_ports = ") on " + listener::port_list_text({gateway.port(), apart.port()});
  int gateway_seen = 0;
  int self_seen = 0;
  // The text is split on "; " by hand. remove_prefix is capped at the remaining size, so the last
  // entry, which has no separator after it, empties rest without overrunning.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view entry = rest.substr(0, rest.find("; "));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 2));
    // The gateway entry must match exactly because it holds only its own port. Entries of other
    // programs in the range match neither tally.
    if (entry == gateway_entry) ++gateway_seen;
    if (entry.starts_with(self)) {
      ++self_seen;
      EXPECT_TRUE(entry.ends_with(self_ports)) << entry;
    }
  }
  EXPECT_EQ(gateway_seen, 1) << text;
  EXPECT_EQ(self_seen, 1) << text;

  ForeignListener unreachable(0, {"::1", false});
  EXPECT_EQ(listener::range_holders_text(unreachable.port(), unreachable.port()), "nobody");
}

// A second copy of the fake program is spawned into the gateway's group and listens on its own
// port. Only the group predicate, not the leader's pid alone, accepts it.
TEST(ListenerOwner, AProcessGroupOwnsWhatAnyOfItsMembersListensOn) {
  // The spawned child leads its group; the listener may be another member.
  FakeGatewayProcess leader({});
  korvel_test_support::TempDir dir;
  std::string program = korvel_test_support::kFakeNodePath;
  std::string entry = (dir / "openclaw.mjs").string();
  std::string mode = "gateway";
  std::vector<char*> argv{program.data(), entry.data(), mode.data(), nullptr};
  std::string port_env = "OPENCLAW_GATEWAY_PORT=0";
  std::string port_file = "FAKE_NODE_PORT_FILE=" + (dir / "port").string();
  std::vector<char*> envp{port_env.data(), port_file.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // setpgroup names the leader's pid as the group to join, and the SETPGROUP flag is what makes
  // posix_spawn apply it.
  posix_spawnattr_setpgroup(&attr, leader.pid());
  pid_t member = -1;
  ASSERT_EQ(::posix_spawn(&member, program.c_str(), nullptr, &attr, argv.data(), envp.data()), 0);
  posix_spawnattr_destroy(&attr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(dir / "port") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool listening = std::filesystem::exists(dir / "port");
  const auto port = listening ? static_cast<std::uint16_t>(std::stoi(korvel_test_support::read_file(dir / "port"))) : 0;
  if (listening) {
    EXPECT_TRUE(listener::held_by(port, listener::in_process_group(leader.pid())));
    const pid_t leader_pid = leader.pid();
    EXPECT_FALSE(listener::held_by(port, [leader_pid](pid_t p) { return p == leader_pid; }));
  }
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
  // This assert comes after the kill and waitpid so the spawned member is reaped even when its
  // port file never appeared.
  ASSERT_TRUE(listening);
}
