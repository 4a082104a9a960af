#include "korvel/openclaw_runtime/singleton.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "korvel/openclaw_runtime/endpoint.hpp"
#include "korvel/openclaw_runtime/shutdown.hpp"
#include "korvel/process/processes.hpp"
#include "korvel/test_support/fake_node.hpp"
#include "korvel/test_support/fifo.hpp"
#include "korvel/test_support/foreign_listener.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace singleton = korvel_openclaw_runtime::singleton;
namespace shutdown = korvel_openclaw_runtime::shutdown;
using korvel_openclaw_runtime::OpenclawRuntimeError;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p);

// This home's install directory of a runtime version, where its node program is.
fs::path install_dir() { return fs::path(std::getenv("HOME")) / ".korvel" / "openclaw" / "2026.9.5"; }

// A shell script run in a process group of its own, as the gateway runs.
// Whatever is left of the group is killed and the child reaped at the end.
class GroupChild {
 public:
  enum class Shape {
    // Run by the node program of an install of this home (a copy of the
    // shell), as the runtime's gateway is; its command line ends in
    // ".../openclaw.mjs gateway" (the script's own $0 and $1). The shell
    // stays the process the pid names.
    Gateway,
    // The system's shell with that same command line: a program of this user
    // that only names itself like a gateway.
    NamedLikeAGateway,
    Other,
  };

  explicit GroupChild(const std::string& script, Shape shape = Shape::Gateway) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string sh = "/bin/sh", dash_c = "-c", body = script + "\n:", entry = "/opt/rt/openclaw.mjs",
                gateway = "gateway";
    if (shape == Shape::Gateway) {
      const fs::path node = install_dir() / "node";
      fs::create_directories(node.parent_path());
      fs::copy_file("/bin/sh", node, fs::copy_options::overwrite_existing);
      sh = node.string();
    }
    std::vector<char*> argv = {sh.data(), dash_c.data(), body.data()};
    if (shape != Shape::Other) argv.insert(argv.end(), {entry.data(), gateway.data()});
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, sh.c_str(), nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    // posix_spawn may return while the exec is still setting up the new
    // command line; a process found in the files is always past that point.
    for (int i = 0; pid_ > 0 && i < 200 && read_file("/proc/" + std::to_string(pid_) + "/cmdline").empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once the child has ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) status_ = status;
      else if (std::chrono::steady_clock::now() > deadline) break;
      else std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool alive() {
    int status = 0;
    if (status_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool killed_by(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// Not running any more: gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool becomes_gone(pid_t pid) {
  for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return gone(pid);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-singleton-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    dir_ = home_ / ".korvel" / "runtime";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(home_); }

  void write(const char* name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void write_all_four(const std::string& pid_text) {
    write("openclaw.pid", pid_text);
    write("openclaw.port", "18789");
    write("openclaw.token", "t");
    write("openclaw.userkey", "u1:e");
  }
  // Moves the pid file's modification time into the past.
  void age_pid_file(std::chrono::seconds by) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "openclaw.pid").c_str(), times, 0), 0);
  }
  std::set<std::string> present() {
    std::set<std::string> names;
    for (const char* name : {"openclaw.pid", "openclaw.port", "openclaw.token", "openclaw.userkey"}) {
      if (fs::exists(dir_ / name)) names.insert(name);
    }
    return names;
  }

  fs::path home_;
  fs::path dir_;
};

const std::set<std::string> kAllFour = {"openclaw.pid", "openclaw.port", "openclaw.token",
                                        "openclaw.userkey"};

}  // namespace

// ---- tokens ---------------------------------------------------------------------

// The port scan binds 127.0.0.1 only, and the owner check weighs only what a
// connection to 127.0.0.1 reaches: the two agree on every kind of listener.
// A port whose only listener is on ::1, or on :: for IPv6 alone, is free to
// take and nobody's there; one that 127.0.0.1 reaches is neither.
TEST(PortScan, APortIsFreeExactlyWhenNothingThat127001ReachesListensOnIt) {
  struct Case {
    korvel_test_support::ListenAddress address;
    bool free;
  };
  const Case cases[] = {
      {{"::1", false}, true},        {{"::", true}, true},          {{"::", false}, false},
      {{"127.0.0.1", false}, false}, {{"0.0.0.0", false}, false}, {{"::ffff:127.0.0.1", false}, false},
  };
  namespace processes = korvel_process::processes;
  for (const auto& c : cases) {
    const std::string name = c.address.host + (c.address.v6only ? " V6ONLY" : "");
    korvel_test_support::ForeignListener listener(0, c.address);
    const auto port = listener.port();
    EXPECT_EQ(singleton::first_listenable_port(port, port).has_value(), c.free) << name;
    const auto found = processes::holding_of(port, [](pid_t) { return false; });
    EXPECT_EQ(found.holding, c.free ? processes::Holding::Nobody : processes::Holding::Others) << name;
  }
}

