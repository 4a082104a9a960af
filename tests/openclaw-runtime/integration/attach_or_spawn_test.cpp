// attach_or_spawn end to end: the fake back end serves the manifest and the
// runtime archive, the fake node plays the gateway as a real child process,
// and every file is real.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/common/files.hpp"
#include "korvel/common/wait.hpp"
#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/foreign_listener.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace ts = korvel_test_support;
namespace coordinator = korvel_openclaw_runtime::coordinator;
namespace types = korvel_openclaw_runtime::types;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "u1:e1";

std::string session_json(const std::string& user_key) {
  return R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,
             "updatedBy": "launcher", "userKey": ")" + user_key + "\"}";
}

// A home, a signed-in session, and a back end serving one runtime version.
class World {
 public:
  explicit World(std::string version = "2026.9.5") : version_(std::move(version)) {
    sign_in(kUser);
    std::string archive = ts::runtime_archive(version_).tar_gz();
    backend_.archive("/dl/runtime.tar.gz", archive);
    backend_.manifest(version_, backend_.url("/dl/runtime.tar.gz"), ts::sha256_hex(archive), archive.size());
  }
  ~World() {
    // Whatever gateway a test left running goes with its group.
    for (pid_t pid : gateways_) ::kill(-pid, SIGKILL);
  }

  void sign_in(const std::string& user_key) {
    ts::write_file(session_dir_ / "korvel-session.json", session_json(user_key));
  }
  void sign_out() {
    std::filesystem::remove(session_dir_ / "korvel-session.json");
    ts::write_file(session_dir_ / "korvel-session.logout", "");
  }

  types::SpawnOpts opts(const std::string& user_key = kUser) const {
    return types::SpawnOpts{"jwt-value", backend_.base_url(), std::nullopt, user_key, std::nullopt};
  }
  // The cases test what happens around readiness, not how soon it comes: on
  // a loaded machine the fake gateway took over 18 s to answer, so the wait
  // is bounded only against a gateway that never answers.
  coordinator::CoordinatorTimings timings() const {
    coordinator::CoordinatorTimings t;
    t.spawn.readiness_deadline = 120s;
    return t;
  }
  void own(pid_t pid) { gateways_.push_back(pid); }

  ts::FakeBackend& backend() { return backend_; }
  std::filesystem::path runtime_dir() const { return home_.runtime_dir(); }
  std::string read_runtime_file(const char* name) const { return ts::read_file(runtime_dir() / name); }
  const ts::TempHome& home() const { return home_; }

 private:
  std::string version_;
  ts::TempHome home_;
  ts::TempDir session_dir_{"korvel-session-"};
  ts::ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", session_dir_.path().string()};
  ts::FakeBackend backend_;
  std::vector<pid_t> gateways_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool process_gone(pid_t pid, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(AttachOrSpawn, SpawnsFromAnEmptyHomeThenAttaches) {
  World world;
  world.backend().agents(R"({"agents": [{"id": "a1", "name": "Alpha", "workspace": {"soulMd": "soul"}}]})");
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome));
  auto& spawned = std::get<types::Spawned>(*outcome).runtime;
  world.own(static_cast<pid_t>(spawned.pid));

  EXPECT_EQ(spawned.endpoint.version, "2026.9.5");
  EXPECT_EQ(spawned.endpoint.base_url, "http://127.0.0.1:" + std::to_string(spawned.port));
  EXPECT_EQ(spawned.token.size(), 64u);
  EXPECT_GE(spawned.port, 18789);
  EXPECT_LE(spawned.port, 18899);
  EXPECT_TRUE(korvel_openclaw_runtime::health::is_alive(spawned.port, spawned.token));

  // The singleton files name the new gateway; the token is private.
  EXPECT_EQ(world.read_runtime_file("openclaw.port"), std::to_string(spawned.port));
  EXPECT_EQ(world.read_runtime_file("openclaw.token"), spawned.token);
  EXPECT_EQ(world.read_runtime_file("openclaw.pid"), std::to_string(spawned.pid));
  EXPECT_EQ(world.read_runtime_file("openclaw.userkey"), kUser);
  EXPECT_EQ(mode_of(world.runtime_dir() / "openclaw.token"), 0600u);

  // The configuration document holds the token and the agent, owner-only.
  auto user_root = world.home().korvel_home() / "users" / korvel_openclaw_runtime::paths::user_key_hash(kUser);
  auto config = user_root / ".openclaw" / "openclaw.json";
  EXPECT_EQ(mode_of(config), 0600u);
  auto document = nlohmann::json::parse(ts::read_file(config));
  EXPECT_EQ(document["gateway"]["auth"]["token"], spawned.token);
  EXPECT_EQ(document["agents"]["list"][0]["id"], "a1");
  EXPECT_EQ(ts::read_file(user_root / "openclaw-agents" / "a1" / "SOUL.md"), "soul");

