/*
 * Checks the listener lookup against the kernel's TCP table rows and descriptor link texts, and
 * against live processes that hold a loopback port. The table tests feed literal rows for port
 * 18789 to loopback_listener_inode and literal link texts to socket_inode. The owner tests start a
 * fake gateway process, a listener in this test process, or a second member of the gateway's
 * process group. They then ask held_by whether the port's holders pass predicates built from pids
 * or from in_process_group.
 */
#include "korvel/process/processes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/foreign_listener.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace listener = korvel_process::processes;
using korvel_test_support::FakeGatewayProcess;
using korvel_test_support::ForeignListener;

// Rows as the kernel prints them on this (little-endian) kind of machine:
// 127.0.0.1 is 0100007F, port 18789 is 4965.
static_assert(std::endian::native == std::endian::little, "the rows below are written for a little-endian machine");

TEST(ListenerTable, RowsOfListeningLoopbackSocketsOnThePortGiveTheirInode) {
  struct Case {
    const char* what;
    std::string row;
    std::optional<std::uint64_t> inode;
  };
  // The columns between the state and the inode: tx and rx queues, timer, retransmits, uid 1000
  // and timeout. Each case appends its own inode text after this.
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 ";
  // IPv6 rows carry a 32-hex-digit remote address with port 0000 in place of the IPv4 form.
  const std::string v6_remote = " 00000000000000000000000000000000:0000 ";
  const Case cases[] = {
      {"127.0.0.1, listening", "   0: 0100007F:4965 00000000:0000 0A" + tail + "123456 1 0000000000000000 100 0 0 10 0",
       123456},
      {"any IPv4 address", "   1: 00000000:4965 00000000:0000 0A" + tail + "77 1 0000000000000000 100 0 0 10 0", 77},
      {"::1", "   0: 00000000000000000000000001000000:4965" + v6_remote + "0A" + tail + "88 1 0 100 0 0 10 0", 88},
      {"any IPv6 address", "   0: 00000000000000000000000000000000:4965" + v6_remote + "0A" + tail + "99 1 0",
       99},
      {"127.0.0.1 mapped into IPv6",
       "   0: 0000000000000000FFFF00000100007F:4965" + v6_remote + "0A" + tail + "111 1 0", 111},
      {"another port", "   0: 0100007F:4966 00000000:0000 0A" + tail + "5 1 0", std::nullopt},
      {"a connection, not a listener", "   0: 0100007F:4965 0100007F:D2F0 01" + tail + "6 1 0", std::nullopt},
      {"127.0.0.2", "   0: 0200007F:4965 00000000:0000 0A" + tail + "7 1 0", std::nullopt},
      {"a LAN address", "   0: 0101A8C0:4965 00000000:0000 0A" + tail + "8 1 0", std::nullopt},
      {"another IPv6 address", "   0: 000080FE00000000FF005450E1B0F1FE:4965" + v6_remote + "0A" + tail + "9 1 0",
       std::nullopt},
      {"the header",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       std::nullopt},
      {"cut short", "   0: 0100007F:4965 00000000:0000 0A 00000000:00000000", std::nullopt},
      {"no inode", "   0: 0100007F:4965 00000000:0000 0A" + tail + "x 1 0", std::nullopt},
      {"an address of odd length", "   0: 100007F:4965 00000000:0000 0A" + tail + "10 1 0", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The case description is attached to each failure so a mismatched row can be told apart in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(listener::loopback_listener_inode(c.row, 18789), c.inode) << c.what;
}

// Only the exact socket:[digits] form yields a number. An empty or unclosed bracket, another link
// kind such as pipe, or a plain path yields nullopt.
TEST(ListenerTable, DescriptorLinksNameSocketsByInode) {
  EXPECT_EQ(listener::socket_inode("socket:[123456]"), 123456u);
  EXPECT_EQ(listener::socket_inode("socket:[]"), std::nullopt);
  EXPECT_EQ(listener::socket_inode("socket:[12"), std::nullopt);
  EXPECT_EQ(listener::socket_inode("pipe:[123456]"), std::nullopt);
  EXPECT_EQ(listener::socket_inode("/dev/null"), std::nullopt);
}

// held_by is true only when the port has listeners and the predicate accepts each listening
// process, as the cases below show one by one.
TEST(ListenerOwner, OnlyTheProcessesTheCallerExpectsHoldThePort) {
  FakeGatewayProcess gateway({});
  const pid_t pid = gateway.pid();
  auto is_gateway = [pid](pid_t p) { return p == pid; };
  EXPECT_TRUE(listener::held_by(gateway.port(), is_gateway));
  // The fake gateway leads its own process group, so the group predicate built from its pid
  // accepts it, while the test's own group does not contain it.
  EXPECT_TRUE(listener::held_by(gateway.port(), listener::in_process_group(pid)));
  EXPECT_FALSE(listener::held_by(gateway.port(), listener::in_process_group(::getpgrp())));

  // Nothing listening is held by no one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound but never put into listen, so the kernel-chosen port has no holder. Even a
  // predicate that accepts every pid then gives false.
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
  // The foreign listener lives in this test process, so the gateway-only predicate now fails while
  // one that also accepts getpid() succeeds.
  EXPECT_FALSE(listener::held_by(gateway.port(), is_gateway));
  const pid_t self = ::getpid();
  EXPECT_TRUE(listener::held_by(gateway.port(), [&](pid_t p) { return p == pid || p == self; }));
  foreign.stop();
  // Once the foreign socket is stopped the gateway is alone again, so the first answer comes back.
  EXPECT_TRUE(listener::held_by(gateway.port(), is_gateway));
}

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
  // POSIX_SPAWN_SETPGROUP together with the leader's pid puts the child into that existing group
  // instead of a new one of its own.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, leader.pid());
  pid_t member = -1;
  ASSERT_EQ(::posix_spawn(&member, program.c_str(), nullptr, &attr, argv.data(), envp.data()), 0);
  posix_spawnattr_destroy(&attr);
  // The loop polls for the port file every 10 ms for at most ten seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(dir / "port") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool listening = std::filesystem::exists(dir / "port");
  const auto port = listening ? static_cast<std::uint16_t>(std::stoi(korvel_test_support::read_file(dir / "port"))) : 0;
  // The checks run only if the port file appeared. The child is killed and reaped before the final
  // assert, so a failed start leaves no stray process.
  if (listening) {
    EXPECT_TRUE(listener::held_by(port, listener::in_process_group(leader.pid())));
    const pid_t leader_pid = leader.pid();
    // Only the member listens, so a predicate for the leader's pid alone is false even though the
    // group predicate is true.
    EXPECT_FALSE(listener::held_by(port, [leader_pid](pid_t p) { return p == leader_pid; }));
  }
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
  ASSERT_TRUE(listening);
}