TEST(Token, SixtyFourCharactersOfTheAlphabetEachTimeAnew) {
  std::string first = singleton::generate_token();
  std::string second = singleton::generate_token();
  EXPECT_NE(first, second);
  std::map<char, int> counts;
  constexpr int kTokens = 2000;
  for (int i = 0; i < kTokens; ++i) {
    std::string token = i == 0 ? first : singleton::generate_token();
    ASSERT_EQ(token.size(), 64u);
    for (char c : token) {
      ASSERT_NE(singleton::kTokenAlphabet.find(c), std::string_view::npos) << token;
      ++counts[c];
    }
  }
  // Every character turns up, none far more often than the others: a folded
  // index (62 and 63 mapped onto the first letters) would double "A" and "B".
  ASSERT_EQ(counts.size(), 62u);
  const double expected = kTokens * 64.0 / 62.0;
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, expected * 0.6) << c;
    EXPECT_LT(n, expected * 1.5) << c;
  }
}

// ---- bound user key ----------------------------------------------------------------

TEST_F(RuntimeDir, BoundUserKeyIsWrittenUnchangedAndReadTrimmed) {
  EXPECT_FALSE(singleton::read_bound_user_key());

  singleton::write_bound_user_key(dir_, "a much longer key that is replaced");
  singleton::write_bound_user_key(dir_, " u1:ent1 ");
  EXPECT_EQ(read_file(dir_ / "openclaw.userkey"), " u1:ent1 ");
  EXPECT_EQ(singleton::read_bound_user_key(), "u1:ent1");

  write("openclaw.userkey", " \n\t ");
  EXPECT_FALSE(singleton::read_bound_user_key());

  // The directory is created when missing.
  singleton::write_bound_user_key(home_ / "new" / "dir", "k");
  EXPECT_EQ(read_file(home_ / "new" / "dir" / "openclaw.userkey"), "k");

  // A directory in the way is ignored, not reported.
  singleton::write_bound_user_key(home_ / "new" / "dir" / "openclaw.userkey", "k");
}

// ---- publishing ------------------------------------------------------------------------