  // A second start attaches to it, without spawning.
  auto again = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Attached>(*again));
  const auto& attached = std::get<types::Attached>(*again).endpoint;
  EXPECT_EQ(attached.base_url, spawned.endpoint.base_url);
  EXPECT_EQ(attached.token, spawned.token);
  EXPECT_EQ(attached.version, "");
  EXPECT_EQ(world.backend().count(ts::FakeBackend::kManifestPath), 1u);
}

TEST(AttachOrSpawn, RuntimeOfAnotherConfidentKeyIsReplaced) {
  World world;
  auto first = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(first) << first.error().text();
  auto& old_runtime = std::get<types::Spawned>(*first).runtime;
  world.own(static_cast<pid_t>(old_runtime.pid));

  world.sign_in("u2:e2");
  auto second = coordinator::attach_or_spawn(world.opts("u2:e2"), {}, world.timings());
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*second));
  auto& new_runtime = std::get<types::Spawned>(*second).runtime;
  world.own(static_cast<pid_t>(new_runtime.pid));
  EXPECT_NE(new_runtime.pid, old_runtime.pid);
  EXPECT_EQ(world.read_runtime_file("openclaw.userkey"), "u2:e2");
  // The orphan clean-up stopped the first gateway.
  EXPECT_TRUE(old_runtime.child.wait({}, korvel_process::Clock::now() + 60s).has_value());

  // A key that is not confident accepts whatever runs.
  world.sign_in("__legacy__");
  auto legacy = coordinator::attach_or_spawn(world.opts("__legacy__"), {}, world.timings());
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_TRUE(std::holds_alternative<types::Attached>(*legacy));
}

TEST(AttachOrSpawn, IdentityIsCheckedBeforeAnythingElse) {
  World world;
  world.sign_in("someone:else");
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "OpenClaw session identity changed");
  EXPECT_TRUE(world.backend().requests().empty());
  EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.lock"));
}

TEST(AttachOrSpawn, SignOutDuringReadinessStopsTheChild) {
  World world;
  // Never ready within the test: a loaded machine may take long to reach the
  // sign-out, and a gateway that became ready first would end the case early.
  ts::ScopedEnv slow("FAKE_NODE_READY_AFTER_MS", "600000");
  std::optional<Clock::time_point> signed_out_at;
  std::jthread launcher([&] {
    // Wait for the gateway to be started, then sign out while it is not ready.
    const auto until = Clock::now() + 120s;
    while (Clock::now() < until && !std::filesystem::exists(world.runtime_dir() / "logs" / "openclaw-stderr.log")) {
      std::this_thread::sleep_for(25ms);
    }
    std::this_thread::sleep_for(2500ms);
    signed_out_at = Clock::now();
    world.sign_out();
  });
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  auto ended_at = Clock::now();
  launcher.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            "openclaw runtime spawn failed: openclaw failed health check: OpenClaw session identity changed");
  ASSERT_TRUE(signed_out_at);
  // Left to its wait, the start would go on to the readiness deadline, about
  // two minutes later.
  EXPECT_LT(ended_at - *signed_out_at, 30s);
  // The gateway got SIGTERM and says so in its log once it handles it; nothing
  // was published to attach to (its pid file stays, so a gateway that outlived
  // the signal is still found by the next start's clean-up).
  auto said_sigterm = [&] {
    return world.read_runtime_file("logs/openclaw-stderr.log").find("fake gateway: SIGTERM") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !said_sigterm(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(said_sigterm());
  EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.port"));
  EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.token"));
  EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.userkey"));
}

TEST(AttachOrSpawn, ChildThatExitsAtOnceReportsItsLastLogLines) {
  World world;
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  ts::ScopedEnv exit_at_once("FAKE_NODE_EXIT_AT_ONCE", "1");
  ts::ScopedEnv stderr_lines("FAKE_NODE_STDERR_LINES", lines);
  ts::ScopedEnv status("FAKE_NODE_EXIT_STATUS", "3");
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(outcome);
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(outcome.error().text(),
            "openclaw runtime spawn failed: openclaw 进程立即退出 (status=exit status: 3)\nstderr 末尾:\n" + tail +
                "\n完整日志: " + (world.runtime_dir() / "logs" / "openclaw-stderr.log").string());
}

TEST(AttachOrSpawn, GatewayThatNeverAnswersFailsTheHealthCheck) {
  World world;
  ts::ScopedEnv never("FAKE_NODE_NEVER_READY", "1");
  auto timings = world.timings();
  timings.spawn.readiness_deadline = 1s;
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, timings);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            "openclaw runtime spawn failed: openclaw failed health check: openclaw runtime token mismatch / health "
            "probe failed: /_health not 2xx within 1s");
}

TEST(AttachOrSpawn, InstallFailureReleasesTheLockAtOnce) {
  World world;
  world.backend().route(ts::FakeBackend::kManifestPath, ts::Reply::json(R"({"error": "down"})", 503));
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text().starts_with("openclaw runtime install failed: ")) << outcome.error().text();
  auto lock = korvel_openclaw_runtime::singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

