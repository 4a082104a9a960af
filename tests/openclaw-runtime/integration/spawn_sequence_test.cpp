// The spawn sequence on its own, against the fake back end and a runtime
// directory made by hand: its "node" is the fake node, or a small shell script
// where a test needs a gateway that behaves in one odd way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/spawn/sequence.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/foreign_listener.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
namespace rt = korvel_openclaw_runtime;
namespace spawn = korvel_openclaw_runtime::spawn;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "u1:e1";

// A signed-in home, a back end, and an installed runtime of an older
// (unkeyed) version whose node is the fake node.
class SpawnWorld {
 public:
  SpawnWorld() {
    ts::write_file(session_dir_ / "korvel-session.json",
                   R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,
                       "updatedBy": "launcher", "userKey": "u1:e1"})");
    ts::install_fake_node_launcher(runtime_ / "node");
    ts::write_file(runtime_ / "openclaw.mjs", "");
    ts::write_file(runtime_ / "package.json", R"({"version": "2026.9.5"})");
  }

  // Replaces the runtime's node with a shell script.
  void node_script(const std::string& body) {
    ts::write_file(runtime_ / "node", "#!/bin/sh\n" + body + "\n");
    fs::permissions(runtime_ / "node", fs::perms::owner_all);
  }

  // Replaces the runtime's node with an executable file of this content.
  void node_file(const std::string& content) {
    ts::write_file(node(), content);
    fs::permissions(node(), fs::perms::owner_all);
  }
  fs::path node() const { return runtime_ / "node"; }

  spawn::SpawnInputs inputs() const {
    return spawn::SpawnInputs{runtime_.path(), "jwt", "2026.9.5", backend_.base_url(), kUser, std::nullopt,
                              std::nullopt};
  }
  static spawn::SpawnTimings timings() {
    spawn::SpawnTimings t;
    // Generous: a loaded machine took over 18 s to see a gateway ready.
    t.readiness_deadline = 120s;
    t.startup_pause = 500ms;
    return t;
  }

  // Runs the sequence; a gateway it returns is stopped and reaped when the world goes.
  rt::error::Result<rt::types::SpawnedRuntime*> spawn() { return spawn(timings()); }
  rt::error::Result<rt::types::SpawnedRuntime*> spawn(const spawn::SpawnTimings& with) {
    auto spawned = spawn::spawn_runtime_impl(inputs(), {}, with);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    spawned_.push_back(std::move(*spawned));
    return &spawned_.back();
  }
  ~SpawnWorld() {
    for (auto& runtime : spawned_) {
      (void)runtime.child.kill_group(SIGKILL);
      (void)runtime.child.wait();
    }
  }

  ts::FakeBackend& backend() { return backend_; }
  fs::path runtime_state_dir() const { return home_.runtime_dir(); }
  fs::path config_path() const {
    return home_.korvel_home() / "users" / rt::paths::user_key_hash(kUser) / ".openclaw" / "openclaw.json";
  }
  nlohmann::json config() const { return nlohmann::json::parse(ts::read_file(config_path())); }

 private:
  ts::TempHome home_;
  ts::TempDir session_dir_{"korvel-session-"};
  ts::ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", session_dir_.path().string()};
  ts::FakeBackend backend_;
  ts::TempDir runtime_{"korvel-runtime-"};
  std::vector<rt::types::SpawnedRuntime> spawned_;
};

}  // namespace

TEST(SpawnSequenceRun, ImmediateExitShowsTheLogTailOnlyWhenItIsText) {
  struct Case {
    std::string name;
    std::string script;  // the whole gateway; its standard error is the log
    std::string tail;
  };
  const Case cases[] = {
      {"text", "printf 'one\\r\\ntwo\\n' >&2; exit 3", "one\ntwo"},
      {"empty log", "exit 3", ""},
      {"missing log", "rm -f \"$HOME/.korvel/runtime/logs/openclaw-stderr.log\"; exit 3", ""},
      // Raw bytes never reach the error text, which goes to the page.
      {"not UTF-8", "printf 'fine\\n\\377\\376 broken\\n' >&2; exit 3", ""},
  };
  for (const auto& c : cases) {
    SpawnWorld world;
    world.node_script(c.script);
    auto spawned = world.spawn();
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error().full(),
              "openclaw 进程立即退出 (status=exit status: 3)\nstderr 末尾:\n" + c.tail + "\n完整日志: " +
                  (world.runtime_state_dir() / "logs" / "openclaw-stderr.log").string())
        << c.name;
  }
}

