// The demo's stand-in back end on its own: started as the demo script starts
// it, it must carry a start of the runtime library from an empty home to a
// live gateway, with the agent, the store skill and the signed-in session it
// announces.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/health.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
namespace coordinator = korvel_openclaw_runtime::coordinator;
namespace types = korvel_openclaw_runtime::types;
using namespace std::chrono_literals;

extern char** environ;

namespace {

class DemoBackend {
 public:
  explicit DemoBackend(const fs::path& home) : ready_file_(home / "demo-backend.json") {
    std::vector<std::string> argv = {KORVEL_DEMO_BACKEND_PATH, "--home", home.string(), "--ready-file",
                                     ready_file_.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    out_ = home / "demo-backend.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DemoBackend() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::optional<nlohmann::json> wait_ready() {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      std::error_code ec;
      if (fs::exists(ready_file_, ec)) return nlohmann::json::parse(ts::read_file(ready_file_));
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Ends it as the demo script does; the exit status, or -1.
  int stop(int sig = SIGTERM) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const { return ts::read_file(out_); }

 private:
  fs::path ready_file_;
  fs::path out_;
  pid_t pid_ = -1;
};

std::string base64url_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return "<invalid>";
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // What is left over must be padding bits of zero, as a strict decoder wants.
  if ((bits & ((1u << count) - 1)) != 0 || text.size() % 4 == 1) return "<invalid>";
  return out;
}

}  // namespace

TEST(DemoBackend, CarriesAStartFromAnEmptyHomeToALiveGateway) {
  ts::TempHome home;
  ts::ScopedEnv session_dir("KORVEL_SESSION_RUNTIME_DIR", std::nullopt);
  DemoBackend demo(home.path());
  const auto ready = demo.wait_ready();
  ASSERT_TRUE(ready) << "the demo back end did not start";
  const std::string jwt = ready->at("jwt");
  const std::string user_key = ready->at("user_key");

  // The key the application derives from the token (no enterprise, no user
  // key in the form) names the session the demo signed in.
  const auto first_dot = jwt.find('.');
  const auto second_dot = jwt.find('.', first_dot + 1);
  const auto payload = nlohmann::json::parse(base64url_decode(jwt.substr(first_dot + 1, second_dot - first_dot - 1)));
  EXPECT_EQ(payload.at("sub").get<std::string>() + ":none", user_key);
  const auto session = nlohmann::json::parse(ts::read_file(home.runtime_dir() / "korvel-session.json"));
  EXPECT_EQ(session.at("userKey"), user_key);

  coordinator::CoordinatorTimings timings;
  timings.spawn.readiness_deadline = 30s;
  auto outcome = coordinator::attach_or_spawn(
      types::SpawnOpts{jwt, ready->at("core_base_url").get<std::string>(), std::nullopt, user_key, std::nullopt}, {},
      timings);
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(std::holds_alternative<types::Spawned>(*outcome));
  auto& spawned = std::get<types::Spawned>(*outcome).runtime;
  const pid_t gateway = static_cast<pid_t>(spawned.pid);
  EXPECT_TRUE(korvel_openclaw_runtime::health::is_alive(spawned.port, spawned.token));
  EXPECT_EQ(spawned.endpoint.version, "2026.10.2");

  const fs::path user_root = home.korvel_home() / "users" / korvel_openclaw_runtime::paths::user_key_hash(user_key);
  EXPECT_TRUE(fs::exists(user_root / "openclaw-agents" / "assistant" / "SOUL.md"));
  EXPECT_TRUE(fs::exists(user_root / ".openclaw" / "state" / "skills" / "demo-notes" / "SKILL.md"));
  const auto document = nlohmann::json::parse(ts::read_file(user_root / ".openclaw" / "openclaw.json"));
  EXPECT_NE(document.dump().find("gpt-4o-mini"), std::string::npos) << "the default model did not reach the document";

  kill(-gateway, SIGKILL);
  EXPECT_EQ(demo.stop(), 0);
  EXPECT_NE(demo.output().find("Access token (JWT): " + jwt), std::string::npos) << demo.output();
}

// The demo script ends the stand-in with SIGTERM (Ctrl-C gives SIGINT): it
// must stop cleanly and say so, however soon after its start.
TEST(DemoBackend, EndsCleanlyOnEitherStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    ts::TempDir home;
    DemoBackend demo(home.path());
    ASSERT_TRUE(demo.wait_ready()) << "the demo back end did not start";
    EXPECT_EQ(demo.stop(sig), 0) << "signal " << sig;
    EXPECT_NE(demo.output().find("demo back end stopped"), std::string::npos) << demo.output();
  }
}
