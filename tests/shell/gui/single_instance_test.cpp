#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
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
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/single_instance.hpp"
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

// Puts the named variables back as they were when it goes.
class EnvironmentKept {
 public:
  explicit EnvironmentKept(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      kept_.emplace_back(std::move(name), value == nullptr ? std::nullopt : std::optional<std::string>(value));
    }
  }
  ~EnvironmentKept() {
    for (const auto& [name, value] : kept_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SingleInstance, ASecondLaunchForwardsItsArgumentsAndWorkingDirectoryAndEndsQuietly) {
  EnvironmentKept kept({"XDG_RUNTIME_DIR", "KORVEL_TEST_OUT", "KORVEL_TEST_CALLBACK"});
  TempDir dir;
  fs::path runtime = dir.path / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  fs::path out = dir.path / "forwarded.json";
  ::setenv("KORVEL_TEST_OUT", out.c_str(), 1);
  ::setenv("KORVEL_TEST_CALLBACK", "", 1);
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
  EXPECT_EQ(wait_for_exit(second, 120s), 0) << slurp(dir.path / "second.err");
  EXPECT_EQ(slurp(dir.path / "second.out"), "");
  EXPECT_EQ(slurp(dir.path / "second.err"), "");

  EXPECT_EQ(wait_for_exit(first, 120s), 0) << slurp(dir.path / "first.err");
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
  // The variables it sets for the programs it starts, put back when it goes.
  EnvironmentKept kept{{"XDG_RUNTIME_DIR", "KORVEL_TEST_OUT", "KORVEL_TEST_CALLBACK"}};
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
  // A later launch without a display, logging beside the first's log.
  pid_t launch(std::vector<std::string> args, const std::string& log) const {
    args.insert(args.begin(), program);
    return launch_program(args, dir.path / log, false, dir.path);
  }
  // Asks the instance to end (record mode) and waits for it.
  int quit() {
    pid_t q = launch({"--quit"}, "quit");
    int status = wait_for_exit(q, 120s);
    EXPECT_EQ(status, 0) << slurp(dir.path / "quit.err");
    status = wait_for_exit(pid, 120s);
    pid = -1;
    return status;
  }
  // The argument lists of the launches recorded in record mode, in order.
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out_lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) out_lines.push_back(nlohmann::json::parse(line)["args"]);
    return out_lines;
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
  int status = wait_for_exit(second, 120s);
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(status, 0) << slurp(first.dir.path / "second.err");
  EXPECT_EQ(wait_for_exit(first.pid, 120s), 0) << slurp(first.dir.path / "first.err");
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
  EXPECT_EQ(wait_for_exit(second, 120s), 0) << slurp(first.dir.path / "second.err");
  EXPECT_EQ(wait_for_exit(first.pid, 120s), 0) << slurp(first.dir.path / "first.err");
  first.pid = -1;
  EXPECT_TRUE(fs::exists(first.out));
}

std::size_t count_lines_with(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (std::string_view(text).substr(at, end - at).find(needle) != std::string_view::npos) ++n;
  return n;
}

// Waits until `file` exists or the process ends; true when the file is there.
bool wait_for_file_while_running(const fs::path& file, pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(file)) return true;
    // Ended (left unreaped for whoever waits for it next).
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return fs::exists(file);
    std::this_thread::sleep_for(20ms);
  }
  return fs::exists(file);
}

// Waits until the process holds a socket: a later launch makes one only to
// reach the instance, before any toolkit work.
bool wait_for_socket(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The instance holds the lock but cannot be reached: its socket file is gone,
// or only the file of a dead listener is left. A later launch must not wait
// for it for long nor give up: it runs on its own, without taking the role,
// and says so in one line.
TEST(SingleInstance, ALaunchThatCannotReachTheLockHolderRunsOnItsOwnAndSaysSo) {
  for (const bool leave_dead_socket : {false, true}) {
    SCOPED_TRACE(leave_dead_socket ? "socket of a dead listener" : "socket file removed");
    FirstInstance first("record");
    ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
    ASSERT_TRUE(fs::remove(first.socket));
    if (leave_dead_socket) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, first.socket.c_str(), sizeof(addr.sun_path) - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);
    }
    fs::path second_out = first.dir.path / "second.json";
    ::setenv("KORVEL_TEST_OUT", second_out.c_str(), 1);
    pid_t second = launch_program({first.program, "--alone"}, first.dir.path / "second", true, first.dir.path);
    ::setenv("KORVEL_TEST_OUT", first.out.c_str(), 1);
    bool running = wait_for_file_while_running(second_out.string() + ".running", second, 60s);
    std::string err = slurp(first.dir.path / "second.err");
    EXPECT_TRUE(running) << err;
    EXPECT_EQ(count_lines_with(err, "[single-instance]"), 1u) << err;
    // It does not take the role: the place of the socket stays as it was.
    EXPECT_EQ(fs::exists(first.socket), leave_dead_socket);
    wait_for_exit(second, 0ms);
  }
}

