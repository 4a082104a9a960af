// The start command's boot, the stop of a local runtime and the close
// listener, with real files, the fake back end serving a runtime archive and
// the fake node playing the gateway as a real child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "korvel/site_app/app.hpp"
#include "korvel/site_app/openclaw/commands.hpp"
#include "korvel/test_support/archives.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
namespace commands = korvel_site_app_lib::openclaw::commands;
namespace rs = korvel_site_app_lib::openclaw::runtime_state;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kUser = "u1:e1";
constexpr const char* kVersion = "2026.9.5";

// A zombie still counts: only a reaped child is gone.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (up to `within`) until nothing is left of `pid`, not even a zombie.
bool reaped_within(pid_t pid, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (alive(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A home, a signed-in session and a back end serving one runtime version;
// whatever gateway a test leaves running goes with its group.
class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    sign_in(kUser);
    archive_ = ts::runtime_archive(kVersion).tar_gz();
    backend_.archive("/dl/runtime.tar.gz", archive_);
    backend_.manifest(kVersion, backend_.url("/dl/runtime.tar.gz"), ts::sha256_hex(archive_), archive_.size());
  }
  void TearDown() override {
    for (pid_t pid : gateways_) ::kill(-pid, SIGKILL);
  }

  void sign_in(const std::string& key) {
    ts::write_file(session_dir_ / "korvel-session.json",
                   R"({"version": 1, "accessToken": "a", "refreshToken": "r", "expiresAt": 0, "updatedAt": 0,
                       "updatedBy": "launcher", "userKey": ")" + key + "\"}");
  }

  commands::StartArgs args(std::optional<std::string> key = kUser) const {
    return commands::StartArgs{"jwt-value-long-enough", backend_.base_url(), std::nullopt, std::move(key)};
  }

  std::expected<std::string, std::string> boot(commands::StartArgs a, std::stop_token stop = {}) {
    auto sent = [this](std::string_view event, Json payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
    auto result = commands::run_boot(state_, std::move(a), sent, std::move(stop));
    if (auto s = state_.lock(); (*s)->runtime) {
      if (auto* local = std::get_if<rs::OpenclawRuntime::Local>(&(*s)->runtime->value)) {
        gateways_.push_back(static_cast<pid_t>(local->handle.pid));
      }
    }
    return result;
  }

  // The pid of the stored local runtime (0 when none is stored or it is attached).
  pid_t local_pid() {
    auto s = state_.lock();
    if (!(*s)->runtime) return 0;
    auto* local = std::get_if<rs::OpenclawRuntime::Local>(&(*s)->runtime->value);
    return local == nullptr ? 0 : static_cast<pid_t>(local->handle.pid);
  }

  std::string status() { return commands::get_openclaw_status(state_)->to_json().dump(); }
  fs::path runtime_file(const char* name) const { return home_.runtime_dir() / name; }

  // Every gateway of the test notes here the SIGTERMs it gets and when it has gone.
  fs::path signal_log() const { return logs_.path() / "signals.log"; }

  ts::TempHome home_;
  ts::TempDir logs_{"korvel-signals-"};
  ts::ScopedEnv signal_env_{"FAKE_NODE_SIGNAL_LOG", signal_log().string()};
  ts::TempDir session_dir_{"korvel-session-"};
  ts::ScopedEnv session_env_{"KORVEL_SESSION_RUNTIME_DIR", session_dir_.path().string()};
  ts::FakeBackend backend_;
  std::string archive_;
  rs::SharedOpenclawState state_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<pid_t> gateways_;
};

TEST_F(Boot, SpawnsReportsProgressAndThenAnswersTheSameKeyAtOnce) {
  ts::StderrCapture err;
  auto word = boot(args());
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(*word, "running");
  const pid_t pid = local_pid();
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(err.has_line("[openclaw boot] 本进程 spawn 出 openclaw(pid=" + std::to_string(pid) + ")")) << err.text();
  EXPECT_EQ(status(), std::string(R"({"status":"running","version":")") + kVersion + R"(","last_error":null})");
  auto endpoint = commands::get_openclaw_endpoint(state_);
  EXPECT_EQ((*endpoint)["token"], ts::read_file(runtime_file("openclaw.token")));
  EXPECT_EQ((*endpoint)["base_url"], "http://127.0.0.1:" + ts::read_file(runtime_file("openclaw.port")));

  {
    std::lock_guard lock(events_mutex_);
    ASSERT_FALSE(events_.empty());
    for (const auto& [name, payload] : events_) EXPECT_EQ(name, "openclaw-download-progress");
    EXPECT_EQ(events_.front().second["phase"], "manifest");
    EXPECT_EQ(events_.back().second.dump(), R"({"phase":"done","downloaded":1,"total":1,"message":null})");
  }

  // The same key again: answered from the record, without a probe or a request.
  const auto requests = backend_.requests().size();
  auto again = boot(args());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "running");
  EXPECT_EQ(backend_.requests().size(), requests);
  EXPECT_EQ(local_pid(), pid);
}

TEST_F(Boot, SecondStartOfTheSameKeyWhileTheFirstRunsAnswersDownloading) {
  // The archive arrives slowly, so the first start is still downloading.
  // Slow enough that the second start comes during it on a loaded machine too.
  backend_.route("/dl/runtime.tar.gz", ts::Reply::bytes(archive_).paced(archive_.size() / 4 + 1, 2s));
  auto first = std::async(std::launch::async, [&] { return boot(args()); });
  ASSERT_TRUE(backend_.wait_for_requests("/dl/runtime.tar.gz", 1, 30s));
  auto second = boot(args());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "downloading");
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "running");
}

