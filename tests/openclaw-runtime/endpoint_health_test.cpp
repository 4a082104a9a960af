#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/foreign_listener.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace endpoint = korvel_openclaw_runtime::endpoint;
namespace health = korvel_openclaw_runtime::health;
using korvel_openclaw_runtime::OpenclawRuntimeError;
using korvel_test_support::FakeBackend;
using korvel_test_support::FakeGatewayProcess;
using korvel_test_support::ForeignListener;
using korvel_test_support::Reply;
using korvel_test_support::TempHome;
using korvel_test_support::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The state letter of /proc/PID/stat (R, S, Z, ...); 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A loopback port where nothing listens: bound once, then released.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<long> probe_times(const FakeGatewayProcess& gateway) {
  std::vector<long> times;
  for (const auto& line : gateway.probe_log()) times.push_back(std::stol(line.substr(0, line.find(' '))));
  return times;
}

}  // namespace

TEST(OpenclawEndpoint, UrlsComeFromThePort) {
  auto e = endpoint::OpenclawEndpoint::make(18789, "tok", "2026.10.1");
  EXPECT_EQ(e.base_url, "http://127.0.0.1:18789");
  EXPECT_EQ(e.ws_url, "ws://127.0.0.1:18789");
  EXPECT_EQ(e.token, "tok");
  EXPECT_EQ(e.version, "2026.10.1");
  EXPECT_EQ(endpoint::OpenclawEndpoint::make(0, "", "").base_url, "http://127.0.0.1:0");
}

TEST(OpenclawEndpoint, PortTextRules) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"18789", 18789}, {"+18789", 18789}, {"0", 0},           {"65535", 65535}, {"0018789", 18789},
      {"65536", {}},    {"-1", {}},        {"-0", {}},         {"18 789", {}},   {"0x4965", {}},
      {"", {}},         {"+", {}},         {"++1", {}},        {"1.0", {}},      {"99999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(endpoint::parse_port(text), port) << text;
}

TEST(HealthProbe, AliveOnlyForTwoHundredsWithTheBearerToken) {
  FakeBackend gateway;
  const std::pair<int, bool> statuses[] = {{200, true}, {204, true}, {299, true}, {401, false},
                                           {302, false}, {404, false}, {500, false}};
  for (const auto& [status, alive] : statuses) {
    gateway.route("/_health", Reply::status_only(status));
    EXPECT_EQ(health::is_alive(gateway.port(), "tok en", {}), alive) << status;
  }
  auto seen = gateway.requests_to("/_health");
  ASSERT_EQ(seen.size(), std::size(statuses));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok en");
  EXPECT_EQ(seen[0].header_count("Authorization"), 1u);
  EXPECT_EQ(health::probe_url(18789), "http://127.0.0.1:18789/_health");
}

// The runtime's own gateway answers /_health whatever the token; this gateway
// is asked to refuse other tokens, to show that a refusal reads as not alive.
TEST(HealthProbe, LiveGatewayRefusesAnotherToken) {
  FakeGatewayProcess gateway({.token = "right-token", .env = {{"FAKE_NODE_HEALTH_REQUIRES_TOKEN", "1"}}});
  EXPECT_TRUE(health::is_alive(gateway.port(), "right-token"));
  EXPECT_FALSE(health::is_alive(gateway.port(), "wrong-token"));
  EXPECT_FALSE(health::is_alive(gateway.port(), ""));
  auto log = gateway.probe_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].ends_with(" 200"));
  EXPECT_TRUE(log[1].ends_with(" 401"));
  EXPECT_TRUE(log[2].ends_with(" 401"));
}

TEST(HealthProbe, NothingListeningOrNoAnswerIsNotAlive) {
  EXPECT_FALSE(health::is_alive(closed_port(), "tok"));
  EXPECT_FALSE(health::is_alive(0, "tok"));

  FakeGatewayProcess silent({.env = {{"FAKE_NODE_ACCEPT_NO_ANSWER", "1"}}});
  auto start = Clock::now();
  EXPECT_FALSE(health::is_alive(silent.port(), silent.token()));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);  // it waited for its own 2 s limit ...
  EXPECT_LT(took, 6s);      // ... and not much longer
}