TEST(AttachOrSpawn, SpawnPathLimitAbandonsTheStartAndFreesTheLock) {
  World world;
  // The archive trickles in far slower than the limit allows.
  std::string archive = ts::runtime_archive("2026.9.5").tar_gz();
  world.backend().route("/dl/runtime.tar.gz", ts::Reply::bytes(archive).paced(4, 1s));
  ASSERT_GT(archive.size(), 4u * 60) << "the download is to take longer than the bound below";
  auto timings = world.timings();
  timings.spawn_path_limit = 1500ms;
  auto started = Clock::now();
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, timings);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "openclaw spawn 超时(1800s),已释放单例锁;请重试");
  // Far sooner than the download would end, also on a loaded machine.
  EXPECT_LT(Clock::now() - started, 30s);
  auto lock = korvel_openclaw_runtime::singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

TEST(AttachOrSpawn, BusyLockWaitsForTheHoldersRuntime) {
  World world;
  auto held = korvel_openclaw_runtime::singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(held && held->has_value());
  // The holder's gateway comes up a little later and publishes itself.
  ts::FakeGatewayProcess gateway({});
  std::jthread holder([&] {
    std::this_thread::sleep_for(1200ms);
    korvel_openclaw_runtime::singleton::publish_singleton_files(world.runtime_dir(), gateway.port(),
                                                                gateway.token(), gateway.pid(), kUser);
  });
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Attached>(*outcome));
  EXPECT_EQ(std::get<types::Attached>(*outcome).endpoint.token, gateway.token());
  EXPECT_TRUE(world.backend().requests().empty());
}

TEST(AttachOrSpawn, BusyLockWithoutARuntimeGivesUpAfterThirtyTries) {
  World world;
  auto held = korvel_openclaw_runtime::singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(held && held->has_value());
  auto started = Clock::now();
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "openclaw runtime not available — start korvel-launcher first");
  EXPECT_GE(Clock::now() - started, 15s);
}

