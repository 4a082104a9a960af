// The signals a desktop sends to the application: SIGTERM at a logout, SIGHUP
// when its terminal closes, SIGINT for Ctrl+C. The application runs as a
// process of its own (the test program korvel_app_signalled_program: the
// application's own assembly that starts the runtime as the page does) with
// the fake back end serving a runtime whose gateway is the fake node, which
// notes the SIGTERMs it gets and when it has gone.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/program_launch.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "u1:e1";
constexpr const char* kVersion = "2026.9.5";
// Generous: a sanitizer build on a busy machine starts slowly. None of these
// is a speed test.
constexpr auto kStarted = 180s;
constexpr auto kEnded = 60s;

std::string signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
  }
  return std::to_string(sig);
}

// Whether `pid` catches `sig` now, from the kernel's account of the process.
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// A user's session for the application: a home with the launcher's session
// signed in, private XDG directories, and a back end that serves a runtime.
class SignalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (scripts/test.sh starts Xvfb)";
    // The application inherits what this process ignores (a run under nohup
    // ignores SIGHUP), and it keeps ignoring that: it starts as from a desktop.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
    ::chmod(runtime_dir_.path().c_str(), 0700);
    ts::write_file(session_dir_.path() / "korvel-session.json",
                   R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,
                       "updatedBy": "launcher", "userKey": ")" + std::string(kUser) + "\"}");
    archive_ = ts::runtime_archive(kVersion).tar_gz();
    backend_.archive("/dl/runtime.tar.gz", archive_);
    backend_.manifest(kVersion, backend_.url("/dl/runtime.tar.gz"), ts::sha256_hex(archive_), archive_.size());
  }
  void TearDown() override {
    if (app_ > 0) {
      if (running()) ADD_FAILURE() << "the application was still running";
      ::kill(app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
    if (gateway_ > 1) ::kill(-gateway_, SIGKILL);
  }

  // Whether the application has not ended yet (it is not reaped here).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(app_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Starts the application and waits until its start of the runtime has
  // answered "running"; false when it did not.
  bool start(const std::string& hold = "") {
    std::optional<ts::ScopedEnv> held;
    if (!hold.empty()) held.emplace("KORVEL_TEST_HOLD", hold);
    app_ = ts::launch_program({KORVEL_SIGNALLED_APP}, logs_.path() / "app", true);
    if (app_ <= 0) return false;
    if (!wait_for([&] { return fs::exists(out_); }, kStarted)) {
      ADD_FAILURE() << "the start never answered; the application wrote:\n" << output();
      return false;
    }
    const std::string answer = ts::read_file(out_);
    if (answer != "\"running\"") {
      ADD_FAILURE() << "the start answered " << answer << "; the application wrote:\n" << output();
      return false;
    }
    gateway_ = static_cast<pid_t>(std::stol(ts::read_file(home_.runtime_dir() / "openclaw.pid")));
    return gateway_ > 1;
  }

  // How the application ended (128 + the signal that ended it), within `limit`;
  // -1 when it did not, and then it is killed.
  int ended(std::chrono::milliseconds limit = kEnded) {
    const int status = ts::wait_for_exit(app_, limit);
    app_ = 0;
    return status;
  }

  bool held() const { return fs::exists(out_.string() + ".held"); }
  void let_go() const { std::ofstream(out_.string() + ".go") << "go"; }
  std::string output() const {
    std::string text;
    for (const char* end : {".out", ".err"}) {
      std::ifstream in(logs_.path() / ("app" + std::string(end)));
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  fs::path signal_log() const { return logs_.path() / "signals.log"; }

  ts::TempHome home_;
  ts::TempDir logs_{"korvel-signalled-"};
  ts::TempDir runtime_dir_{"korvel-xdg-"};
  ts::TempDir session_dir_{"korvel-session-"};
  ts::ScopedEnv xdg_runtime_{"XDG_RUNTIME_DIR", runtime_dir_.path().string()};
  ts::ScopedEnv xdg_data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  ts::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  ts::ScopedEnv xdg_cache_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  ts::ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", session_dir_.path().string()};
  ts::ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
  ts::ScopedEnv no_bus_{"NO_AT_BRIDGE", "1"};
  ts::ScopedEnv paint_{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"};
  ts::ScopedEnv signals_{"FAKE_NODE_SIGNAL_LOG", signal_log().string()};
  fs::path out_ = logs_.path() / "out";
  ts::ScopedEnv out_env_{"KORVEL_TEST_OUT", out_.string()};
  ts::ScopedEnv user_{"KORVEL_TEST_USER_KEY", kUser};
  ts::FakeBackend backend_;
  ts::ScopedEnv backend_env_{"KORVEL_TEST_BACKEND", backend_.base_url()};
  std::string archive_;
  pid_t app_ = 0;
  pid_t gateway_ = 0;
};

// ---- one signal: the application ends as a window close ends it -------------------

class OneSignal : public SignalledApp, public ::testing::WithParamInterface<int> {};

TEST_P(OneSignal, EndsTheApplicationAsAWindowCloseWithItsGatewayStopped) {
  const int sig = GetParam();
  ASSERT_TRUE(start());
  ASSERT_EQ(::kill(app_, sig), 0);
  const int status = ended();
  EXPECT_EQ(status, 0) << "the application ended by " << signal_name(sig) << " itself, or not at all; it wrote:\n"
                       << output();
  // Stopped as the close stops it: SIGTERM to its group, then gone, and the
  // files that name it removed.
  const auto signals = ts::wait_gone_in_signal_log(signal_log(), gateway_, 30s);
  ASSERT_FALSE(signals.empty()) << "the gateway outlived the application";
  EXPECT_EQ(signals.front().event, "SIGTERM");
  EXPECT_EQ(signals.back().event, "gone");
  EXPECT_FALSE(fs::exists(home_.runtime_dir() / "openclaw.port"));
  EXPECT_FALSE(fs::exists(home_.runtime_dir() / "openclaw.token"));
}

INSTANTIATE_TEST_SUITE_P(Desktop, OneSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& sig) { return signal_name(sig.param); });

// Started under nohup, the application keeps ignoring SIGHUP: a closed
// terminal leaves it running; SIGTERM still ends it as a close.
TEST_F(SignalledApp, ASignalIgnoredAtTheStartStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);
  ASSERT_TRUE(start());
  ::signal(SIGHUP, SIG_DFL);
  EXPECT_FALSE(catches(app_, SIGHUP));
  EXPECT_TRUE(catches(app_, SIGTERM));
  ASSERT_EQ(::kill(app_, SIGHUP), 0);
  ASSERT_EQ(::kill(app_, SIGTERM), 0);
  EXPECT_EQ(ended(), 0) << "it wrote:\n" << output();
  EXPECT_EQ(ts::wait_gone_in_signal_log(signal_log(), gateway_, 30s).size(), 2u) << "the gateway outlived the application";
}

// ---- a second signal: the application ends at once -------------------------------

struct Twice {
  const char* name;
  const char* hold;  // what waits: the close the first signal asked for, or the event loop before it
  int first;
  int second;
};
void PrintTo(const Twice& t, std::ostream* os) { *os << t.name; }

const Twice kTwice[] = {
    {"SameSignalWhileTheCloseIsHeld", "close", SIGTERM, SIGTERM},
    {"AnotherSignalWhileTheCloseIsHeld", "close", SIGHUP, SIGINT},
    // The first arrives while the event loop is busy: it is taken at once
    // all the same, and the next one ends the application.
    {"WhileTheEventLoopIsBusy", "loop", SIGINT, SIGINT},
};

class SecondSignal : public SignalledApp, public ::testing::WithParamInterface<Twice> {};

TEST_P(SecondSignal, EndsTheApplicationAtOnce) {
  const Twice& t = GetParam();
  ASSERT_TRUE(start(t.hold));
  if (std::string(t.hold) == "loop") {
    ASSERT_TRUE(wait_for([&] { return held(); }, kEnded)) << output();
  }
  const auto catches_any = [&] { return catches(app_, SIGTERM) || catches(app_, SIGHUP) || catches(app_, SIGINT); };
  const auto catches_all = [&] { return catches(app_, SIGTERM) && catches(app_, SIGHUP) && catches(app_, SIGINT); };
  ASSERT_TRUE(catches_all()) << "the running application does not catch the three signals";
  ASSERT_EQ(::kill(app_, t.first), 0);
  if (std::string(t.hold) == "close") {
    ASSERT_TRUE(wait_for([&] { return held(); }, kEnded)) << "the close never began; it wrote:\n" << output();
  }
  // The first was taken: from then on none of the three is caught.
  ASSERT_TRUE(wait_for([&] { return !catches_any(); }, kEnded))
      << "the application still catches the signals after " << signal_name(t.first);
  ASSERT_TRUE(running()) << signal_name(t.first) << " ended the application; it wrote:\n" << output();
  ASSERT_EQ(::kill(app_, t.second), 0);
  // The hold lasts 120 s unless let go: ending within the bound below ends it
  // at once, not after the hold.
  EXPECT_EQ(ended(kEnded), 128 + t.second) << "it wrote:\n" << output();
  let_go();
}

INSTANTIATE_TEST_SUITE_P(Desktop, SecondSignal, ::testing::ValuesIn(kTwice),
                         [](const ::testing::TestParamInfo<Twice>& row) { return std::string(row.param.name); });

}  // namespace