// The instance's listening thread meets an error it cannot wait through
// (here poll refuses to wait while the instance may hold no descriptor more):
// it says so once and gives up the role whole, socket file and lock, so a
// later launch takes the role at once instead of waiting for an answer that
// never comes and then running on its own.
TEST(SingleInstance, AnInstanceThatCanNoLongerListenGivesUpItsRole) {
  FirstInstance first("record");
  ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit kept{};
  ASSERT_EQ(::prlimit(first.pid, RLIMIT_NOFILE, nullptr, &kept), 0);
  const rlimit one{1, kept.rlim_max};
  ASSERT_EQ(::prlimit(first.pid, RLIMIT_NOFILE, &one, nullptr), 0);
  // The connection wakes the listening thread, which can then take nothing.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, first.socket.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  for (int i = 0; i < 500 && fs::exists(first.socket); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::prlimit(first.pid, RLIMIT_NOFILE, &kept, nullptr), 0);
  ::close(client);
  EXPECT_FALSE(fs::exists(first.socket)) << "the socket of an instance that no longer listens is left bound";
  EXPECT_EQ(count_lines_with(slurp(first.dir.path / "first.err"), "[single-instance]"), 1u)
      << slurp(first.dir.path / "first.err");

  fs::path second_out = first.dir.path / "second.json";
  ::setenv("KORVEL_TEST_OUT", second_out.c_str(), 1);
  pid_t second = launch_program({first.program, "--second"}, first.dir.path / "second", true, first.dir.path);
  ::setenv("KORVEL_TEST_OUT", first.out.c_str(), 1);
  const auto launched = std::chrono::steady_clock::now();
  bool running = wait_for_file_while_running(second_out.string() + ".running", second, 60s);
  const auto waited = std::chrono::steady_clock::now() - launched;
  std::string err = slurp(first.dir.path / "second.err");
  EXPECT_TRUE(running) << err;
  EXPECT_EQ(count_lines_with(err, "[single-instance]"), 0u) << err;
  // It took the role: its own socket is where the first one's was.
  EXPECT_TRUE(fs::exists(first.socket));
  // Far below the 10 s a launch waits for an instance's answer.
  EXPECT_LT(waited, 10s);
  ::kill(second, SIGTERM);
  wait_for_exit(second, 30s);
  ::kill(first.pid, SIGTERM);
  wait_for_exit(first.pid, 30s);
  first.pid = -1;
}

// A launch whose arguments are more than an instance takes is refused, and
// the launch ends with a line that says why.
TEST(SingleInstance, ALaunchOverTheMessageCapIsRefusedAndEndsWithALine) {
  FirstInstance first("record");
  ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
  // One argument may hold 128 KiB at most; nine of them pass the 1 MiB cap.
  std::vector<std::string> args(9, std::string(128000, 'x'));
  pid_t second = first.launch(args, "second");
  // A launch that is not answered ends later, and with another line.
  int status = wait_for_exit(second, 60s);
  std::string err = slurp(first.dir.path / "second.err");
  EXPECT_EQ(status, 101) << err;
  EXPECT_EQ(count_lines_with(err, "refused this launch"), 1u) << err;
  // The instance goes on serving.
  EXPECT_EQ(first.quit(), 0) << slurp(first.dir.path / "first.err");
  EXPECT_EQ(first.recorded(), std::vector<nlohmann::json>({{first.program, "--quit"}}));
}