TEST(AttachOrSpawn, TwoProcessesAtOnceEndWithOneGateway) {
  World world;
  // Two real processes run the coordination against the same home.
  std::vector<std::string> outputs(2);
  std::vector<pid_t> pids;
  ts::TempDir out_dir;
  for (int i = 0; i < 2; ++i) {
    auto out_file = (out_dir / ("out" + std::to_string(i))).string();
    std::vector<std::string> args = {KORVEL_ATTACH_OR_SPAWN_CLI, world.backend().base_url(), kUser, out_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> results = {ts::read_file(out_dir / "out0"), ts::read_file(out_dir / "out1")};
  std::sort(results.begin(), results.end());
  ASSERT_TRUE(results[0].starts_with("attached ")) << results[0] << " / " << results[1];
  ASSERT_TRUE(results[1].starts_with("spawned ")) << results[0] << " / " << results[1];
  // Same gateway: "<kind> <port> <pid>"; the attached one reports pid 0.
  auto port_of = [](const std::string& r) { return r.substr(r.find(' ') + 1, r.rfind(' ') - r.find(' ') - 1); };
  EXPECT_EQ(port_of(results[0]), port_of(results[1]));
  world.own(static_cast<pid_t>(std::stol(results[1].substr(results[1].rfind(' ') + 1))));
  EXPECT_EQ(world.backend().count(ts::FakeBackend::kManifestPath), 1u);
}

TEST(AttachOrSpawn, KeyedRuntimeBacksUpAndMigratesLegacyHistory) {
  World world("2026.10.1");
  ts::TempDir scratch;
  auto record = scratch / "record.jsonl";
  ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  auto user_root = world.home().korvel_home() / "users" / korvel_openclaw_runtime::paths::user_key_hash(kUser);
  ts::write_file(user_root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json", "{}");
  ts::write_file(user_root / ".openclaw" / "openclaw.json", R"({"previous": true})");

  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  world.own(static_cast<pid_t>(std::get<types::Spawned>(*outcome).runtime.pid));

  // One backup of the root as it was, then the runtime's migration script,
  // then the gateway.
  std::vector<std::filesystem::path> backups;
  for (const auto& entry : std::filesystem::directory_iterator(user_root / ".migration-backups")) {
    if (entry.path().extension() == ".gz") backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  std::vector<std::string> modes;
  for (const auto& run : ts::read_invocations(record)) modes.push_back(run.mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"migrate", "gateway"}));
  auto document = nlohmann::json::parse(ts::read_file(user_root / ".openclaw" / "openclaw.json"));
  EXPECT_TRUE(document.contains("meta"));
  EXPECT_FALSE(document.contains("previous"));
}

TEST(AttachOrSpawn, PackagedRuntimeWithoutNodeNamesTheNodeProgram) {
  World world("2026.9.6");
  ts::ArchiveBuilder broken;
  broken.file("package.json", R"({"version": "2026.9.6"})");
  std::string archive = broken.tar_gz();
  world.backend().archive("/dl/broken.tar.gz", archive);
  world.backend().manifest("2026.9.6", world.backend().url("/dl/broken.tar.gz"), ts::sha256_hex(archive),
                           archive.size());
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(outcome);
  auto install_dir = world.home().korvel_home() / "openclaw" / "2026.9.6";
  EXPECT_EQ(outcome.error().text(),
            "openclaw runtime spawn failed: node binary not found at " + (install_dir / "node").string());
}

TEST(AttachOrSpawn, DeveloperCheckoutRunsNodeFromThePath) {
  World world;
  ts::TempDir checkout("korvel-dev-");
  ts::write_file(checkout / "upstream" / "openclaw" / "openclaw.mjs", "");
  ts::write_file(checkout / "upstream" / "openclaw" / "package.json", R"({"version": "2026.9.2"})");
  ts::TempDir bin("korvel-bin-");
  ts::install_fake_node_launcher(bin / "node");
  const char* path = std::getenv("PATH");
  ts::ScopedEnv path_env("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  ts::ScopedEnv dev("KORVEL_OPENCLAW_DEV_PATH", checkout.path().string());
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  auto& runtime = std::get<types::Spawned>(*outcome).runtime;
  world.own(static_cast<pid_t>(runtime.pid));
  EXPECT_EQ(runtime.endpoint.version, "dev");
  EXPECT_TRUE(world.backend().requests_to(std::string(ts::FakeBackend::kManifestPath)).empty());

  // The same checkout with a node that is too old is refused before any child starts.
  ::kill(-static_cast<pid_t>(runtime.pid), SIGKILL);
  (void)runtime.child.wait();
  ts::ScopedEnv old_node("FAKE_NODE_VERSION", "v22.11.0");
  auto refused = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "openclaw runtime spawn failed: openclaw 需要 Node.js >= 22.12,当前 PATH 上 node 是 v22.11.0\n"
            "请升级:n install 22 && n use 22 && n alias default 22");
}

TEST(AttachOrSpawn, FailedAgentProvisioningIsLoggedAndPassedOver) {
  World world;
  auto user_root = world.home().korvel_home() / "users" / korvel_openclaw_runtime::paths::user_key_hash(kUser);
  // The agents home cannot be made: a file stands in its place.
  ts::write_file(user_root / "openclaw-agents", "");
  world.backend().agents(R"({"agents": [{"id": "a1", "name": "A", "workspace": {}}]})");
  ts::StderrCapture log;
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  world.own(static_cast<pid_t>(std::get<types::Spawned>(*outcome).runtime.pid));
  bool logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || (line.starts_with("[openclaw spawn] agent_sync error: ") &&
                        line.ends_with(" — 继续启动,agents.list 留空"));
  }
  EXPECT_TRUE(logged) << log.text();
  auto document = nlohmann::json::parse(ts::read_file(user_root / ".openclaw" / "openclaw.json"));
  EXPECT_FALSE(document.contains("agents"));
}

// ---- the gateway of a start that does not end as planned ------------------------------------

namespace {

// The process id of every gateway the fake node played, from its record file.
std::vector<pid_t> gateway_pids(const std::filesystem::path& record) {
  std::vector<pid_t> pids;
  for (const auto& run : ts::read_invocations(record)) {
    if (run.mode == "gateway") pids.push_back(static_cast<pid_t>(run.pid));
  }
  return pids;
}

// Gone for good: not running and, for a child of ours, reaped (a zombie still
// answers signal 0).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool wait_for_gateway(const std::filesystem::path& record, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (gateway_pids(record).empty() && Clock::now() < until) std::this_thread::sleep_for(25ms);
  return !gateway_pids(record).empty();
}

bool lock_is_free() {
  auto lock = korvel_openclaw_runtime::singleton::SpawnLock::try_acquire();
  return lock && lock->has_value();
}

}  // namespace

TEST(AttachOrSpawn, AnAbandonedStartStopsAndReapsTheGatewayItSpawned) {
  enum class Ending { LimitPasses, StartDropped };
  for (Ending ending : {Ending::LimitPasses, Ending::StartDropped}) {
    World world;
    ts::TempDir scratch;
    const auto record = scratch / "record.jsonl";
    ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
    ts::ScopedEnv slow("FAKE_NODE_READY_AFTER_MS", "600000");
    auto timings = world.timings();
    timings.spawn.readiness_deadline = 600s;
    std::stop_source drop;
    std::jthread dropper;
    if (ending == Ending::LimitPasses) {
      // Long enough to reach the spawn (download, install, configuration)
      // on a loaded machine, where that took over 8 s, and a readiness of
      // 18 s in another case.
      timings.spawn_path_limit = 60s;
    } else {
      dropper = std::jthread([&] {
        if (wait_for_gateway(record, 120s)) std::this_thread::sleep_for(2500ms);
        drop.request_stop();
      });
    }
    auto outcome = coordinator::attach_or_spawn(world.opts(), drop.get_token(), timings);
    const auto pids = gateway_pids(record);
    for (pid_t pid : pids) world.own(pid);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), ending == Ending::LimitPasses
                                          ? std::string(coordinator::kSpawnTimeoutText)
                                          : std::string("openclaw start abandoned"));
    ASSERT_EQ(pids.size(), 1u) << "the gateway was to be spawned before the start ended";
    EXPECT_TRUE(reaped(pids[0])) << "the abandoned gateway still runs, or was never waited for";
    EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.pid"));
    EXPECT_TRUE(lock_is_free());
  }
}