TEST_F(Boot, InstallFailureIsTheErrorsText) {
  backend_.route(ts::FakeBackend::kManifestPath, ts::Reply::json("{}", 500));
  auto word = boot(args());
  ASSERT_FALSE(word);
  EXPECT_TRUE(word.error().starts_with("openclaw runtime install failed: ")) << word.error();
  const Json expected = {{"status", "failed"}, {"version", nullptr}, {"last_error", word.error()}};
  EXPECT_EQ(status(), expected.dump());
}

TEST_F(Boot, KeyCheckedAgainstTheSession) {
  struct Case {
    const char* what;
    std::optional<std::string> user_key;
    std::string jwt;
    bool ok;
  };
  // {"sub":"u1"} with enterprise "e1" derives the signed-in key u1:e1.
  const std::string u1 = "h.eyJzdWIiOiJ1MSJ9.s";
  const Case cases[] = {
      {"empty userKey is used as it is", std::string(), u1, false},
      {"another user", std::string("u9:e9"), u1, false},
  };
  for (const auto& c : cases) {
    auto a = args(c.user_key);
    a.jwt = c.jwt;
    auto word = boot(a);
    ASSERT_FALSE(word) << c.what;
    EXPECT_EQ(word.error(), "OpenClaw session identity changed") << c.what;
    EXPECT_EQ(status(), R"({"status":"failed","version":null,"last_error":"OpenClaw session identity changed"})");
  }
  // Without "userKey" the key comes from the token and the enterprise id.
  auto derived = args(std::nullopt);
  derived.jwt = u1;
  derived.enterprise_id = "e1";
  auto word = boot(derived);
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(ts::read_file(runtime_file("openclaw.userkey")), kUser);
}

TEST_F(Boot, AttachesToARunningGatewayOfTheSameKey) {
  ts::FakeGatewayProcess gateway({});
  ts::write_file(runtime_file("openclaw.port"), std::to_string(gateway.port()));
  ts::write_file(runtime_file("openclaw.token"), gateway.token());
  ts::write_file(runtime_file("openclaw.userkey"), kUser);
  ts::StderrCapture err;
  auto word = boot(args());
  ASSERT_TRUE(word) << word.error();
  EXPECT_TRUE(err.has_line("[openclaw boot] 已有活 runtime,attach 复用(不 spawn)")) << err.text();
  EXPECT_EQ(status(), R"({"status":"running","version":"","last_error":null})");
  EXPECT_EQ((*commands::get_openclaw_endpoint(state_))["token"], gateway.token());
  EXPECT_EQ(backend_.requests().size(), 0u);

  // Closing the window forgets it: it keeps running.
  korvel_site_app_lib::on_close_requested(state_);
  EXPECT_EQ(*commands::get_openclaw_endpoint(state_), nullptr);
  EXPECT_FALSE(gateway.wait_exit(300ms));
  EXPECT_EQ(status(), R"({"status":"running","version":null,"last_error":null})");
}