// A node the kernel will not run fails the start at the spawn, with the
// kernel's error, not later as an exit found after the pause; and no pid file
// is left naming a process that never ran the gateway.
TEST(SpawnSequenceRun, NodeTheKernelRefusesFailsTheSpawnWithItsError) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"no format the kernel knows", "exit 3\n", "Exec format error (os error 8)"},
      {"an interpreter that is not there", "#!/nonexistent/interpreter\n", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SpawnWorld world;
    world.node_file(c.content);
    auto spawned = world.spawn();
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error().full(), "spawn " + world.node().string() + ": " + c.error) << c.name;
    EXPECT_FALSE(fs::exists(world.runtime_state_dir() / "openclaw.pid")) << c.name;
  }
}

TEST(SpawnSequenceRun, PluginAllowListFollowsTheChannels) {
  struct Case {
    std::string name;
    std::optional<ts::Reply> channels;  // none: no route, the request gets 404
    std::vector<std::string> allow;
    bool installs_plugins;
  };
  auto channel = [](const char* id, const char* platform) {
    return nlohmann::json{{"id", id}, {"platform", platform}, {"accountId", "acc"}, {"appSecret", "s"}};
  };
  const std::string four =
      nlohmann::json{{"channels", {channel("1", "feishu"), channel("2", "wecom"), channel("3", "feishu"),
                                   channel("4", "slack")}}}
          .dump();
  const std::vector<Case> cases = {
      {"channels of three platforms", ts::Reply::json(four),
       {"korvel-llm-proxy", "feishu", "wecom-openclaw-plugin"}, true},
      {"no channels", ts::Reply::json(R"({"channels": []})"), {"korvel-llm-proxy"}, false},
      {"request failed", ts::Reply::json(four, 500), {"korvel-llm-proxy"}, false},
      {"reply unreadable", ts::Reply::json(R"({"channels": [)"), {"korvel-llm-proxy"}, false},
      {"no route", std::nullopt, {"korvel-llm-proxy"}, false},
  };
  for (const auto& c : cases) {
    SpawnWorld world;
    ts::TempDir scratch;
    ts::ScopedEnv record("FAKE_NODE_RECORD_FILE", (scratch / "record.jsonl").string());
    if (c.channels) world.backend().route(ts::FakeBackend::kChannelsPath, *c.channels);
    auto spawned = world.spawn();
    ASSERT_TRUE(spawned) << c.name << ": " << spawned.error().full();
    EXPECT_EQ(world.config()["plugins"]["allow"], nlohmann::json(c.allow)) << c.name;
    bool installed = false;
    for (const auto& run : ts::read_invocations(scratch / "record.jsonl")) installed |= run.mode == "plugins";
    EXPECT_EQ(installed, c.installs_plugins) << c.name;
  }
}

TEST(SpawnSequenceRun, SingletonFilesThatCannotBeWrittenDoNotFailTheSpawn) {
  SpawnWorld world;
  // A directory with something in it stands where "openclaw.port" goes: the
  // clean-up cannot remove it and the write cannot replace it.
  ts::write_file(world.runtime_state_dir() / "openclaw.port" / "keep", "");
  auto spawned = world.spawn();
  ASSERT_TRUE(spawned) << spawned.error().full();
  EXPECT_TRUE(rt::health::is_alive((*spawned)->port, (*spawned)->token));
  EXPECT_EQ(ts::read_file(world.runtime_state_dir() / "openclaw.token"), (*spawned)->token);
  // Without its port file the gateway cannot be found by a later start.
  auto attached = rt::endpoint::try_attach_existing();
  EXPECT_FALSE(attached);
}

// The held gateway is released only once "openclaw.pid" names it: when that
// file cannot be written (a directory with something in it stands there, which
// neither the clean-up nor the write can replace), the start fails with the
// write's error and the held child ends without ever running the gateway.
TEST(SpawnSequenceRun, AGatewayWhosePidFileCannotBeWrittenIsNeverReleased) {
  SpawnWorld world;
  ts::TempDir marks{"korvel-held-"};
  const fs::path ran = marks.path() / "gateway-ran";
  world.node_script("echo ran > '" + ran.string() + "'; exec sleep 30");
  ts::write_file(world.runtime_state_dir() / "openclaw.pid" / "keep", "");
  auto timings = SpawnWorld::timings();
  timings.readiness_deadline = 2s;
  pid_t child = -1;
  timings.child_spawned = [&](pid_t pid, std::uint16_t) { child = pid; };

  auto spawned = world.spawn(timings);
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().full().starts_with("write openclaw.pid: Is a directory (os error 21)"))
      << spawned.error().full();
  ASSERT_GT(child, 1);
  // Reaped before the start answered: nothing is left of it, not even a zombie.
  EXPECT_NE(::kill(child, 0), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(ran)) << "the gateway ran without a pid file naming it";
}

