// What the page reads (status and endpoint, byte for byte), the JWT file the
// refresh writes, the dispatcher's names, and the state's mutex.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "korvel/site_app/app.hpp"
#include "korvel/site_app/openclaw/commands.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = korvel_test_support;
namespace commands = korvel_site_app_lib::openclaw::commands;
namespace rs = korvel_site_app_lib::openclaw::runtime_state;
using namespace std::chrono_literals;
using korvel_site_app_lib::AppCommand;
using korvel_site_app_lib::match_command;

std::string status_text(rs::SharedOpenclawState& state) { return commands::get_openclaw_status(state)->to_json().dump(); }
std::string endpoint_text(rs::SharedOpenclawState& state) { return commands::get_openclaw_endpoint(state)->dump(); }

rs::OpenclawRuntime attached(std::uint16_t port, std::string token) {
  return rs::OpenclawRuntime{rs::OpenclawRuntime::Attached{
      korvel_openclaw_runtime::endpoint::OpenclawEndpoint::make(port, std::move(token), "")}};
}

TEST(StatusAndEndpoint, AreWrittenByteForByte) {
  rs::SharedOpenclawState state;
  EXPECT_EQ(status_text(state), R"({"status":"idle","version":null,"last_error":null})");
  EXPECT_EQ(endpoint_text(state), "null");

  {
    auto s = state.lock();
    (*s)->status = rs::OpenclawStatus::Running;
    (*s)->runtime = attached(18790, "T");
  }
  // An attached runtime's version is unknown: the empty text, not null.
  EXPECT_EQ(status_text(state), R"({"status":"running","version":"","last_error":null})");
  EXPECT_EQ(endpoint_text(state),
            R"({"base_url":"http://127.0.0.1:18790","ws_url":"ws://127.0.0.1:18790","token":"T","version":""})");

  {
    auto s = state.lock();
    (*s)->status = rs::OpenclawStatus::Failed;
    (*s)->last_error = "openclaw runtime install failed: boom \"x\"";
  }
  // A failed start keeps the runtime stored before it.
  EXPECT_EQ(status_text(state), R"({"status":"failed","version":"","last_error":"openclaw runtime install failed: boom \"x\""})");
  EXPECT_NE(endpoint_text(state), "null");

  {
    auto s = state.lock();
    (*s)->runtime.reset();
  }
  // The endpoint follows the stored runtime alone, never the status.
  EXPECT_EQ(endpoint_text(state), "null");
}

TEST(StatusAndEndpoint, EveryStatusWord) {
  const std::pair<rs::OpenclawStatus, const char*> words[] = {
      {rs::OpenclawStatus::Idle, "idle"},       {rs::OpenclawStatus::Downloading, "downloading"},
      {rs::OpenclawStatus::Installing, "installing"}, {rs::OpenclawStatus::Spawning, "spawning"},
      {rs::OpenclawStatus::Running, "running"}, {rs::OpenclawStatus::Failed, "failed"},
  };
  for (auto [status, word] : words) {
    EXPECT_EQ(rs::status_word(status), word);
    const bool busy = status != rs::OpenclawStatus::Idle && status != rs::OpenclawStatus::Failed;
    EXPECT_EQ(rs::is_busy(status), busy) << word;
  }
}

