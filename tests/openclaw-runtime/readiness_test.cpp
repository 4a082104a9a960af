#include "korvel/openclaw_runtime/spawn/readiness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/process/command.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_openclaw_runtime::ChainedError;
using korvel_openclaw_runtime::OpenclawRuntimeError;
using korvel_test_support::ScopedEnv;
using korvel_test_support::TempDir;
using korvel_test_support::TempHome;
using korvel_test_support::write_file;
using ::testing::HasSubstr;

namespace spawn = korvel_openclaw_runtime::spawn;
using Clock = std::chrono::steady_clock;
using WaitOutcome = std::expected<void, OpenclawRuntimeError>;

// How soon a sound monitor ends after a stop or a changed identity: a tick and
// the time to cut one request short, milliseconds on a quiet machine and
// seconds at worst on a loaded one. The faults these bounds guard against
// wait for something of a minute (a scripted wait, a hanging probe given a
// long limit) or for the readiness deadline, far beyond this bound.
constexpr auto kPrompt = 10s;

// ---- the deadline rule and the single-process stop --------------------------

TEST(ReadinessTimeout, KeyedRuntimesGetFiveMinutesOthersThirtySeconds) {
  EXPECT_EQ(spawn::readiness_timeout("2026.10.0", "/nowhere/openclaw.mjs"), std::chrono::nanoseconds(300s));
  EXPECT_EQ(spawn::readiness_timeout("v2027.1", "/nowhere/openclaw.mjs"), std::chrono::nanoseconds(300s));
  EXPECT_EQ(spawn::readiness_timeout("2026.9.9", "/nowhere/openclaw.mjs"), std::chrono::nanoseconds(30s));

  TempDir checkout;
  const fs::path entry = checkout / "upstream" / "openclaw" / "openclaw.mjs";
  auto missing = spawn::readiness_timeout("dev", entry);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().plain(), "dev runtime package version is required for agent config");
  write_file(checkout / "upstream" / "openclaw" / "package.json", R"({"version": "2026.11.2"})");
  EXPECT_EQ(spawn::readiness_timeout("dev", entry), std::chrono::nanoseconds(300s));
}

namespace {

// Starts the fake gateway (port chosen by itself) as a process-group leader.
korvel_process::Child start_leader(const fs::path& dir) {
  auto cmd = korvel_process::command(std::string(korvel_test_support::kFakeNodePath));
  cmd.arg((dir / "openclaw.mjs").string()).arg("gateway");
  cmd.env("OPENCLAW_GATEWAY_PORT", "0").env("OPENCLAW_GATEWAY_TOKEN", "t");
  cmd.stderr_to(korvel_process::Stdio::truncate_to(dir / "leader.log"));
  cmd.new_process_group();
  auto child = cmd.spawn();
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

// Starts a second fake gateway inside the process group `group`.
pid_t start_member(pid_t group, const fs::path& dir) {
  std::string program = korvel_test_support::kFakeNodePath;
  std::string entry = (dir / "openclaw.mjs").string();
  std::string mode = "gateway";
  std::vector<char*> argv{program.data(), entry.data(), mode.data(), nullptr};
  std::string port = "OPENCLAW_GATEWAY_PORT=0";
  std::vector<char*> envp{port.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, group);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

}  // namespace

TEST(KillPid, SignalsTheProcessAloneNotItsGroup) {
  TempDir dir;
  auto leader = start_leader(dir.path());
  const pid_t member = start_member(leader.id(), dir.path());
  std::this_thread::sleep_for(200ms);  // both have installed their handlers

  spawn::kill_pid(static_cast<std::uint32_t>(leader.id()));
  auto status = leader.wait({}, Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(::getpgid(member), leader.id());  // the member still runs in that group
  int raw = 0;
  EXPECT_EQ(::waitpid(member, &raw, WNOHANG), 0);
  ::kill(member, SIGKILL);
  ::waitpid(member, &raw, 0);
}

TEST(KillPid, NeverSignalsAGroupThroughPidZero) {
  // In a child of our own that leads its own group, so that a fault could not
  // reach the test runner's group.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    spawn::kill_pid(0);
    ::_exit(7);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 7);
}

// ---- the monitor with scripted waits and checks -------------------------------

namespace {

// A readiness wait that returns `outcome` after `after`, or earlier with
// "stopped" when asked to stop; records whether it saw the stop.
struct ScriptedWait {
  std::chrono::milliseconds after;
  WaitOutcome outcome;
  std::shared_ptr<std::atomic<int>> checks_before_start = std::make_shared<std::atomic<int>>(-1);
  std::shared_ptr<std::atomic<bool>> saw_stop = std::make_shared<std::atomic<bool>>(false);

  spawn::ReadinessWait make(const std::shared_ptr<std::atomic<int>>& checks) {
    return [after = after, outcome = outcome, checks, start = checks_before_start,
            saw = saw_stop](std::stop_token stop) -> WaitOutcome {
      start->store(checks->load());
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, after, [] { return false; }); stop.stop_requested()) {
        saw->store(true);
        return std::unexpected(OpenclawRuntimeError::other("stopped"));
      }
      return outcome;
    };
  }
};

// A check that passes `passes` times and then fails with "check failed".
spawn::ReadinessCheck counting_check(std::shared_ptr<std::atomic<int>> checks, int passes) {
  return [checks, passes]() -> korvel_openclaw_runtime::error::Result<void> {
    if (checks->fetch_add(1) >= passes) return std::unexpected(ChainedError::msg("check failed"));
    return {};
  };
}

}  // namespace