TEST_F(Boot, CloseStopsALocalRuntimeUnlessTheRecordIsHeld) {
  ASSERT_TRUE(boot(args()));
  const pid_t pid = local_pid();
  {
    // A start or a query holds the record: the close stops nothing.
    auto held = state_.lock();
    korvel_site_app_lib::on_close_requested(state_);
  }
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(local_pid(), pid);

  const auto before = Clock::now();
  korvel_site_app_lib::on_close_requested(state_);
  EXPECT_GE(Clock::now() - before, 500ms);
  EXPECT_FALSE(alive(pid)) << "the gateway was not stopped and reaped";
  // Asked first: this gateway ends of the SIGTERM.
  const auto signals = ts::wait_gone_in_signal_log(signal_log(), pid);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].event, "SIGTERM");
  EXPECT_EQ(signals[1].event, "gone");
  EXPECT_FALSE(fs::exists(runtime_file("openclaw.port")));
  EXPECT_FALSE(fs::exists(runtime_file("openclaw.token")));
  EXPECT_TRUE(fs::exists(runtime_file("openclaw.pid")));
  EXPECT_TRUE(fs::exists(runtime_file("openclaw.userkey")));
  // The record still says running; only the endpoint is gone.
  EXPECT_EQ(status(), R"({"status":"running","version":null,"last_error":null})");
  EXPECT_EQ(*commands::get_openclaw_endpoint(state_), nullptr);
  // And a start for the same key answers at once, without a runtime.
  EXPECT_EQ(boot(args()).value_or(""), "running");
}

TEST_F(Boot, KillOfAGroupThatIsAlreadyGoneStillReapsAndRemovesFiles) {
  ASSERT_TRUE(boot(args()));
  const pid_t pid = local_pid();
  ::kill(-pid, SIGKILL);
  korvel_site_app_lib::on_close_requested(state_);
  // Reaped: no zombie is left with that id.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_FALSE(fs::exists(runtime_file("openclaw.port")));
  EXPECT_FALSE(fs::exists(runtime_file("openclaw.token")));
}

TEST_F(Boot, StopRequestedBeforeTheRecordIsFreeStartsNothing) {
  auto held = state_.lock();
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return commands::run_boot(state_, args(), nullptr, stop.get_token()); });
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  auto word = pending.get();
  ASSERT_FALSE(word);
  held.reset();
  EXPECT_EQ(status(), R"({"status":"idle","version":null,"last_error":null})");
  EXPECT_EQ(backend_.requests().size(), 0u);
}

// A gateway this process spawned that ends on its own is collected at once,
// with one line that says how it ended; the window's stop later finds it
// gone and neither signals nor reaps it a second time.
TEST_F(Boot, ASpawnedGatewayThatEndsIsReapedAtOnceWithOneLine) {
  ASSERT_TRUE(boot(args()));
  const pid_t pid = local_pid();
  ASSERT_GT(pid, 1);
  ts::StderrCapture err;
  ::kill(-pid, SIGKILL);
  EXPECT_TRUE(reaped_within(pid, 10s)) << "the ended gateway stays a zombie";
  const std::string line = "[openclaw] gateway (pid=" + std::to_string(pid) + ") ended: signal: 9 (SIGKILL)";
  EXPECT_TRUE(err.has_line(line)) << err.text();

  korvel_site_app_lib::on_close_requested(state_);
  EXPECT_FALSE(fs::exists(runtime_file("openclaw.port")));
  EXPECT_FALSE(fs::exists(runtime_file("openclaw.token")));
  EXPECT_EQ(err.lines(), std::vector<std::string>{line});
}

// ---- what the status says of a gateway that ended or went silent ----------------

// How the spawned gateway fares after its start succeeded, and what the
// status then reads: only an end that this process has seen is reported;
// a gateway that is alive but silent (stopped) still reads as running, as
// the page must not offer a start that would do nothing.
struct Afterwards {
  const char* name;
  int signal;                             // sent to its group after the start
  std::optional<std::string> last_error;  // none: "running" with no error
};
void PrintTo(const Afterwards& a, std::ostream* os) { *os << a.name; }

const Afterwards kAfterwards[] = {
    {"KilledReadsFailedWithHowItEnded", SIGKILL, "openclaw gateway ended (status=signal: 9 (SIGKILL))"},
    {"StoppedStillReadsRunning", SIGSTOP, std::nullopt},
};

class StatusAfterTheStart : public Boot, public ::testing::WithParamInterface<Afterwards> {};