// The gateway takes long to bind, and meanwhile another program takes its
// port and answers every probe with 200: only the gateway's own answer makes
// it ready, and a port that stays in other hands fails the start.
TEST(SpawnSequenceRun, OnlyAnAnswerFromTheGatewaysOwnListenerMakesItReady) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> foreign_leaves_after;  // none: it stays
    std::chrono::seconds deadline;
  };
  const Case cases[] = {
      {"the other program leaves, the gateway answers", 3000ms, 120s},
      {"the other program stays", std::nullopt, 4s},
  };
  for (const auto& c : cases) {
    SpawnWorld world;
    ts::TempDir scratch;
    const auto probes = scratch / "probes.log";
    ts::ScopedEnv probe_log("FAKE_NODE_PROBE_LOG", probes.string());
    ts::ScopedEnv late("FAKE_NODE_LISTEN_AFTER_MS", "1500");
    std::unique_ptr<ts::ForeignListener> foreign;
    std::jthread leaver;
    std::atomic<bool> left = false;
    std::uint16_t taken = 0;
    auto timings = SpawnWorld::timings();
    timings.readiness_deadline = c.deadline;
    timings.child_spawned = [&](pid_t, std::uint16_t port) {
      taken = port;
      foreign = std::make_unique<ts::ForeignListener>(port);
      if (!c.foreign_leaves_after) return;
      leaver = std::jthread([&, after = *c.foreign_leaves_after] {
        std::this_thread::sleep_for(after);
        foreign->stop();
        left = true;
      });
    };
    std::optional<ts::StderrCapture> log(std::in_place);
    auto spawned = world.spawn(timings);
    const auto logged = log->lines();
    log.reset();
    const bool left_before_the_end = left;
    if (leaver.joinable()) leaver.join();
    if (c.foreign_leaves_after) {
      ASSERT_TRUE(spawned) << c.name << ": " << spawned.error().full();
      EXPECT_TRUE(left_before_the_end) << c.name << ": ready while the other program held the port";
      std::vector<std::string> answers;
      if (std::filesystem::exists(probes)) {
        std::istringstream lines(ts::read_file(probes));
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
      }
      ASSERT_FALSE(answers.empty()) << c.name << ": the gateway itself was never asked";
      EXPECT_TRUE(answers.back().ends_with(" 200")) << c.name << ": " << answers.back();
    } else {
      ASSERT_FALSE(spawned) << c.name << ": ready while the other program held the port";
      EXPECT_EQ(spawned.error().full(),
                "openclaw failed health check: openclaw runtime token mismatch / health probe failed: /_health "
                "not 2xx within 4s")
          << c.name;
      // The fixed text says nothing of why; one line beside it names who
      // holds the port: this test's own process, and the gateway.
      const std::string prefix =
          "[openclaw] port " + std::to_string(taken) + " is not the expected process's: held by ";
      std::vector<std::string> named;
      for (const auto& line : logged) {
        if (line.starts_with(prefix)) named.push_back(line);
      }
      ASSERT_EQ(named.size(), 1u) << c.name;
      EXPECT_NE(named[0].find("pid " + std::to_string(::getpid()) + " ("), std::string::npos) << named[0];
    }
  }
}

// A connection to 127.0.0.1 never reaches a socket on ::1, nor one on :: that
// takes IPv6 only. A program listening there (any user of the machine may,
// on every port of the range) shares nothing with the gateway, which answers
// on 127.0.0.1, and must not stop its start.
TEST(SpawnSequenceRun, AListenerThat127001CannotReachDoesNotStopTheStart) {
  const ts::ForeignListener::Address cases[] = {{"::1", false}, {"::", true}};
  for (const auto& address : cases) {
    const std::string name = address.host + (address.v6only ? " V6ONLY" : "");
    SpawnWorld world;
    std::unique_ptr<ts::ForeignListener> beside;
    auto timings = SpawnWorld::timings();
    timings.child_spawned = [&](pid_t, std::uint16_t port) {
      beside = std::make_unique<ts::ForeignListener>(port, address);
    };
    auto spawned = world.spawn(timings);
    ASSERT_TRUE(beside) << name;
    ASSERT_TRUE(spawned) << name << ": " << spawned.error().full();
    EXPECT_TRUE(rt::health::is_alive((*spawned)->port, (*spawned)->token)) << name;
    EXPECT_EQ(beside->answered(), 0u) << name << ": the probe went to the IPv6 listener";
  }
}