TEST(HealthProbe, AProbeStoppedBeforeItStartsNeverConnects) {
  // A probe that ignored the stop would also say false, at its own 2 s limit;
  // a loaded machine can take that long to act on a stop too, so no clock can
  // tell the two apart. A probe stopped before it starts never reaches the
  // port: that shows the stop is handed to its request, whose own tests show
  // it ends a transfer that hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(health::is_alive(ntohs(addr.sin_port), "tok", stopped.get_token()));
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the stopped probe connected";
  ::close(listener);
}

// The listener is looked at again once a 2xx came: a port that changed hands
// while the request was under way gave the answer of someone else.
TEST(HealthProbe, ATwoHundredCountsOnlyWhileTheExpectedListenerStillHoldsThePort) {
  FakeGatewayProcess gateway({});
  int checks = 0;
  auto changes_hands = [&] {
    return korvel_process::processes::PortHolding{++checks % 2 == 1
                                                              ? korvel_process::processes::Holding::Expected
                                                              : korvel_process::processes::Holding::Others};
  };
  EXPECT_FALSE(health::is_alive_from(gateway.port(), gateway.token(), changes_hands));
  EXPECT_EQ(checks, 2);
  ASSERT_EQ(gateway.probe_log().size(), 1u);
  EXPECT_TRUE(gateway.probe_log()[0].ends_with(" 200"));

  checks = 0;
  auto r = health::wait_ready(gateway.port(), gateway.token(), 1s, {}, changes_hands);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().message(), "/_health not 2xx within 1s");
  EXPECT_GE(gateway.probe_log().size(), 2u);
}

TEST(ReadinessWait, FirstAnswerEndsTheWaitWithoutSleeping) {
  FakeGatewayProcess gateway({});
  auto r = health::wait_ready(gateway.port(), gateway.token(), 120s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(gateway.probe_log().size(), 1u);
}

TEST(ReadinessWait, ProbesEveryHalfSecondUntilReady) {
  // Not ready for two probes (a count: a loaded machine can send the first
  // probe late, after any time the gateway would wait).
  FakeGatewayProcess gateway({.env = {{"FAKE_NODE_NOT_READY_PROBES", "2"}}});
  auto r = health::wait_ready(gateway.port(), gateway.token(), 120s);
  ASSERT_TRUE(r) << r.error().text();
  auto lines = gateway.probe_log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find(" 200"), std::string::npos);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].find(" 503"), std::string::npos);
  auto times = probe_times(gateway);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 495) << i;
}

TEST(ReadinessWait, TimeOutGivesTheHealthProbeFailure) {
  FakeGatewayProcess gateway({.env = {{"FAKE_NODE_NEVER_READY", "1"}}});
  auto start = Clock::now();
  auto r = health::wait_ready(gateway.port(), gateway.token(), 1500ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenclawRuntimeError::Kind::HealthProbeFailed);
  EXPECT_EQ(*r.error().message(), "/_health not 2xx within 1.5s");
  EXPECT_EQ(r.error().text(), "openclaw runtime token mismatch / health probe failed: /_health not 2xx within 1.5s");
  EXPECT_GE(took, 1500ms);
  // Probes start at 0, >=500 and >=1000 ms; the check before a fourth finds the time up.
  auto probes = gateway.probe_log().size();
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, 3u);
}

// Here and in the attach test below the gateway is asked to refuse other
// tokens on /_health; the runtime's own gateway answers it whatever the token.
TEST(ReadinessWait, WrongTokenNeverBecomesReady) {
  FakeGatewayProcess gateway({.token = "theirs", .env = {{"FAKE_NODE_HEALTH_REQUIRES_TOKEN", "1"}}});
  auto r = health::wait_ready(gateway.port(), "ours", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().message(), "/_health not 2xx within 1s");
}

TEST(ReadinessWait, AProbeStartedBeforeTheDeadlineMayOutliveIt) {
  // The only probe hangs for its full limit, past the 1 s deadline: 2 s, or
  // the limit the wait is given. The deadline is looked at again only
  // afterwards.
  struct Case {
    std::optional<std::chrono::milliseconds> given;
    std::chrono::milliseconds hangs;
  };
  for (const Case& c : {Case{std::nullopt, 2s}, Case{3500ms, 3500ms}}) {
    SCOPED_TRACE(c.hangs.count());
    FakeGatewayProcess silent({.env = {{"FAKE_NODE_ACCEPT_NO_ANSWER", "1"}}});
    auto start = Clock::now();
    auto r = c.given ? health::wait_ready(silent.port(), silent.token(), 1s, {}, {}, *c.given)
                     : health::wait_ready(silent.port(), silent.token(), 1s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().message(), "/_health not 2xx within 1s");
    EXPECT_GE(took, c.hangs - 100ms);
  }
}