// An instance that is stopped while a launch waits for its answer: once it
// runs again, the launch that was still waiting is handed over once.
TEST(SingleInstance, ALaunchThatWaitsThroughAStoppedInstanceIsDeliveredOnce) {
  FirstInstance first("record");
  ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  pid_t second = first.launch({"--late"}, "second");
  // Longer than one try once used to wait, shorter than a launch waits now.
  bool connecting = wait_for_socket(second, 60s);
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
  ASSERT_TRUE(connecting) << slurp(first.dir.path / "second.err");
  EXPECT_EQ(wait_for_exit(second, 120s), 0) << slurp(first.dir.path / "second.err");
  EXPECT_EQ(first.quit(), 0) << slurp(first.dir.path / "first.err");
  EXPECT_EQ(first.recorded(),
            std::vector<nlohmann::json>({{first.program, "--late"}, {first.program, "--quit"}}));
}

// An instance that stays stopped longer than a launch waits: the launch
// takes its message back and runs on its own (here it has no display, so it
// ends there), and the instance, once it runs again, never delivers it.
TEST(SingleInstance, ALaunchThatGaveUpOnAStoppedInstanceIsNeverDelivered) {
  FirstInstance first("record");
  ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  pid_t second = first.launch({"--late"}, "second");
  int status = wait_for_exit(second, 60s);
  ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
  std::string err = slurp(first.dir.path / "second.err");
  EXPECT_EQ(count_lines_with(err, "[single-instance]"), 1u) << err;
  EXPECT_NE(err.find("could not open a display"), std::string::npos) << err;
  EXPECT_EQ(status, 101) << err;
  EXPECT_EQ(first.quit(), 0) << slurp(first.dir.path / "first.err");
  EXPECT_EQ(first.recorded(), std::vector<nlohmann::json>({{first.program, "--quit"}}));
}

// Sends `bytes` on a connection of its own and gives the whole answer.
std::string send_launch(const fs::path& socket, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A launch that reaches the instance again with the same message is
// answered each time and delivered once; a message the instance cannot read
// is refused.
TEST(SingleInstance, RepeatsOfALaunchAreAnsweredAndDeliveredOnce) {
  namespace si = korvel_shell::single_instance;
  FirstInstance first("record");
  ASSERT_TRUE(fs::exists(first.out.string() + ".running")) << slurp(first.dir.path / "first.err");
  si::Forwarded launch{{first.program, "--twice"}, "/", si::new_launch_id()};
  const std::string bytes = si::encode(launch);
  EXPECT_EQ(send_launch(first.socket, bytes), si::accepted_answer(launch.id));
  EXPECT_EQ(send_launch(first.socket, bytes), si::accepted_answer(launch.id));
  EXPECT_EQ(send_launch(first.socket, "KSI2 damaged"), std::string(1, si::kRefused));
  EXPECT_EQ(first.quit(), 0) << slurp(first.dir.path / "first.err");
  EXPECT_EQ(first.recorded(),
            std::vector<nlohmann::json>({{first.program, "--twice"}, {first.program, "--quit"}}));
}

// With a home directory too long for a socket address and no runtime
// directory, the rendezvous still works: the second launch hands over.
TEST(SingleInstance, ALongHomeWithoutARuntimeDirectoryStillHandsOver) {
  TempDir dir;
  fs::path home = dir.path / std::string(100, 'h');
  fs::create_directories(home);
  // The later tests of this process keep their own home and runtime directory.
  EnvironmentKept kept({"HOME", "XDG_RUNTIME_DIR", "KORVEL_TEST_OUT", "KORVEL_TEST_CALLBACK"});
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  fs::path out = dir.path / "forwarded.json";
  ::setenv("KORVEL_TEST_OUT", out.c_str(), 1);
  ::setenv("KORVEL_TEST_CALLBACK", "", 1);
  const std::string program = KORVEL_SINGLE_INSTANCE_APP;
  pid_t first = launch_program({program}, dir.path / "first", true, dir.path);
  bool running = wait_for_file_while_running(out.string() + ".running", first, 60s);
  ASSERT_TRUE(running) << slurp(dir.path / "first.err");

  pid_t second = launch_program({program, "--second"}, dir.path / "second", false, dir.path);
  EXPECT_EQ(wait_for_exit(second, 120s), 0) << slurp(dir.path / "second.err");
  EXPECT_EQ(wait_for_exit(first, 120s), 0) << slurp(dir.path / "first.err");
  auto forwarded = nlohmann::json::parse(slurp(out), nullptr, false);
  ASSERT_TRUE(forwarded.is_object()) << slurp(out);
  EXPECT_EQ(forwarded["args"], nlohmann::json({program, "--second"}));
  EXPECT_EQ(count_lines_with(slurp(dir.path / "first.err"), "[single-instance]"), 0u);
}

}  // namespace