TEST_P(StatusAfterTheStart, SaysWhetherTheSpawnedGatewayEnded) {
  const Afterwards& a = GetParam();
  auto word = boot(args());
  ASSERT_TRUE(word) << word.error();
  const pid_t pid = local_pid();
  ASSERT_GT(pid, 1);
  const Json endpoint = *commands::get_openclaw_endpoint(state_);
  ::kill(-pid, a.signal);

  const Json running = {{"status", "running"}, {"version", kVersion}, {"last_error", nullptr}};
  if (a.last_error) {
    const Json failed = {{"status", "failed"}, {"version", kVersion}, {"last_error", *a.last_error}};
    const auto until = Clock::now() + 30s;
    while (status() != failed.dump() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(status(), failed.dump());
  } else {
    // Long enough for the end of a killed gateway to be noticed (see above).
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status(), running.dump());
    ::kill(-pid, SIGCONT);
  }
  // The gateway's endpoint stays until a start replaces it: the page keeps
  // showing where it was.
  EXPECT_EQ(*commands::get_openclaw_endpoint(state_), endpoint);
  if (!a.last_error) return;

  // The same account's start brings it back, and the status reads running again.
  auto again = boot(args());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "running");
  EXPECT_NE(local_pid(), pid);
  EXPECT_EQ(status(), running.dump());
}

INSTANTIATE_TEST_SUITE_P(Gateways, StatusAfterTheStart, ::testing::ValuesIn(kAfterwards),
                         [](const ::testing::TestParamInfo<Afterwards>& row) { return std::string(row.param.name); });

// ---- what a start does, from each status and stored runtime ----------------------

// The runtime an earlier start left in the record (its key is kUser).
enum class Stored {
  None,
  Local,          // spawned by a start of this process
  StubbornLocal,  // the same, with a gateway that ignores SIGTERM
  EndedLocal,     // spawned by a start of this process; its gateway has since ended
  Attached,       // a gateway started by the test, attached to
  EndedAttached,  // the same; the gateway has since ended
};
// The stored runtime after the start.
enum class After {
  None,
  NewLocal,          // one the start spawned
  Earlier,           // the one stored before, as it was
  AttachedToEarlier, // the gateway stored before, now as an attached runtime
};
// What happened to the earlier runtime's gateway.
enum class Fate {
  NoGateway,
  LeftRunning,      // no signal reached it
  StoppedInOrder,   // SIGTERM, the pause, SIGKILL, all before the start coordinated
};

struct Transition {
  const char* name;
  // The record before the start (its bound key is kUser).
  rs::OpenclawStatus status;
  std::optional<std::string> last_error;
  Stored stored;
  // The start.
  std::string key;
  bool session_of_key;  // the session is signed in as `key` (otherwise it stays kUser's)
  bool install_fails;
  // What follows.
  std::optional<std::string> answer;  // the word; none: a failure whose text starts with `error`
  std::string error;
  rs::OpenclawStatus after;
  After runtime;
  Fate fate;
  bool coordinates;  // the start went on to the back end
};

// A failing row is named by its name, not by its bytes.
void PrintTo(const Transition& t, std::ostream* os) { *os << t.name; }

using rs::OpenclawStatus;
const std::string kOther = "u2:e2";
const std::string kEarlier = "an earlier failure";

