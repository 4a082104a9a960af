#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/test_support/program_launch.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_test_support::launch_program;
using korvel_test_support::wait_for_exit;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-si-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SingleInstance, ASecondLaunchForwardsItsArgumentsAndWorkingDirectoryAndEndsQuietly) {
  TempDir dir;
  fs::path runtime = dir.path / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  fs::path out = dir.path / "forwarded.json";
  ::setenv("KORVEL_TEST_OUT", out.c_str(), 1);
  fs::path second_cwd = dir.path / "elsewhere";
  fs::create_directory(second_cwd);

  const std::string program = KORVEL_SINGLE_INSTANCE_APP;
  pid_t first = launch_program({program}, dir.path / "first", true, dir.path);
  fs::path socket = runtime / "test.korvel.single-instance.sock";
  for (int i = 0; i < 1500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(socket)) << slurp(dir.path / "first.err");
  EXPECT_EQ(fs::status(socket).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // The second launch needs no display: it hands over before the toolkit starts.
  const std::string ticket = "korvel-site://handoff?ticket=0123456789abcdef0123456789ABCDEF01234567";
  pid_t second = launch_program({program, "--handoff=x", ticket}, dir.path / "second", false, second_cwd);
  EXPECT_EQ(wait_for_exit(second, 20s), 0) << slurp(dir.path / "second.err");
  EXPECT_EQ(slurp(dir.path / "second.out"), "");
  EXPECT_EQ(slurp(dir.path / "second.err"), "");

  EXPECT_EQ(wait_for_exit(first, 30s), 0) << slurp(dir.path / "first.err");
  auto forwarded = nlohmann::json::parse(slurp(out), nullptr, false);
  ASSERT_TRUE(forwarded.is_object()) << slurp(out);
  EXPECT_EQ(forwarded["args"], nlohmann::json({program, "--handoff=x", ticket}));
  EXPECT_EQ(forwarded["cwd"], second_cwd.string());
  EXPECT_EQ(forwarded["offMain"], true);
  EXPECT_EQ(nlohmann::json::parse(slurp(out.string() + ".deeplink"), nullptr, false), nlohmann::json({ticket}));
  // The primary removes its socket when it ends.
  EXPECT_FALSE(fs::exists(socket));
}

// The first instance of the test application, listening in its own
// runtime directory.
struct FirstInstance {
  TempDir dir;
  fs::path runtime = dir.path / "runtime";
  fs::path out = dir.path / "forwarded.json";
  fs::path socket = runtime / "test.korvel.single-instance.sock";
  const std::string program = KORVEL_SINGLE_INSTANCE_APP;
  pid_t pid = -1;

  explicit FirstInstance(const char* callback_mode = "") {
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
    ::setenv("KORVEL_TEST_OUT", out.c_str(), 1);
    ::setenv("KORVEL_TEST_CALLBACK", callback_mode, 1);
    pid = launch_program({program}, dir.path / "first", true, dir.path);
    fs::path running = out.string() + ".running";
    for (int i = 0; i < 1500 && !(fs::exists(socket) && fs::exists(running)); ++i) std::this_thread::sleep_for(20ms);
  }
  ~FirstInstance() {
    if (pid > 0) wait_for_exit(pid, 0ms);
  }
  // A connection that sends nothing and stays open.
  int stalled_connection() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// Other processes of the user can connect and say nothing; a later launch
// must still reach the instance and end, not start a second one.
TEST(SingleInstance, StalledConnectionsDoNotKeepALaunchFromHandingOver) {
  FirstInstance first;
  ASSERT_TRUE(fs::exists(first.socket)) << slurp(first.dir.path / "first.err");
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) {
    int fd = first.stalled_connection();
    if (fd >= 0) stalled.push_back(fd);
  }
  EXPECT_GE(stalled.size(), 3u);
  pid_t second = launch_program({first.program, "--second"}, first.dir.path / "second", false, first.dir.path);
  int status = wait_for_exit(second, 30s);
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(status, 0) << slurp(first.dir.path / "second.err");
  EXPECT_EQ(wait_for_exit(first.pid, 30s), 0) << slurp(first.dir.path / "first.err");
  first.pid = -1;
  auto forwarded = nlohmann::json::parse(slurp(first.out), nullptr, false);
  ASSERT_TRUE(forwarded.is_object()) << slurp(first.out);
  EXPECT_EQ(forwarded["args"], nlohmann::json({first.program, "--second"}));
}

// The application ends while the second-instance callback still has work
// that needs the event loop: neither may wait for the other for ever.
TEST(SingleInstance, ACallbackThatNeedsTheEventLoopDoesNotHoldUpTheEnd) {
  FirstInstance first("wait-on-main");
  ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
  pid_t second = launch_program({first.program, "--second"}, first.dir.path / "second", false, first.dir.path);
  EXPECT_EQ(wait_for_exit(second, 30s), 0) << slurp(first.dir.path / "second.err");
  EXPECT_EQ(wait_for_exit(first.pid, 30s), 0) << slurp(first.dir.path / "first.err");
  first.pid = -1;
  EXPECT_TRUE(fs::exists(first.out));
}

}  // namespace