TEST(AttachOrSpawn, AFinishedSpawnIsKeptWhenTheLimitPassesBeforeItIsHandedOver) {
  World world;
  auto timings = world.timings();
  // Far longer than this spawn takes, also on a loaded machine (where one
  // took over 18 s): the limit is to pass during the hand-over below.
  timings.spawn_path_limit = 60s;
  bool held_past_the_limit = false;
  timings.after_spawn = [&](std::stop_token stop) {
    // The gateway is ready and published; the limit passes before the worker
    // hands its result over.
    held_past_the_limit = !korvel_common::sleep_for(240s, stop);
  };
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, timings);
  ASSERT_TRUE(held_past_the_limit);
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome));
  auto& runtime = std::get<types::Spawned>(*outcome).runtime;
  world.own(static_cast<pid_t>(runtime.pid));
  EXPECT_TRUE(korvel_openclaw_runtime::health::is_alive(runtime.port, runtime.token));
  EXPECT_EQ(world.read_runtime_file("openclaw.pid"), std::to_string(runtime.pid));
  EXPECT_TRUE(lock_is_free());
}

TEST(AttachOrSpawn, AGatewayOrphanedDuringReadinessIsStoppedByTheNextStart) {
  World world;
  ts::TempDir scratch;
  const auto record = scratch / "record.jsonl";
  pid_t orphan = -1;
  {
    // Another process starts a gateway that takes long to become ready, and
    // is killed outright meanwhile.
    ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
    ts::ScopedEnv slow("FAKE_NODE_READY_AFTER_MS", "600000");
    std::vector<std::string> args = {KORVEL_ATTACH_OR_SPAWN_CLI, world.backend().base_url(), kUser,
                                     (scratch / "out").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t starter = 0;
    ASSERT_EQ(::posix_spawn(&starter, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const bool started = wait_for_gateway(record, 120s);
    if (started) std::this_thread::sleep_for(300ms);
    ::kill(starter, SIGKILL);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    ASSERT_TRUE(started);
    orphan = gateway_pids(record).at(0);
    world.own(orphan);
  }
  ASSERT_EQ(::kill(orphan, 0), 0) << "the gateway went with its starter";

  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome));
  world.own(static_cast<pid_t>(std::get<types::Spawned>(*outcome).runtime.pid));
  EXPECT_TRUE(process_gone(orphan, 30s));
}

namespace {

// Runs one whole coordination in a process of its own that then ends, as an
// application ended by a logout leaves its gateway running; "<kind> <port> <pid>".
std::string start_in_another_process(World& world, const std::filesystem::path& out_file) {
  std::vector<std::string> args = {KORVEL_ATTACH_OR_SPAWN_CLI, world.backend().base_url(), kUser, out_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t starter = 0;
  if (::posix_spawn(&starter, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "";
  ::waitpid(starter, nullptr, 0);
  return ts::read_file(out_file);
}

}  // namespace

TEST(AttachOrSpawn, AGatewayLeftByAnEndedApplicationIsAttachedTo) {
  // The gateway has renamed itself by the time anyone looks, as the runtime does.
  World world;
  ts::TempDir scratch;
  const std::string first = start_in_another_process(world, scratch / "out");
  ASSERT_TRUE(first.starts_with("spawned ")) << first;
  const pid_t gateway = static_cast<pid_t>(std::stol(first.substr(first.rfind(' ') + 1)));
  world.own(gateway);

  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Attached>(*outcome)) << "spawned a second gateway beside " << gateway;
  const auto& endpoint = std::get<types::Attached>(*outcome).endpoint;
  EXPECT_EQ(endpoint.base_url, "http://127.0.0.1:" + world.read_runtime_file("openclaw.port"));
  EXPECT_EQ(::kill(gateway, 0), 0);
}

TEST(AttachOrSpawn, AnOrphanGatewayIsStoppedBeforeTheNextStartReopensItsLogs) {
  World world;
  ts::TempDir scratch;
  const auto signals = scratch / "signals.log";
  ts::ScopedEnv signal_env("FAKE_NODE_SIGNAL_LOG", signals.string());
  const std::string first = start_in_another_process(world, scratch / "out");
  ASSERT_TRUE(first.starts_with("spawned ")) << first;
  const pid_t orphan = static_cast<pid_t>(std::stol(first.substr(first.rfind(' ') + 1)));
  world.own(orphan);
  // Nothing to attach to any more (the port file is gone), but the gateway
  // runs on and writes into the runtime's logs.
  std::filesystem::remove(world.runtime_dir() / "openclaw.port");

  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome));
  const auto& runtime = std::get<types::Spawned>(*outcome).runtime;
  world.own(static_cast<pid_t>(runtime.pid));

  const auto seen = ts::wait_gone_in_signal_log(signals, orphan);
  ASSERT_FALSE(seen.empty()) << "the orphan was never signalled";
  EXPECT_EQ(seen.front().event, "SIGTERM");
  EXPECT_EQ(seen.back().event, "gone");
  // It was stopped before the new start truncated the logs: nothing it wrote
  // (its SIGTERM line) is in them, and no hole its old offset would leave.
  const std::string stderr_log = world.read_runtime_file("logs/openclaw-stderr.log");
  EXPECT_EQ(stderr_log.find("fake gateway: SIGTERM"), std::string::npos) << stderr_log;
  EXPECT_EQ(stderr_log.find('\0'), std::string::npos);
  EXPECT_TRUE(korvel_openclaw_runtime::health::is_alive(runtime.port, runtime.token));
}

TEST(AttachOrSpawn, IdentityChangeAfterTheSpawnRetiresTheNewGateway) {
  struct Case {
    std::string name;
    bool pid_file_writable;
    // With "openclaw.pid" written, the group stop ends the gateway. Without
    // it the gateway never runs at all: the held child is ended and the start
    // fails with the write's error before any identity check.
    std::string error;
    std::chrono::milliseconds at_most;
  };
  for (const Case& c : {Case{"group stop", true, "OpenClaw session identity changed", 4000ms},
                        Case{"no pid file, SIGTERM ignored", false,
                             "openclaw runtime spawn failed: write openclaw.pid: Is a directory (os error 21)", 0ms}}) {
    World world;
    ts::TempDir scratch;
    const auto record = scratch / "record.jsonl";
    ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
    ts::ScopedEnv stubborn("FAKE_NODE_IGNORE_SIGTERM", c.pid_file_writable ? "0" : "1");
    if (!c.pid_file_writable) ts::write_file(world.runtime_dir() / "openclaw.pid" / "keep", "");
    auto timings = world.timings();
    std::optional<Clock::time_point> signed_out_at;
    timings.after_spawn = [&](std::stop_token) {
      world.sign_out();
      signed_out_at = Clock::now();
    };
    auto outcome = coordinator::attach_or_spawn(world.opts(), {}, timings);
    const auto ended_at = Clock::now();
    const auto pids = gateway_pids(record);
    for (pid_t pid : pids) world.own(pid);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().text(), c.error) << c.name;
    if (c.pid_file_writable) {
      ASSERT_EQ(pids.size(), 1u) << c.name;
      EXPECT_TRUE(reaped(pids[0])) << c.name;
      ASSERT_TRUE(signed_out_at) << c.name;
      EXPECT_LT(ended_at - *signed_out_at, c.at_most) << c.name;
    } else {
      EXPECT_TRUE(pids.empty()) << c.name << ": a gateway ran without a pid file naming it";
    }
    EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.port")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(world.runtime_dir() / "openclaw.token")) << c.name;
    // A gateway that never ran was never published.
    if (c.pid_file_writable) {
      EXPECT_EQ(world.read_runtime_file("openclaw.userkey"), kUser) << c.name;
    }
    EXPECT_TRUE(lock_is_free()) << c.name;
  }
}