TEST(StatusAndEndpoint, LocalRuntimeEndpointKeysInOrder) {
  auto child = korvel_process::command("/bin/true").spawn();
  ASSERT_TRUE(child);
  rs::OpenclawHandle handle{"T", "2026.5.1", std::move(*child), 1234, 18789};
  EXPECT_EQ(handle.endpoint().to_json().dump(),
            R"({"base_url":"http://127.0.0.1:18789","ws_url":"ws://127.0.0.1:18789","token":"T","version":"2026.5.1"})");
}

TEST(StateMutex, WaitersGiveUpOnStopAndTryNeverWaits) {
  rs::SharedOpenclawState state;
  auto held = state.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(state.try_lock());

  std::stop_source stop;
  std::optional<bool> got;
  std::thread waiter([&] { got = state.lock(stop.get_token()).has_value(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.has_value()) << "a waiter got a held mutex";
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, false);
  // A query that gives up answers nothing rather than a stale record.
  EXPECT_FALSE(commands::get_openclaw_status(state, stop.get_token()));

  std::thread second([&] { got = state.lock().has_value(); });
  held.reset();
  second.join();
  EXPECT_EQ(got, true);
  EXPECT_TRUE(state.try_lock());
}

// ---- refresh_openclaw_jwt ------------------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string tmp_name(std::uint64_t seq) {
  return "user-jwt." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
}

constexpr const char* kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";

class RefreshJwt : public ::testing::Test {
 protected:
  fs::path runtime_dir() const { return home_.runtime_dir(); }
  fs::path target() const { return runtime_dir() / "user-jwt"; }
  std::expected<nlohmann::ordered_json, std::string> refresh(nlohmann::json args) {
    return commands::refresh_openclaw_jwt(args);
  }
  ts::TempHome home_;
};

TEST_F(RefreshJwt, WritesTheTokenOwnerOnlyAndReplacesAnOldFile) {
  ASSERT_TRUE(refresh({{"jwt", kJwt}}));
  EXPECT_EQ(ts::read_file(target()), kJwt);
  EXPECT_EQ(mode_of(target()), 0600u);

  ::chmod(target().c_str(), 0644);
  auto second = refresh({{"jwt", std::string(kJwt) + "2"}, {"enterpriseId", "e"}, {"userKey", "k"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(ts::read_file(target()), std::string(kJwt) + "2");
  EXPECT_EQ(mode_of(target()), 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime_dir()), fs::directory_iterator()), 1);
}

TEST_F(RefreshJwt, ShortTokenAndMissingHomeTouchNothing) {
  EXPECT_EQ(refresh({{"jwt", std::string(19, 'x')}}).error(), "jwt too short (likely empty)");
  EXPECT_FALSE(fs::exists(home_.korvel_home()));
  EXPECT_TRUE(refresh({{"jwt", std::string(20, 'x')}}));
  EXPECT_EQ(ts::read_file(target()), std::string(20, 'x'));

  ts::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(refresh({{"jwt", kJwt}}).error(), "HOME env var not set");
}

TEST_F(RefreshJwt, ArgumentErrorsAreTheShells) {
  EXPECT_EQ(refresh(nlohmann::json::object()).error(),
            "invalid args `jwt` for command `refresh_openclaw_jwt`: command refresh_openclaw_jwt missing required key jwt");
  EXPECT_EQ(refresh({{"jwt", 5}}).error(),
            "invalid args `jwt` for command `refresh_openclaw_jwt`: expected a string");
}

TEST_F(RefreshJwt, DirectoryThatCannotBeMade) {
  // A regular file where ".korvel" should be: no permission trick needed as root.
  ts::write_file(home_.korvel_home(), "not a directory");
  auto r = refresh({{"jwt", kJwt}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create " + runtime_dir().string() + ": ")) << r.error();
}

TEST_F(RefreshJwt, TemporaryFileThatCannotBeWrittenLeavesTheOldToken) {
  // The counter is the process's: earlier tests in this run moved it on.
  const std::uint64_t first = commands::tmp_seq().load();
  ASSERT_TRUE(refresh({{"jwt", kJwt}}));  // takes the sequence number first
  // The next temporary name is taken by a directory.
  fs::create_directories(runtime_dir() / tmp_name(first + 1));
  auto r = refresh({{"jwt", std::string(kJwt) + "new"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + (runtime_dir() / tmp_name(first + 1)).string() + ": Is a directory (os error 21)");
  EXPECT_EQ(ts::read_file(target()), kJwt);
}

TEST_F(RefreshJwt, RenameThatFailsKeepsTheTemporaryFileAndCountsOn) {
  // "user-jwt" is a directory with something in it: no file can replace it.
  fs::create_directories(target() / "keep");
  const std::uint64_t first = commands::tmp_seq().load();
  for (std::uint64_t seq : {first, first + 1}) {
    auto r = refresh({{"jwt", kJwt}});
    ASSERT_FALSE(r);
    const fs::path tmp = runtime_dir() / tmp_name(seq);
    EXPECT_EQ(r.error(), "rename " + tmp.string() + " \u2192 " + target().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(ts::read_file(tmp), kJwt);
    EXPECT_EQ(mode_of(tmp), 0600u);
  }
  EXPECT_TRUE(fs::is_directory(target()));
}

// The temporary name of the next refresh of this process.
fs::path next_tmp(const fs::path& dir) { return dir / tmp_name(commands::tmp_seq().load()); }

// A pid that no process has any more: a child that has been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(RefreshJwt, LinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  ts::TempDir elsewhere{"korvel-victim-"};
  struct Case {
    const char* what;
    bool victim_exists;
  };
  const Case cases[] = {
      {"a link to a file of the user", true},
      {"a link to a name that does not exist yet", false},
  };
  for (const auto& c : cases) {
    const fs::path victim = elsewhere.path() / (std::string("victim-") + (c.victim_exists ? "file" : "none"));
    if (c.victim_exists) ts::write_file(victim, "the user's own file");
    fs::create_directories(runtime_dir());
    const fs::path tmp = next_tmp(runtime_dir());
    fs::create_symlink(victim, tmp);

    auto r = refresh({{"jwt", kJwt}});
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    if (c.victim_exists) {
      EXPECT_EQ(ts::read_file(victim), "the user's own file") << c.what;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << c.what;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.what;
    EXPECT_FALSE(fs::is_symlink(target())) << c.what;
    EXPECT_EQ(ts::read_file(target()), kJwt) << c.what;
    EXPECT_EQ(mode_of(target()), 0600u) << c.what;
  }
}

TEST_F(RefreshJwt, TemporaryFilesLeftByAnEndedProcessGoAtTheNextRefresh) {
  fs::create_directories(runtime_dir());
  const std::string gone = std::to_string(ended_pid());
  // What a process killed between writing and renaming left behind.
  const fs::path stale[] = {runtime_dir() / ("user-jwt." + gone + ".0.tmp"),
                            runtime_dir() / ("user-jwt." + gone + ".17.tmp")};
  for (const auto& p : stale) ts::write_file(p, "an old token");
  // Our own next name, left by an earlier process that had this process id.
  const fs::path ours = next_tmp(runtime_dir());
  ts::write_file(ours, "an older token");
  // Kept: a process that still runs may be writing it, and other names.
  const fs::path kept[] = {runtime_dir() / "user-jwt.1.0.tmp", runtime_dir() / ("user-jwt." + gone + ".tmp"),
                           runtime_dir() / ("other." + gone + ".0.tmp")};
  for (const auto& p : kept) ts::write_file(p, "x");

  auto r = refresh({{"jwt", kJwt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ts::read_file(target()), kJwt);
  EXPECT_EQ(mode_of(target()), 0600u);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(ours));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// ---- the dispatcher's names --------------------------------------------------------------

TEST(CommandNames, MatchByteForByteOverTheWholeName) {
  const std::pair<const char*, std::optional<AppCommand>> cases[] = {
      {"get_openclaw_status", AppCommand::GetStatus},
      {"refresh_openclaw_jwt", AppCommand::RefreshJwt},
      {"get_openclaw_endpoint", AppCommand::GetEndpoint},
      {"start_openclaw_runtime", AppCommand::Start},
      {"take_pending_launcher_handoffs", AppCommand::TakeHandoffs},
      {"Get_openclaw_status", std::nullopt},
      {"get_openclaw_statu", std::nullopt},
      {"get_openclaw_status ", std::nullopt},
      {" get_openclaw_status", std::nullopt},
      {"GET_OPENCLAW_STATUS", std::nullopt},
      {"plugin:app|get_openclaw_status", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, which] : cases) EXPECT_EQ(match_command(name), which) << "'" << name << "'";
  EXPECT_EQ(match_command(std::string_view("get_openclaw_status\0", 20)), std::nullopt);
}

}  // namespace