TEST(MonitorReadiness, SucceedsWhenTheWaitSucceedsAfterAFirstImmediateCheck) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  ScriptedWait wait{300ms, WaitOutcome{}};
  auto r = spawn::monitor_readiness(wait.make(checks), counting_check(checks, 1000));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(wait.checks_before_start->load(), 1);  // the first check ran before any probe
  // ticks at 0, 250 ms and the final check after the wait: at least three.
  EXPECT_GE(checks->load(), 3);
}

TEST(MonitorReadiness, ACheckFailureWinsOverASuccessfulWait) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  ScriptedWait wait{0ms, WaitOutcome{}};
  auto r = spawn::monitor_readiness(wait.make(checks), counting_check(checks, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "check failed");
}

TEST(MonitorReadiness, AFailedWaitGivesItsDisplayText) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  ScriptedWait wait{50ms, std::unexpected(OpenclawRuntimeError::health_probe_failed("/_health not 2xx within 50ms"))};
  auto r = spawn::monitor_readiness(wait.make(checks), counting_check(checks, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "openclaw runtime token mismatch / health probe failed: /_health not 2xx within 50ms");
}

TEST(MonitorReadiness, KeepsTickingWhileTheWaitBlocksAndStopsTheWaitWhenACheckFails) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  ScriptedWait wait{60s, WaitOutcome{}};  // a wait that would block for a minute
  const auto start = Clock::now();
  auto r = spawn::monitor_readiness(wait.make(checks), counting_check(checks, 3), {}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "check failed");
  EXPECT_EQ(checks->load(), 4);   // ticks at 0, 100, 200 ms pass, the one at 300 ms fails
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(wait.saw_stop->load());
}

TEST(MonitorReadiness, AFirstCheckFailureNeverStartsTheWait) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  ScriptedWait wait{0ms, WaitOutcome{}};
  auto r = spawn::monitor_readiness(wait.make(checks), counting_check(checks, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(wait.checks_before_start->load(), -1);
}

TEST(MonitorReadiness, TheCallersStopAbandonsPromptly) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  ScriptedWait wait{60s, WaitOutcome{}};
  std::stop_source stop;
  std::atomic<Clock::rep> stopped_at{0};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopped_at.store(Clock::now().time_since_epoch().count());
    stop.request_stop();
  });
  auto r = spawn::monitor_readiness(wait.make(checks), counting_check(checks, 1000), stop.get_token());
  const auto ended = Clock::now();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "readiness wait cancelled");
  EXPECT_LT(ended - Clock::time_point(Clock::duration(stopped_at.load())), kPrompt);
  EXPECT_TRUE(wait.saw_stop->load());
}

// ---- the readiness step against a real fake gateway ---------------------------

namespace {

constexpr const char* kUserKey = "u-42:ent-7";
constexpr const char* kToken = "gateway-token-of-this-spawn";
// The probe limit of the cases whose probes hang: a monitor that waited for
// the hanging probe would take this long, six times kPrompt.
constexpr std::chrono::milliseconds kHangingProbeLimit = 60s;

// A signed-in user, the fake gateway as a real child (port chosen by itself)
// and the readiness step over it.
class GatewayReadiness : public ::testing::Test {
 protected:
  void SetUp() override { sign_in(kUserKey); }
  void TearDown() override {
    acted_at();
    if (child_ && !child_->try_wait().value_or(std::nullopt)) {
      (void)child_->kill_group(SIGKILL);
      (void)child_->wait();
    }
  }