TEST_F(RuntimeDir, PublishWritesEveryFileAndKeepsTheTokenPrivate) {
  ::umask(0);
  fs::remove_all(home_ / ".korvel");
  std::string token = singleton::generate_token();
  singleton::publish_singleton_files(dir_, 18790, token, 4242, "u1:e");
  EXPECT_EQ(read_file(dir_ / "openclaw.port"), "18790");
  EXPECT_EQ(read_file(dir_ / "openclaw.token"), token);
  EXPECT_EQ(read_file(dir_ / "openclaw.pid"), "4242");
  EXPECT_EQ(read_file(dir_ / "openclaw.userkey"), "u1:e");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "openclaw.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A token file left readable by others is narrowed and replaced whole.
  ASSERT_EQ(::chmod((dir_ / "openclaw.token").c_str(), 0644), 0);
  singleton::publish_singleton_files(dir_, 18789, "short", 7, "u2:e");
  EXPECT_EQ(read_file(dir_ / "openclaw.token"), "short");
  EXPECT_EQ(read_file(dir_ / "openclaw.port"), "18789");
  ASSERT_EQ(::stat((dir_ / "openclaw.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---- process ids ---------------------------------------------------------------------------

TEST(PidText, ParsesTrimmedSignedDecimalAboveOne) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},       {" 4242\n", 4242},     {"\t+4242\r\n", 4242}, {"0004242", 4242},
      {"2147483647", 2147483647},
      {"", std::nullopt},   {"  \n", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt},
      {"1 2", std::nullopt}, {"++5", std::nullopt}, {"+-5", std::nullopt}, {"-+5", std::nullopt},
      {"+", std::nullopt},  {"0", std::nullopt},    {"-0", std::nullopt},  {"+0", std::nullopt},
      {"-5", std::nullopt}, {"-2147483648", std::nullopt}, {"2147483648", std::nullopt},
      {"99999999999", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt},
      // Never init: signalling its group would mean kill(-1), every process.
      {"1", std::nullopt},  {"+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shutdown::parse_pid(c.text), c.pid) << '"' << c.text << '"';
}

TEST(ProcessIdentity, OurGatewayRunsAnInstallsNodeOrCarriesTheRecordedToken) {
  const fs::path root = "/home/u/.korvel/openclaw";
  struct Case {
    const char* what;
    std::optional<std::string> executable;
    std::optional<std::string> token;
    bool ours;
    bool attachable;
  };
  const Case cases[] = {
      {"an install's node", "/home/u/.korvel/openclaw/2026.9.5/node", "other", true, false},
      {"an install's node with the token", "/home/u/.korvel/openclaw/2026.9.5/node", "tok", true, true},
      {"an install's node deleted since", "/home/u/.korvel/openclaw/2026.9.5/node (deleted)", std::nullopt, true,
       false},
      {"any node with the token", "/usr/bin/node", "tok", true, true},
      {"any node with another token", "/usr/bin/node", "tok2", false, false},
      {"any node, no token", "/usr/bin/node", std::nullopt, false, false},
      {"no executable to see, the token", std::nullopt, "tok", true, true},
      {"another program in an install", "/home/u/.korvel/openclaw/2026.9.5/bin/sh", std::nullopt, false, false},
      {"a node in the install root itself", "/home/u/.korvel/openclaw/node", std::nullopt, false, false},
      {"a node two levels down", "/home/u/.korvel/openclaw/2026.9.5/bin/node", std::nullopt, false, false},
      {"a node of another install root", "/home/v/.korvel/openclaw/2026.9.5/node", std::nullopt, false, false},
      {"a relative name", "openclaw/2026.9.5/node", std::nullopt, false, false},
      {"a file named node-like", "/home/u/.korvel/openclaw/2026.9.5/nodejs", std::nullopt, false, false},
  };
  const uid_t me = ::getuid();
  const shutdown::GatewayMarks marks{root, "tok"};
  for (const auto& c : cases) {
    const shutdown::GatewayEvidence process{me, c.executable, c.token};
    EXPECT_EQ(shutdown::is_our_gateway(process, marks, me), c.ours) << c.what;
    EXPECT_EQ(shutdown::is_attachable_gateway(process, marks, me), c.attachable) << c.what;
    // Never another user's, whatever it runs or carries.
    const shutdown::GatewayEvidence theirs{me + 1, c.executable, c.token};
    EXPECT_FALSE(shutdown::is_our_gateway(theirs, marks, me)) << c.what;
  }
  // Without a recorded token only the executable tells; without a home, only the token.
  const shutdown::GatewayEvidence with_token{me, "/usr/bin/node", "tok"};
  EXPECT_FALSE(shutdown::is_our_gateway(with_token, {root, std::nullopt}, me));
  EXPECT_FALSE(shutdown::is_our_gateway({me, "/home/u/.korvel/openclaw/2026.9.5/node", std::nullopt},
                                        {std::nullopt, "tok"}, me));
}

TEST(ProcessIdentity, ReadsOwnerAndCommandLineFromProc) {
  GroupChild gateway("sleep 30", GroupChild::Shape::NamedLikeAGateway);
  ASSERT_GT(gateway.pid(), 0);
  auto identity = korvel_process::processes::read_identity(gateway.pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->owner, ::getuid());
  EXPECT_EQ(identity->argv, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30\n:", "/opt/rt/openclaw.mjs", "gateway"}));
  pid_t gone_pid = -1;
  {
    GroupChild done("exit 0");
    ASSERT_TRUE(done.wait_exit());
    gone_pid = done.pid();
  }
  EXPECT_FALSE(korvel_process::processes::read_identity(gone_pid));
}

// ---- orphan clean-up --------------------------------------------------------------------------

TEST_F(RuntimeDir, CleanupStopsTheRecordedGatewayGroupAndRemovesAllFour) {
  GroupChild gateway("sleep 30");
  ASSERT_GT(gateway.pid(), 0);
  write_all_four(" +" + std::to_string(gateway.pid()) + " \n");
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_TRUE(killed_by(gateway.wait_exit(), SIGTERM));
  EXPECT_TRUE(present().empty());
}

TEST_F(RuntimeDir, CleanupKillsAGroupThatIgnoresSigterm) {
  // The shell and its background child both ignore SIGTERM.
  GroupChild gateway("trap '' TERM; sleep 30 & echo $! > '" + (home_ / "member").string() +
                     "'; wait");
  ASSERT_GT(gateway.pid(), 0);
  for (int i = 0; i < 3000 && read_file(home_ / "member").empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t member = std::stoi(read_file(home_ / "member"));
  write_all_four(std::to_string(gateway.pid()));

  auto start = std::chrono::steady_clock::now();
  singleton::cleanup_orphan_runtime(dir_);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, 500ms);  // SIGTERM first, SIGKILL only after the pause
  EXPECT_TRUE(killed_by(gateway.wait_exit(), SIGKILL));
  EXPECT_TRUE(becomes_gone(member));
  EXPECT_TRUE(present().empty());
}

TEST_F(RuntimeDir, CleanupLeavesAProcessThatIsNotAGatewayAlone) {
  // Its number was reused by a program that is no gateway.
  GroupChild stranger("sleep 30", GroupChild::Shape::Other);
  ASSERT_GT(stranger.pid(), 0);
  write_all_four(std::to_string(stranger.pid()));
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_TRUE(stranger.alive());
  EXPECT_FALSE(stranger.wait_exit(300ms));
  EXPECT_TRUE(present().empty());
}

TEST_F(RuntimeDir, CleanupLeavesAProgramThatOnlyNamesItselfAGatewayAlone) {
  // A program of this user whose arguments read like the gateway command:
  // neither run by an install's node nor started with the recorded token.
  GroupChild impostor("sleep 30", GroupChild::Shape::NamedLikeAGateway);
  ASSERT_GT(impostor.pid(), 0);
  write_all_four(std::to_string(impostor.pid()));
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_TRUE(impostor.alive());
  EXPECT_FALSE(impostor.wait_exit(300ms));
  EXPECT_TRUE(present().empty());
}

TEST_F(RuntimeDir, CleanupStopsOurGatewayWhateverItCallsItself) {
  // The gateway renames itself over its whole command line soon after it
  // starts; what it runs and what our start gave it stay.
  enum class Program { InstallNode, InstallNodeDeletedSince, Elsewhere };
  struct Case {
    const char* what;
    Program program;
    bool keeps_command_line;
    const char* started_with_token;
    bool stopped;
  };
  const Case cases[] = {
      {"the install's node, titled", Program::InstallNode, false, "other", true},
      {"the install's node, as started", Program::InstallNode, true, "other", true},
      {"the install's node, the install removed since", Program::InstallNodeDeletedSince, false, "other", true},
      {"a developer checkout's node, started with the recorded token", Program::Elsewhere, false, "t", true},
      {"another node, titled, another token", Program::Elsewhere, false, "other", false},
      {"another node named like the gateway, another token", Program::Elsewhere, true, "other", false},
  };
  for (const auto& c : cases) {
    korvel_test_support::FakeGatewayProcess::Options options{.token = c.started_with_token};
    if (c.keeps_command_line) options.env.emplace_back("FAKE_NODE_KEEP_COMMAND_LINE", "1");
    if (c.program != Program::Elsewhere) {
      korvel_test_support::install_fake_node_program(install_dir() / "node");
      options.program = (install_dir() / "node").string();
    }
    korvel_test_support::FakeGatewayProcess gateway(options);
    if (c.program == Program::InstallNodeDeletedSince) fs::remove_all(install_dir());
    write_all_four(std::to_string(gateway.pid()));
    singleton::cleanup_orphan_runtime(dir_);
    const auto status = gateway.wait_exit(c.stopped ? 5000ms : 300ms);
    if (c.stopped) {
      EXPECT_TRUE(killed_by(status, SIGTERM)) << c.what;
    } else {
      EXPECT_FALSE(status) << c.what;
    }
    EXPECT_TRUE(present().empty()) << c.what;
    fs::remove_all(install_dir());
  }
}

TEST_F(RuntimeDir, CleanupLeavesAGatewayOfAnotherUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::setpgid(0, 0);
    if (::setgid(48213) != 0 || ::setuid(48213) != 0) ::_exit(10);
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30\n:", "/opt/rt/openclaw.mjs", "gateway", nullptr);
    ::_exit(11);
  }
  // From this side too: the child may not have run yet when its group is signalled.
  ::setpgid(other, other);
  std::this_thread::sleep_for(100ms);  // past the exec
  write_all_four(std::to_string(other));
  singleton::cleanup_orphan_runtime(dir_);
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
  ::kill(-other, SIGKILL);
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(present().empty());
}

TEST_F(RuntimeDir, CleanupStopsTheGatewayAfterTheWallClockWasStepped) {
  GroupChild gateway("sleep 30");
  ASSERT_GT(gateway.pid(), 0);
  write_all_four(std::to_string(gateway.pid()));
  // The wall clock stepped an hour forward since the file was written: the
  // boot time the system reports moved with it, so the gateway's start reads an
  // hour later than it was, as if the file were an hour older than the process.
  age_pid_file(1h);
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_TRUE(killed_by(gateway.wait_exit(), SIGTERM));
  EXPECT_TRUE(present().empty());
}

TEST_F(RuntimeDir, CleanupFileHandlingWithoutALiveProcess) {
  // An exited (and reaped) process: nothing to signal, all four files go.
  pid_t dead = -1;
  {
    GroupChild done("exit 0");
    ASSERT_TRUE(done.wait_exit());
    dead = done.pid();
  }
  write_all_four(std::to_string(dead));
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_TRUE(present().empty());

  // No pid file: nothing changes.
  write("openclaw.port", "1");
  write("openclaw.token", "t");
  write("openclaw.userkey", "k");
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_EQ(present(), (std::set<std::string>{"openclaw.port", "openclaw.token", "openclaw.userkey"}));

  // A pid that does not parse, or is not above 1: only the pid file goes.
  for (const char* text : {"abc", "0", "-7", "", "1"}) {
    write_all_four(text);
    singleton::cleanup_orphan_runtime(dir_);
    EXPECT_EQ(present(), (std::set<std::string>{"openclaw.port", "openclaw.token", "openclaw.userkey"}))
        << '"' << text << '"';
  }

  // A pid file that cannot be read (here: not text) leaves everything.
  write_all_four("12\xFF");
  singleton::cleanup_orphan_runtime(dir_);
  EXPECT_EQ(present(), kAllFour);
}

// A FIFO left where one of the singleton files goes never holds up a start or
// a stop: reads take regular files only and do not wait to open, and the
// writes put a regular file in its place.
TEST_F(RuntimeDir, AFifoInPlaceOfASingletonFileHoldsNothingUp) {
  for (const char* name : {"openclaw.pid", "openclaw.port", "openclaw.token", "openclaw.userkey"}) {
    SCOPED_TRACE(name);
    write_all_four("999999999");
    fs::remove(dir_ / name);
    ASSERT_TRUE(korvel_test_support::make_fifo(dir_ / name));
    const bool prompt = korvel_test_support::finishes_promptly(dir_ / name, [&] {
      (void)korvel_openclaw_runtime::endpoint::try_attach_existing();
      (void)singleton::read_bound_user_key();
      (void)shutdown::shutdown_singleton();
      singleton::cleanup_orphan_runtime(dir_);
      (void)shutdown::read_pid_file(dir_ / "openclaw.pid");
      singleton::publish_singleton_files(dir_, 18790, "t", 4242, "u1:e");
    });
    EXPECT_TRUE(prompt) << "a FIFO held it up";
    EXPECT_TRUE(fs::is_regular_file(dir_ / name));
    EXPECT_EQ(read_file(dir_ / "openclaw.pid"), "4242");
    EXPECT_EQ(read_file(dir_ / "openclaw.port"), "18790");
    for (const char* each : {"openclaw.pid", "openclaw.port", "openclaw.token", "openclaw.userkey"}) {
      fs::remove(dir_ / each);
    }
  }
}

TEST_F(RuntimeDir, AStopRequestDuringThePauseAbandonsTheCleanup) {
  // The shell says when its trap is set: a SIGTERM before that would end it.
  GroupChild gateway("trap '' TERM; echo > '" + (home_ / "trapped").string() + "'; while :; do sleep 1; done");
  ASSERT_GT(gateway.pid(), 0);
  for (int i = 0; i < 3000 && !fs::exists(home_ / "trapped"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(home_ / "trapped"));
  write_all_four(std::to_string(gateway.pid()));
  std::stop_source source;
  std::jthread requester([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  singleton::cleanup_orphan_runtime(dir_, source.get_token());
  requester.join();
  // SIGTERM was ignored and no SIGKILL followed; the files stay for the next attempt.
  EXPECT_FALSE(gateway.wait_exit(700ms));
  EXPECT_EQ(present(), kAllFour);
}

// ---- shutdown after an identity change ------------------------------------------------------

TEST_F(RuntimeDir, ShutdownStopsTheGatewayAndKeepsTheUserKey) {
  GroupChild gateway("sleep 30");
  ASSERT_GT(gateway.pid(), 0);
  write_all_four(std::to_string(gateway.pid()) + "\n");
  ASSERT_TRUE(shutdown::shutdown_singleton());
  EXPECT_TRUE(killed_by(gateway.wait_exit(), SIGTERM));
  EXPECT_EQ(present(), std::set<std::string>{"openclaw.userkey"});
}

TEST_F(RuntimeDir, ShutdownRemovesPortAndTokenWhateverThePidFileHolds) {
  for (std::optional<std::string> pid_text : {std::optional<std::string>("letters"),
                                              std::optional<std::string>("0"),
                                              std::optional<std::string>()}) {
    write_all_four("x");
    if (pid_text) write("openclaw.pid", *pid_text);
    else fs::remove(dir_ / "openclaw.pid");
    ASSERT_TRUE(shutdown::shutdown_singleton());
    EXPECT_EQ(present(), std::set<std::string>{"openclaw.userkey"});
  }

  GroupChild stranger("sleep 30", GroupChild::Shape::Other);
  write_all_four(std::to_string(stranger.pid()));
  age_pid_file(10min);
  ASSERT_TRUE(shutdown::shutdown_singleton());
  EXPECT_TRUE(stranger.alive());
  EXPECT_EQ(present(), std::set<std::string>{"openclaw.userkey"});
}

// ---- spawn lock ---------------------------------------------------------------------------

TEST_F(RuntimeDir, LockIsBusyForASecondHolderInThisProcess) {
  ::umask(0);
  fs::remove_all(home_ / ".korvel");
  auto first = singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "openclaw.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  auto second = singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  // Moving the lock keeps it held; dropping it releases it.
  auto moved = std::move(**first);
  first->reset();
  EXPECT_FALSE(singleton::SpawnLock::try_acquire()->has_value());
  { auto gone_with_scope = std::move(moved); }
  auto third = singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  EXPECT_TRUE(fs::exists(dir_ / "openclaw.lock"));
}

TEST_F(RuntimeDir, LockHeldByAnotherProcessIsBusyAtOnce) {
  write("openclaw.lock", "kept");
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);  // so that the parent's close ends the read below
    auto lock = singleton::SpawnLock::try_acquire();
    char held = lock && lock->has_value() ? 'L' : 'x';
    (void)!::write(to_parent[1], &held, 1);
    char go;
    (void)!::read(to_child[0], &go, 1);  // hold until the parent is done
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(to_parent[0], &held, 1), 1);
  ASSERT_EQ(held, 'L');

  auto start = std::chrono::steady_clock::now();
  auto busy = singleton::SpawnLock::try_acquire();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto free = singleton::SpawnLock::try_acquire();
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->has_value());
  EXPECT_EQ(read_file(dir_ / "openclaw.lock"), "kept");  // never truncated
  for (int fd : {to_parent[0], to_parent[1], to_child[0]}) ::close(fd);
}

TEST_F(RuntimeDir, LockFileThatCannotBeOpenedIsAnIoError) {
  fs::create_directory(dir_ / "openclaw.lock");
  auto lock = singleton::SpawnLock::try_acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), OpenclawRuntimeError::Kind::Io);
  EXPECT_EQ(lock.error().text(), "io error: Is a directory (os error 21)");

  // The runtime directory cannot be created under a file.
  fs::remove_all(home_ / ".korvel");
  std::ofstream(home_ / ".korvel") << "file";
  auto blocked = singleton::SpawnLock::try_acquire();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), OpenclawRuntimeError::Kind::Io);
}

TEST(NoHome, LockAndShutdownFailAndTheBoundKeyIsNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  ::unsetenv("HOME");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(48213) != 0) ::_exit(10);
    auto lock = singleton::SpawnLock::try_acquire();
    if (lock || lock.error().text() != "io error: home dir not found") ::_exit(1);
    auto down = shutdown::shutdown_singleton();
    if (down || down.error().kind() != OpenclawRuntimeError::Kind::Io ||
        down.error().text() != "io error: home dir not found") {
      ::_exit(2);
    }
    if (singleton::read_bound_user_key()) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