TEST(AttachOrSpawn, IdentityChangeDuringTheInstallSpawnsNothing) {
  World world;
  ts::TempDir scratch;
  const auto record = scratch / "record.jsonl";
  ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  std::string archive = ts::runtime_archive("2026.9.5").tar_gz();
  const std::string manifest =
      nlohmann::json{{"platform", "mac_intel"},        {"version", "2026.9.5"},
                     {"downloadUrl", world.backend().url("/dl/runtime.tar.gz")},
                     {"sha256", ts::sha256_hex(archive)}, {"sizeBytes", archive.size()},
                     {"archiveType", "tar.gz"}}
          .dump();
  // The user signs out while the manifest is being fetched.
  world.backend().route(ts::FakeBackend::kManifestPath, [&](const ts::RecordedRequest&, std::size_t) {
    world.sign_out();
    return ts::Reply::json(manifest);
  });
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "OpenClaw session identity changed");
  EXPECT_TRUE(gateway_pids(record).empty());
  EXPECT_TRUE(world.backend().requests_to(std::string(ts::FakeBackend::kAgentsPath)).empty());
  // The runtime stays installed for the next start.
  EXPECT_TRUE(std::filesystem::exists(world.home().korvel_home() / "openclaw" / "2026.9.5" / "node"));
  EXPECT_TRUE(lock_is_free());
}