TEST(ReadinessWait, StopRequestEndsTheWaitPromptly) {
  std::stop_source source;
  std::atomic<Clock::rep> stopped_at{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(700ms);
    stopped_at.store(Clock::now().time_since_epoch().count());
    source.request_stop();
  });
  auto r = health::wait_ready(closed_port(), "tok", 300s, source.get_token());
  const auto ended = Clock::now();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenclawRuntimeError::Kind::Other);
  EXPECT_EQ(r.error().text(), "readiness wait cancelled");
  // Milliseconds when sound, seconds at worst under load; a wait that missed
  // the stop would go on to its 300 s deadline.
  EXPECT_LT(ended - Clock::time_point(Clock::duration(stopped_at.load())), 10s);
}

// ---- attach -----------------------------------------------------------------------------

TEST(Attach, NoRuntimeFilesMeansNoRuntime) {
  TempHome home;
  auto r = endpoint::try_attach_existing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenclawRuntimeError::Kind::NoRuntimeAvailable);
  EXPECT_EQ(r.error().text(), "openclaw runtime not available \xE2\x80\x94 start korvel-launcher first");
}

TEST(Attach, AttachesToAHealthyGatewayWithTrimmedFiles) {
  TempHome home;
  // It refuses any other Authorization than "Bearer tok123": blanks or line
  // ends left on the token would show.
  FakeGatewayProcess gateway({.token = "tok123", .env = {{"FAKE_NODE_HEALTH_REQUIRES_TOKEN", "1"}}});
  write_file(home.runtime_dir() / "openclaw.port", " +" + std::to_string(gateway.port()) + "\n");
  write_file(home.runtime_dir() / "openclaw.token", "\t tok123 \n");
  auto r = endpoint::try_attach_existing();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->base_url, "http://127.0.0.1:" + std::to_string(gateway.port()));
  EXPECT_EQ(r->ws_url, "ws://127.0.0.1:" + std::to_string(gateway.port()));
  EXPECT_EQ(r->token, "tok123");
  EXPECT_EQ(r->version, "");
  auto probes = gateway.probe_log();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(probes[0].ends_with(" 200")) << probes[0];
}