const Transition kTransitions[] = {
    {"FailedSameKeyStartsAgain", OpenclawStatus::Failed, kEarlier, Stored::None,
     kUser, true, false,
     "running", "", OpenclawStatus::Running, After::NewLocal, Fate::NoGateway, true},
    {"FailedSameKeyAttachesToTheEarlierRuntimeAndOnlyDropsItsHandle", OpenclawStatus::Failed, kEarlier, Stored::Local,
     kUser, true, false,
     "running", "", OpenclawStatus::Running, After::AttachedToEarlier, Fate::LeftRunning, false},
    {"FailedSameKeyFailsAgainWithTheNewText", OpenclawStatus::Failed, kEarlier, Stored::None,
     kUser, true, true,
     std::nullopt, "openclaw runtime install failed: ", OpenclawStatus::Failed, After::None, Fate::NoGateway, true},
    {"FailedOtherKeyFailsAndKeepsTheEarlierRuntime", OpenclawStatus::Failed, kEarlier, Stored::Local,
     kOther, false, false,
     std::nullopt, "OpenClaw session identity changed", OpenclawStatus::Failed, After::Earlier, Fate::LeftRunning,
     false},
    {"RunningOtherKeyStopsTheLocalRuntimeFirst", OpenclawStatus::Running, std::nullopt, Stored::StubbornLocal,
     kOther, true, false,
     "running", "", OpenclawStatus::Running, After::NewLocal, Fate::StoppedInOrder, true},
    {"RunningOtherKeyForgetsTheAttachedRuntime", OpenclawStatus::Running, std::nullopt, Stored::Attached,
     kOther, true, false,
     "running", "", OpenclawStatus::Running, After::NewLocal, Fate::LeftRunning, true},
    {"RunningSameKeyAnswersAtOnce", OpenclawStatus::Running, std::nullopt, Stored::Attached,
     kUser, true, false,
     "running", "", OpenclawStatus::Running, After::Earlier, Fate::LeftRunning, false},
    {"DownloadingSameKeyAnswersAtOnce", OpenclawStatus::Downloading, std::nullopt, Stored::None,
     kUser, true, false,
     "downloading", "", OpenclawStatus::Downloading, After::None, Fate::NoGateway, false},
    // A gateway of ours that ended is known from its handle: the start runs
    // again as after a failure (the ended runtime stays until it succeeds).
    {"RunningSameKeyStartsAgainOnceTheSpawnedGatewayEnded", OpenclawStatus::Running, std::nullopt, Stored::EndedLocal,
     kUser, true, false,
     "running", "", OpenclawStatus::Running, After::NewLocal, Fate::NoGateway, true},
    {"DownloadingSameKeyAnswersAtOnceWhateverEndedBefore", OpenclawStatus::Downloading, std::nullopt,
     Stored::EndedLocal, kUser, true, false,
     "downloading", "", OpenclawStatus::Downloading, After::Earlier, Fate::NoGateway, false},
    // Whether another process's gateway lives is not known without a probe.
    {"RunningSameKeyAnswersAtOnceWhenTheAttachedGatewayEnded", OpenclawStatus::Running, std::nullopt,
     Stored::EndedAttached, kUser, true, false,
     "running", "", OpenclawStatus::Running, After::Earlier, Fate::NoGateway, false},
};

class StartFrom : public Boot, public ::testing::WithParamInterface<Transition> {};