TEST(AttachOrSpawn, ARuntimeWithoutABoundKeyIsAcceptedOnlyForAKeyThatIsNotConfident) {
  struct Case {
    std::string key;
    bool attached;
  };
  for (const Case& c : {Case{"__legacy__", true}, Case{"u1:", true}, Case{kUser, false}}) {
    World world;
    world.sign_in(c.key);
    ts::FakeGatewayProcess gateway({});
    korvel_openclaw_runtime::singleton::publish_singleton_files(world.runtime_dir(), gateway.port(),
                                                                gateway.token(), gateway.pid(), c.key);
    std::filesystem::remove(world.runtime_dir() / "openclaw.userkey");
    auto outcome = coordinator::attach_or_spawn(world.opts(c.key), {}, world.timings());
    ASSERT_TRUE(outcome) << c.key << ": " << outcome.error().text();
    if (auto* spawned = std::get_if<types::Spawned>(&*outcome)) world.own(static_cast<pid_t>(spawned->runtime.pid));
    EXPECT_EQ(std::holds_alternative<types::Attached>(*outcome), c.attached) << c.key;
    if (c.attached) {
      EXPECT_EQ(std::get<types::Attached>(*outcome).endpoint.token, gateway.token()) << c.key;
    }
  }
}

TEST(AttachOrSpawn, SingletonFilesThatLeadToAnotherProgramAreNotAttachedTo) {
  // The port the files name is held by some other local web server, which
  // answers every request with 200; the runtime they described is gone.
  World world;
  ts::ForeignListener foreign;
  ts::write_file(world.runtime_dir() / "openclaw.port", std::to_string(foreign.port()));
  ts::write_file(world.runtime_dir() / "openclaw.token", "old-token");
  ts::write_file(world.runtime_dir() / "openclaw.userkey", kUser);
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome)) << "attached to another program";
  const auto& runtime = std::get<types::Spawned>(*outcome).runtime;
  world.own(static_cast<pid_t>(runtime.pid));
  EXPECT_NE(runtime.port, foreign.port());
  EXPECT_EQ(world.read_runtime_file("openclaw.port"), std::to_string(runtime.port));
}