// A 200 from the port proves neither the token nor the owner: the listener
// must be a gateway of this user, and the one "openclaw.pid" names when that
// file exists. Another program on the port, alone or beside the gateway (the
// kernel then hands each connection to either), is nothing to attach to.
TEST(Attach, OnlyAGatewayOfThisUserHoldingThePortIsAttachedTo) {
  // The gateway renames itself soon after it starts, as the runtime does;
  // GatewayAsStarted keeps its command line. NamedLikeAGateway is a program of
  // this user whose command line reads like the gateway command, started
  // without the recorded token.
  // ServingFromAChild: a child of the gateway, in its group, holds the port;
  // then the gateway itself ends (a zombie nobody collected yet, or gone):
  // what is left of its group is nothing to attach to.
  enum class Holders {
    Gateway,
    GatewayAsStarted,
    NamedLikeAGateway,
    Foreign,
    ForeignThenGateway,
    GatewayThenForeign,
    ServingFromAChild,
    ServingFromAChildOfAnEndedGateway,
    ServingFromAChildOfACollectedGateway,
  };
  enum class PidFile { None, TheGateway, AnotherGateway, NotAProcess };
  struct Case {
    std::string name;
    Holders holders;
    PidFile pid_file;
    bool attached;
  };
  const Case cases[] = {
      {"the gateway, named", Holders::Gateway, PidFile::TheGateway, true},
      {"the gateway, no pid file", Holders::Gateway, PidFile::None, true},
      {"the gateway as started, named", Holders::GatewayAsStarted, PidFile::TheGateway, true},
      {"a program named like the gateway, named", Holders::NamedLikeAGateway, PidFile::TheGateway, false},
      {"a program named like the gateway, no pid file", Holders::NamedLikeAGateway, PidFile::None, false},
      {"another program", Holders::Foreign, PidFile::None, false},
      {"another program, the pid file names a live gateway", Holders::Foreign, PidFile::AnotherGateway, false},
      {"another program, then the gateway", Holders::ForeignThenGateway, PidFile::TheGateway, false},
      {"the gateway, then another program", Holders::GatewayThenForeign, PidFile::TheGateway, false},
      {"the gateway, the pid file names another gateway", Holders::Gateway, PidFile::AnotherGateway, false},
      {"the gateway, the pid file names nothing", Holders::Gateway, PidFile::NotAProcess, false},
      {"the gateway serving from a child, named", Holders::ServingFromAChild, PidFile::TheGateway, true},
      {"the gateway serving from a child, no pid file", Holders::ServingFromAChild, PidFile::None, true},
      {"the child of an ended gateway, named", Holders::ServingFromAChildOfAnEndedGateway, PidFile::TheGateway, false},
      {"the child of an ended gateway, no pid file", Holders::ServingFromAChildOfAnEndedGateway, PidFile::None,
       false},
      {"the child of a collected gateway, named", Holders::ServingFromAChildOfACollectedGateway, PidFile::TheGateway,
       false},
      {"the child of a collected gateway, no pid file", Holders::ServingFromAChildOfACollectedGateway, PidFile::None,
       false},
  };
  FakeGatewayProcess elsewhere({});
  for (const auto& c : cases) {
    TempHome home;
    std::unique_ptr<ForeignListener> foreign;
    std::unique_ptr<FakeGatewayProcess> gateway;
    // What outlives a gateway the test collected: its handle no longer signals the group.
    std::vector<pid_t> left_behind;
    struct EndLeftBehind {
      std::vector<pid_t>& pids;
      ~EndLeftBehind() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
      }
    } end_left_behind{left_behind};
    switch (c.holders) {
      case Holders::Gateway:
        gateway = std::make_unique<FakeGatewayProcess>(FakeGatewayProcess::Options{});
        break;
      case Holders::GatewayAsStarted:
        gateway = std::make_unique<FakeGatewayProcess>(
            FakeGatewayProcess::Options{.env = {{"FAKE_NODE_KEEP_COMMAND_LINE", "1"}}});
        break;
      case Holders::NamedLikeAGateway:
        gateway = std::make_unique<FakeGatewayProcess>(FakeGatewayProcess::Options{
            .token = "someone-elses", .env = {{"FAKE_NODE_KEEP_COMMAND_LINE", "1"}}});
        break;
      case Holders::Foreign:
        foreign = std::make_unique<ForeignListener>();
        break;
      case Holders::ForeignThenGateway:
        foreign = std::make_unique<ForeignListener>();
        gateway = std::make_unique<FakeGatewayProcess>(FakeGatewayProcess::Options{.port = foreign->port()});
        break;
      case Holders::GatewayThenForeign:
        gateway = std::make_unique<FakeGatewayProcess>(FakeGatewayProcess::Options{});
        foreign = std::make_unique<ForeignListener>(gateway->port());
        break;
      case Holders::ServingFromAChild:
      case Holders::ServingFromAChildOfAnEndedGateway:
      case Holders::ServingFromAChildOfACollectedGateway:
        gateway = std::make_unique<FakeGatewayProcess>(
            FakeGatewayProcess::Options{.env = {{"FAKE_NODE_LISTEN_IN_CHILD", "1"}}});
        if (c.holders == Holders::ServingFromAChild) break;
        ::kill(gateway->pid(), SIGKILL);
        if (c.holders == Holders::ServingFromAChildOfACollectedGateway) {
          ASSERT_TRUE(gateway->wait_exit(30s)) << c.name;
        } else {
          for (int i = 0; i < 3000 && process_state(gateway->pid()) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
          ASSERT_EQ(process_state(gateway->pid()), 'Z') << c.name;
        }
        left_behind = korvel_test_support::process_group_members(gateway->pid());
        ASSERT_EQ(left_behind.size(), 1u) << c.name;
        break;
    }
    const std::uint16_t port = gateway ? gateway->port() : foreign->port();
    write_file(home.runtime_dir() / "openclaw.port", std::to_string(port));
    write_file(home.runtime_dir() / "openclaw.token", "fake-gateway-token");
    switch (c.pid_file) {
      case PidFile::None:
        break;
      case PidFile::TheGateway:
        write_file(home.runtime_dir() / "openclaw.pid", std::to_string(gateway->pid()));
        break;
      case PidFile::AnotherGateway:
        write_file(home.runtime_dir() / "openclaw.pid", std::to_string(elsewhere.pid()));
        break;
      case PidFile::NotAProcess:
        write_file(home.runtime_dir() / "openclaw.pid", "none");
        break;
    }
    auto r = endpoint::try_attach_existing();
    EXPECT_EQ(r.has_value(), c.attached) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), OpenclawRuntimeError::Kind::NoRuntimeAvailable) << c.name;
    }
    // What is not ours is never sent the token.
    if (c.holders == Holders::NamedLikeAGateway) {
      EXPECT_TRUE(gateway->request_log(1, 500ms).empty()) << c.name;
    }
  }
}