TEST_P(StartFrom, StatusAndStoredRuntime) {
  const Transition& t = GetParam();

  // The record as an earlier start left it.
  pid_t earlier = 0;
  std::optional<ts::FakeGatewayProcess> attached;
  const bool stored_local =
      t.stored == Stored::Local || t.stored == Stored::StubbornLocal || t.stored == Stored::EndedLocal;
  const bool stored_attached = t.stored == Stored::Attached || t.stored == Stored::EndedAttached;
  if (stored_local) {
    std::optional<ts::ScopedEnv> stubborn;
    if (t.stored == Stored::StubbornLocal) stubborn.emplace("FAKE_NODE_IGNORE_SIGTERM", "1");
    auto word = boot(args());
    ASSERT_TRUE(word) << word.error();
    earlier = local_pid();
    ASSERT_GT(earlier, 1);
    if (t.stored == Stored::EndedLocal) {
      ::kill(-earlier, SIGKILL);
      // Collected by this process once it ended; nothing else is waited for.
      (void)reaped_within(earlier, 10s);
    }
  } else if (stored_attached) {
    attached.emplace(ts::FakeGatewayProcess::Options{});
    earlier = attached->pid();
    auto s = state_.lock();
    (*s)->runtime = rs::OpenclawRuntime{rs::OpenclawRuntime::Attached{
        korvel_openclaw_runtime::endpoint::OpenclawEndpoint::make(attached->port(), attached->token(), "")}};
    if (t.stored == Stored::EndedAttached) {
      attached->signal_group(SIGKILL);
      ASSERT_TRUE(attached->wait_exit(10s));
    }
  }
  const Json earlier_endpoint = *commands::get_openclaw_endpoint(state_);
  {
    auto s = state_.lock();
    (*s)->status = t.status;
    (*s)->last_error = t.last_error;
    (*s)->bound_user_key = kUser;
  }
  if (t.session_of_key) sign_in(t.key);

  // What the record and the files look like when the start first reaches the back end.
  struct Seen {
    std::string status;
    bool earlier_alive = false;
    bool port_file = false;
    bool token_file = false;
  };
  std::promise<Seen> seen;
  std::once_flag once;
  const std::string manifest = nlohmann::json{{"platform", "mac_intel"}, {"version", kVersion},
                                              {"downloadUrl", backend_.url("/dl/runtime.tar.gz")},
                                              {"sha256", ts::sha256_hex(archive_)}, {"sizeBytes", archive_.size()},
                                              {"archiveType", "tar.gz"}}
                                   .dump();
  backend_.route(ts::FakeBackend::kManifestPath, [&, manifest](const ts::RecordedRequest&, std::size_t) {
    std::call_once(once, [&] {
      seen.set_value(Seen{status(), earlier > 0 && alive(earlier), fs::exists(runtime_file("openclaw.port")),
                          fs::exists(runtime_file("openclaw.token"))});
    });
    return t.install_fails ? ts::Reply::json("{}", 500) : ts::Reply::json(manifest);
  });

  const auto started = Clock::now();
  auto answer = boot(args(t.key));

  if (t.answer) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, *t.answer);
  } else {
    ASSERT_FALSE(answer) << *answer;
    EXPECT_TRUE(answer.error().starts_with(t.error)) << answer.error();
  }

  // Between the two sections: a start that began shows it, with no error and no runtime.
  auto first_request = seen.get_future();
  ASSERT_EQ(first_request.wait_for(0s) == std::future_status::ready, t.coordinates);
  if (t.coordinates) {
    const Seen at_request = first_request.get();
    // An ended runtime of ours stays stored until the new one replaces it.
    const Json version_between = t.stored == Stored::EndedLocal ? Json(kVersion) : Json(nullptr);
    EXPECT_EQ(at_request.status,
              (Json{{"status", "downloading"}, {"version", version_between}, {"last_error", nullptr}}.dump()));
    if (t.fate == Fate::StoppedInOrder) {
      EXPECT_FALSE(at_request.earlier_alive);
      EXPECT_FALSE(at_request.port_file);
      EXPECT_FALSE(at_request.token_file);
    }
  }

  // The record afterwards.
  Json version = nullptr;
  if (t.runtime == After::NewLocal || (t.runtime == After::Earlier && !stored_attached)) version = kVersion;
  if (t.runtime == After::AttachedToEarlier || (t.runtime == After::Earlier && stored_attached)) {
    version = "";
  }
  const Json last_error = answer ? Json(nullptr) : Json(answer.error());
  const Json expected = {{"status", rs::status_word(t.after)}, {"version", version}, {"last_error", last_error}};
  EXPECT_EQ(status(), expected.dump());
  EXPECT_EQ((*state_.lock())->bound_user_key, t.key);

  const Json endpoint = *commands::get_openclaw_endpoint(state_);
  switch (t.runtime) {
    case After::None: EXPECT_EQ(endpoint, nullptr); break;
    case After::NewLocal:
      EXPECT_GT(local_pid(), 1);
      EXPECT_NE(local_pid(), earlier);
      EXPECT_EQ(ts::read_file(runtime_file("openclaw.userkey")), t.key);
      break;
    case After::Earlier:
      EXPECT_EQ(endpoint, earlier_endpoint);
      if (!stored_attached) {
        EXPECT_EQ(local_pid(), earlier);
      }
      break;
    case After::AttachedToEarlier:
      EXPECT_EQ(local_pid(), 0);
      EXPECT_EQ(endpoint["base_url"], earlier_endpoint["base_url"]);
      EXPECT_EQ(endpoint["token"], earlier_endpoint["token"]);
      break;
  }

  // The earlier runtime's gateway.
  switch (t.fate) {
    case Fate::NoGateway: break;
    case Fate::LeftRunning:
      EXPECT_TRUE(attached ? !attached->wait_exit(0ms) : alive(earlier)) << "the earlier gateway was stopped";
      EXPECT_TRUE(ts::read_signal_log(signal_log(), earlier).empty());
      break;
    case Fate::StoppedInOrder: {
      const auto signals = ts::wait_gone_in_signal_log(signal_log(), earlier);
      ASSERT_EQ(signals.size(), 2u) << "the earlier gateway got no SIGTERM";
      EXPECT_EQ(signals[0].event, "SIGTERM");
      EXPECT_EQ(signals[1].event, "gone");
      // It ignores SIGTERM: only the SIGKILL after the pause of 500 ms ends it.
      // Half the pause allows for the gateway noting the SIGTERM late on a
      // loaded machine; without the pause the two come together.
      EXPECT_GE(signals[1].at - signals[0].at, 250ms);
      EXPECT_GE(signals[1].at - started, 500ms);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transitions, StartFrom, ::testing::ValuesIn(kTransitions),
                         [](const ::testing::TestParamInfo<Transition>& row) { return std::string(row.param.name); });

}  // namespace