  fs::path session_dir() const { return home_.runtime_dir(); }
  void sign_in(const std::string& user_key) {
    fs::remove(session_dir() / "korvel-session.logout");
    write_file(session_dir() / "korvel-session.json",
               R"({"version": 2, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,
                   "updatedBy": "launcher", "userKey": ")" +
                   user_key + R"("})");
  }
  // What the launcher does on sign-out.
  void sign_out() {
    fs::remove(session_dir() / "korvel-session.json");
    write_file(session_dir() / "korvel-session.logout", "");
  }

  // Starts the gateway; waits for its port unless it is meant to die first.
  void start(std::vector<std::pair<std::string, std::string>> env, bool wait_for_port = true) {
    auto cmd = korvel_process::command(std::string(korvel_test_support::kFakeNodePath));
    cmd.arg((dir_ / "openclaw.mjs").string()).arg("gateway");
    cmd.env("OPENCLAW_GATEWAY_PORT", "0").env("OPENCLAW_GATEWAY_TOKEN", kToken);
    cmd.env("FAKE_NODE_PORT_FILE", (dir_ / "port").string());
    cmd.env("FAKE_NODE_PROBE_LOG", (dir_ / "probes.log").string());
    for (auto& [k, v] : env) cmd.env(k, v);
    cmd.stdout_to(korvel_process::Stdio::truncate_to(dir_ / "stdout.log"));
    cmd.stderr_to(korvel_process::Stdio::truncate_to(dir_ / "stderr.log"));
    cmd.new_process_group();
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error().text();
    child_.emplace(std::move(*child));
    if (!wait_for_port) return;
    const auto until = Clock::now() + 60s;  // against a hang, not a speed: a loaded machine is slow
    while (!fs::exists(dir_ / "port") && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir_ / "port"));
    port_ = static_cast<std::uint16_t>(std::stoi(korvel_test_support::read_file(dir_ / "port")));
  }

  korvel_openclaw_runtime::error::Result<void> await(
      std::chrono::nanoseconds deadline, std::stop_token stop = {},
      std::chrono::milliseconds probe_timeout = korvel_openclaw_runtime::health::kProbeTimeout) {
    return spawn::await_gateway_ready(spawn::GatewayReadiness{port_, kToken, deadline, kUserKey, probe_timeout},
                                      *child_, std::move(stop));
  }

  // Runs `act` on a thread of its own as soon as the gateway has seen a probe
  // (answered, or accepted and left hanging), so that it falls while the
  // wait is under way however late a loaded machine sends the first probe;
  // a fixed pause could end before the wait even began.
  void on_first_probe(std::function<void()> act) {
    actor_ = std::jthread([this, act = std::move(act)](std::stop_token stop) {
      const auto until = Clock::now() + 60s;  // against a hang, not a speed
      while (probes() == 0) {
        if (Clock::now() >= until || !korvel_common::sleep_for(10ms, stop)) return;
      }
      act();
      acted_at_ = Clock::now();
    });
  }
  // When the action of on_first_probe ran (just after it), or none when no
  // probe came before the call; that thread is ended first.
  std::optional<Clock::time_point> acted_at() {
    if (actor_.joinable()) {
      actor_.request_stop();
      actor_.join();
    }
    return acted_at_;
  }

  std::string stderr_log() const { return korvel_test_support::read_file(dir_ / "stderr.log"); }
  std::size_t probes() const {
    std::ifstream in(dir_ / "probes.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempHome home_;
  ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", std::nullopt};
  TempDir dir_;
  std::optional<korvel_process::Child> child_;
  std::uint16_t port_ = 0;
  std::optional<Clock::time_point> acted_at_;
  std::jthread actor_;
};

}  // namespace

TEST_F(GatewayReadiness, AGatewayThatBecomesReadySucceedsAndKeepsRunning) {
  start({{"FAKE_NODE_NOT_READY_PROBES", "1"}});
  auto r = await(30s);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(child_->try_wait().value_or(std::nullopt), std::nullopt);
  EXPECT_GE(probes(), 2u);  // 503 at first, then 200
}

// The spawned child leads its process group; a gateway whose listening socket
// another member of the group holds (a worker it forked) is ours all the same.
TEST_F(GatewayReadiness, AGatewayWhoseListenerIsAnotherMemberOfItsGroupIsReady) {
  start({{"FAKE_NODE_LISTEN_IN_CHILD", "1"}});
  auto r = await(5s);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(probes(), 1u);
}