TEST(AttachOrSpawn, AStartKilledTheMomentItsGatewayIsSpawnedLeavesNoGatewayRunning) {
  World world;
  ts::TempDir scratch;
  const auto record = scratch / "record.jsonl";
  ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  pid_t spawned_child = -1;
  {
    std::vector<std::string> args = {KORVEL_ATTACH_OR_SPAWN_CLI, world.backend().base_url(), kUser,
                                     (scratch / "child").string(), "die-after-spawn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t starter = 0;
    ASSERT_EQ(::posix_spawn(&starter, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the starter did not reach the spawn";
    spawned_child = static_cast<pid_t>(std::stol(ts::read_file(scratch / "child")));
    world.own(spawned_child);
  }

  // The next start cleans up and spawns its own gateway; nothing of the
  // killed start may be left running beside it.
  auto outcome = coordinator::attach_or_spawn(world.opts(), {}, world.timings());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome));
  const auto& runtime = std::get<types::Spawned>(*outcome).runtime;
  world.own(static_cast<pid_t>(runtime.pid));
  EXPECT_TRUE(process_gone(spawned_child, 30s)) << "the gateway of the killed start still runs";
  EXPECT_EQ(gateway_pids(record), std::vector<pid_t>{static_cast<pid_t>(runtime.pid)});
}

namespace {

// One coordination in a process of its own, started through `wrapper` (none,
// or an unshare command line), with the CLI's extra argument `mode`. Its
// answer line and its standard error.
struct CliRun {
  bool ran = false;
  std::string answer;
  std::string log;
};

CliRun run_cli(const std::vector<std::string>& wrapper, World& world, const std::filesystem::path& scratch,
               const std::string& mode = {}) {
  std::vector<std::string> args = wrapper;
  for (const std::string& a : {std::string(KORVEL_ATTACH_OR_SPAWN_CLI), world.backend().base_url(),
                               std::string(kUser), (scratch / "answer").string()}) {
    args.push_back(a);
  }
  if (!mode.empty()) args.push_back(mode);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = (scratch / "stderr.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  CliRun run;
  const bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return run;
  int status = 0;
  run.ran = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (std::filesystem::exists(scratch / "answer")) run.answer = ts::read_file(scratch / "answer");
  if (std::filesystem::exists(log_path)) run.log = ts::read_file(log_path);
  return run;
}

// Why `wrapper` cannot run a program here (no rights to make the namespace,
// or a kernel without the mount option); none when it can.
std::optional<std::string> cannot_wrap(const std::vector<std::string>& wrapper) {
  std::vector<std::string> args = wrapper;
  args.push_back("true");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ts::TempDir scratch;
  const std::string log_path = (scratch / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return "cannot run " + wrapper.front();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return ts::read_file(log_path);
}

bool has_line_starting(const std::string& log, const std::string& prefix) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

namespace {

const std::vector<std::string> kParentsProc = {"unshare", "--pid", "--fork"};
const std::vector<std::string> kPidEntriesOnly = {
    "unshare", "--mount", "--pid", "--fork", "sh", "-c", "mount -t proc -o subset=pid proc /proc && exec \"$0\" \"$@\""};

struct UntoldListener {
  std::string name;
  std::vector<std::string> wrapper;
  std::string mode;
  bool foreign_on_port;
  bool started;
  std::string line;  // the start of a line its standard error must hold
};

// A row is named by its name, in the test's listing too.
void PrintTo(const UntoldListener& row, std::ostream* out) { *out << row.name; }

class AStartWhereTheListenerCannotBeTold : public ::testing::TestWithParam<UntoldListener> {};

}  // namespace

// Where this system cannot tell who listens on the gateway's port, the start
// goes on on the probe alone and says so in one line; where it can, another
// program on the port is refused and named, even one it cannot see.
//
// A pid namespace of its own that kept the parent's /proc: the ids there are
// not the start's own, so no holder can be matched. A /proc of its own that
// shows process entries only (subset=pid, as a sandboxed service gets) has no
// /proc/net at all, and is no obstacle. A sandbox without netlink sockets
// gives no socket table.
TEST_P(AStartWhereTheListenerCannotBeTold, GoesOnTheProbeAlone) {
  const UntoldListener& c = GetParam();
  if (!c.wrapper.empty()) {
    if (auto why = cannot_wrap(c.wrapper)) GTEST_SKIP() << "cannot make the namespace here: " << *why;
  }
  World world;
  ts::TempDir scratch;
  const auto record = scratch / "record.jsonl";
  ts::ScopedEnv record_env("FAKE_NODE_RECORD_FILE", record.string());
  std::optional<ts::ScopedEnv> late;
  std::unique_ptr<ts::ForeignListener> foreign;
  std::jthread taker;
  if (c.foreign_on_port) {
    // The other program takes the port while the gateway is slow to bind.
    late.emplace("FAKE_NODE_LISTEN_AFTER_MS", "1500");
    taker = std::jthread([&] {
      if (!wait_for_gateway(record, 30s)) return;
      auto port = ts::read_invocations(record).front().env_value("OPENCLAW_GATEWAY_PORT");
      if (port) foreign = std::make_unique<ts::ForeignListener>(static_cast<std::uint16_t>(std::stoi(*port)));
    });
  }
  std::optional<ts::ScopedEnv> no_leak_check;
  if (c.wrapper == kParentsProc) {
    // The leak checker finds a process's threads through /proc/self, which
    // there names another process: it would report every live thread's
    // memory as leaked.
    const char* asan = std::getenv("ASAN_OPTIONS");
    no_leak_check.emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
  }
  const CliRun run = run_cli(c.wrapper, world, scratch.path(), c.mode);
  if (taker.joinable()) taker.join();
  ASSERT_TRUE(run.ran) << run.log;
  EXPECT_EQ(run.answer.starts_with("spawned "), c.started) << run.answer << "\n" << run.log;
  if (!c.line.empty()) {
    EXPECT_TRUE(has_line_starting(run.log, c.line)) << run.log;
  }
  if (c.started) {
    EXPECT_FALSE(has_line_starting(run.log, "[openclaw] port ")) << run.log;
  } else {
    // The holder is named when the wait for readiness gives up, which the
    // row's own limit brings within seconds.
    EXPECT_TRUE(run.answer.ends_with("/_health not 2xx within 20s")) << run.answer;
    EXPECT_FALSE(has_line_starting(run.log, "[openclaw] cannot tell")) << run.log;
  }
  // A gateway started in a namespace went with it; one started here did not.
  if (c.wrapper.empty()) {
    for (pid_t pid : gateway_pids(record)) world.own(pid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AttachOrSpawn, AStartWhereTheListenerCannotBeTold,
    ::testing::Values(
        UntoldListener{"PidNamespaceWithTheParentsProc", kParentsProc, "", false, true,
                       "[openclaw] cannot tell who listens on port "},
        UntoldListener{"NoNetlinkSockets", {}, "no-netlink", false, true, "[openclaw] cannot tell who listens on port "},
        UntoldListener{"PidNamespaceWithItsOwnProcOfPidEntriesOnly", kPidEntriesOnly, "", false, true, ""},
        UntoldListener{"PidNamespaceWithItsOwnProcAnotherProgramOnThePort", kPidEntriesOnly, "readiness-within=20",
                       true, false, "[openclaw] port "}),
    [](const ::testing::TestParamInfo<UntoldListener>& row) { return row.param.name; });