// Only an IPv6 client reaches a socket on ::1, or on :: with V6ONLY: a program
// there beside our gateway takes none of the connections made to 127.0.0.1.
TEST(Attach, AListenerThat127001CannotReachBesideTheGatewayDoesNotHideIt) {
  const ForeignListener::Address cases[] = {{"::1", false}, {"::", true}};
  for (const auto& address : cases) {
    const std::string name = address.host + (address.v6only ? " V6ONLY" : "");
    TempHome home;
    FakeGatewayProcess gateway({});
    ForeignListener beside(gateway.port(), address);
    write_file(home.runtime_dir() / "openclaw.port", std::to_string(gateway.port()));
    write_file(home.runtime_dir() / "openclaw.token", gateway.token());
    write_file(home.runtime_dir() / "openclaw.pid", std::to_string(gateway.pid()));
    auto r = endpoint::try_attach_existing();
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ(r->base_url, "http://127.0.0.1:" + std::to_string(gateway.port())) << name;
    EXPECT_EQ(beside.answered(), 0u) << name;
  }
}

TEST(Attach, MalformedFilesGiveNoRuntimeWithoutAnyRequest) {
  TempHome home;
  FakeBackend gateway;
  gateway.route("/_health", Reply::json("{}"));
  const std::string good_port = std::to_string(gateway.port());
  struct Case {
    std::optional<std::string> port;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {std::nullopt, std::string("tok")},
      {good_port, std::nullopt},
      {std::string("-") + good_port, std::string("tok")},
      {std::string("65536"), std::string("tok")},
      {std::string(""), std::string("tok")},
      {std::string("1 8"), std::string("tok")},
      {good_port, std::string(" \n\t\n")},
      {good_port, std::string("")},
      {good_port, std::string("tok\xff")},           // not UTF-8
      {good_port + "\xc3", std::string("tok")},        // not UTF-8
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home.runtime_dir());
    std::filesystem::create_directories(home.runtime_dir());
    if (c.port) write_file(home.runtime_dir() / "openclaw.port", *c.port);
    if (c.token) write_file(home.runtime_dir() / "openclaw.token", *c.token);
    auto r = endpoint::try_attach_existing();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenclawRuntimeError::Kind::NoRuntimeAvailable)
        << c.port.value_or("<none>") << " / " << c.token.value_or("<none>");
  }
  EXPECT_EQ(gateway.count("/_health"), 0u);
}

TEST(Attach, GatewayOfAnotherTokenOrNoneIsNoRuntime) {
  TempHome home;
  FakeGatewayProcess gateway({.token = "theirs", .env = {{"FAKE_NODE_HEALTH_REQUIRES_TOKEN", "1"}}});
  write_file(home.runtime_dir() / "openclaw.port", std::to_string(gateway.port()));
  write_file(home.runtime_dir() / "openclaw.token", "ours");
  auto wrong = endpoint::try_attach_existing();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), OpenclawRuntimeError::Kind::NoRuntimeAvailable);

  write_file(home.runtime_dir() / "openclaw.token", "theirs\n");
  auto right = endpoint::try_attach_existing();
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_EQ(right->token, "theirs");

  write_file(home.runtime_dir() / "openclaw.port", "0");
  auto port_zero = endpoint::try_attach_existing();
  ASSERT_FALSE(port_zero);
  EXPECT_EQ(port_zero.error().kind(), OpenclawRuntimeError::Kind::NoRuntimeAvailable);
}