TEST_F(GatewayReadiness, AChildThatExitsBeforeReadyGivesItsStatusAndNoSignal) {
  start({{"FAKE_NODE_NEVER_READY", "1"}, {"FAKE_NODE_EXIT_AFTER_MS", "600"}, {"FAKE_NODE_EXIT_STATUS", "3"}});
  auto r = await(30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "openclaw failed health check: openclaw exited before becoming ready (status=exit status: 3)");
  auto status = child_->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);
  EXPECT_THAT(stderr_log(), ::testing::Not(HasSubstr("SIGTERM")));
}

// A monitor that looked at the identity only when the wait ends would go on
// to the 30 s deadline.
TEST_F(GatewayReadiness, ASignOutDuringTheWaitStopsTheChildWithoutWaitingForTheDeadline) {
  start({{"FAKE_NODE_NEVER_READY", "1"}});
  on_first_probe([this] { sign_out(); });
  auto r = await(30s);
  const auto ended = Clock::now();
  const auto signed_out = acted_at();
  ASSERT_TRUE(signed_out) << "no probe came";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "openclaw failed health check: OpenClaw session identity changed");
  EXPECT_LT(ended - *signed_out, kPrompt);
  auto status = child_->wait({}, Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_THAT(stderr_log(), HasSubstr("fake gateway: SIGTERM"));
}

TEST_F(GatewayReadiness, AHangingProbeDoesNotDelayTheIdentityCheck) {
  // Every probe would hang for its whole limit; another user signs in while
  // the first one hangs.
  start({{"FAKE_NODE_ACCEPT_NO_ANSWER", "1"}});
  on_first_probe([this] { sign_in("someone-else:ent-7"); });
  auto r = await(30s, {}, kHangingProbeLimit);
  const auto ended = Clock::now();
  const auto signed_in = acted_at();
  ASSERT_TRUE(signed_in) << "no probe came";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "openclaw failed health check: OpenClaw session identity changed");
  EXPECT_LT(ended - *signed_in, kPrompt);
  auto status = child_->wait({}, Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
}

TEST_F(GatewayReadiness, AGatewayThatNeverAnswersFailsWithTheHealthProbeText) {
  start({{"FAKE_NODE_NEVER_READY", "1"}});
  // Long enough for a second probe 500 ms after the first even when a loaded
  // machine makes the first one slow.
  auto r = await(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "openclaw failed health check: openclaw runtime token mismatch / health probe failed: "
            "/_health not 2xx within 5s");
  auto status = child_->wait({}, Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_GE(probes(), 2u);
}

TEST_F(GatewayReadiness, ASignedOutUserIsNeverProbedFor) {
  start({});
  sign_out();
  auto r = await(30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "openclaw failed health check: OpenClaw session identity changed");
  EXPECT_EQ(probes(), 0u);
  auto status = child_->wait({}, Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
}

TEST_F(GatewayReadiness, StoppingTheCallerAbandonsTheWaitAndLeavesTheChildAlone) {
  start({{"FAKE_NODE_ACCEPT_NO_ANSWER", "1"}});
  std::stop_source stop;
  on_first_probe([&stop] { stop.request_stop(); });
  auto r = await(30s, stop.get_token(), kHangingProbeLimit);
  const auto ended = Clock::now();
  const auto stopped = acted_at();
  ASSERT_TRUE(stopped) << "no probe came";
  ASSERT_FALSE(r);
  EXPECT_LT(ended - *stopped, kPrompt);  // the hanging probe is cut short too
  EXPECT_EQ(r.error().full(), "readiness wait cancelled");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(child_->try_wait().value_or(std::nullopt), std::nullopt);
  EXPECT_THAT(stderr_log(), ::testing::Not(HasSubstr("SIGTERM")));
}

TEST_F(GatewayReadiness, TheStartupCheckNamesHowTheChildEndedOrWhyItCannotTell) {
  start({{"FAKE_NODE_NEVER_READY", "1"}});
  auto check = spawn::startup_check(kUserKey, *child_);
  EXPECT_TRUE(check());
  ASSERT_TRUE(child_->kill(SIGKILL));
  ASSERT_TRUE(child_->wait({}, Clock::now() + 5s));
  auto ended = check();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full(), "openclaw exited before becoming ready (status=signal: 9 (SIGKILL))");

  // A child reaped behind the handle's back: the question itself fails.
  start({{"FAKE_NODE_EXIT_AT_ONCE", "1"}}, false);
  int raw = 0;
  ASSERT_EQ(::waitpid(child_->id(), &raw, 0), child_->id());
  auto unknown = spawn::startup_check(kUserKey, *child_)();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().plain(), "poll openclaw startup child");
  EXPECT_THAT(unknown.error().full(), HasSubstr("poll openclaw startup child: No child processes"));
  child_.reset();  // already reaped: nothing left to stop
}
