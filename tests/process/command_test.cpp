// Child processes with /bin/sh and coreutils as the children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "held_start.hpp"
#include "korvel/process/command.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel_process::Clock;
using korvel_process::ExitStatus;
using korvel_process::Stdio;
using korvel_process::WaitError;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

korvel_process::Command sh(const std::string& script) { return korvel_process::command("/bin/sh").arg("-c").arg(script); }

std::string run_out(const korvel_process::Command& cmd) {
  auto out = cmd.output({}, Clock::now() + 60s);
  EXPECT_TRUE(out) << out.error().text();
  return out ? out->out : std::string();
}

// The process state letter from /proc (R, S, Z, ...), or 0 when there is no such process.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (proc_state(pid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return proc_state(pid) == 0;
}

}  // namespace

TEST(Command, StandardInputIsTheNullDevice) {
  EXPECT_EQ(run_out(sh("readlink /proc/$$/fd/0; cat; echo end")), "/dev/null\nend\n");
}

TEST(Command, ProgramAsTextOrPathBehavesAlike) {
  std::string text = "echo";
  fs::path path = "/bin/echo";
  EXPECT_EQ(run_out(korvel_process::command(text).arg("a")), "a\n");
  EXPECT_EQ(run_out(korvel_process::command("echo").arg("b")), "b\n");
  EXPECT_EQ(run_out(korvel_process::command(std::string_view("echo")).arg("c")), "c\n");
  EXPECT_EQ(run_out(korvel_process::command(path).arg("d")), "d\n");
  auto cmd = korvel_process::command(path);
  EXPECT_EQ(cmd.program(), path);
  EXPECT_TRUE(cmd.arguments().empty());
  EXPECT_TRUE(cmd.env_ops().empty());
  EXPECT_EQ(cmd.stdout_target().kind(), Stdio::Kind::Inherit);
  EXPECT_EQ(cmd.stderr_target().kind(), Stdio::Kind::Inherit);
  EXPECT_FALSE(cmd.in_new_process_group());
  EXPECT_FALSE(cmd.working_dir());
}

TEST(Command, EnvironmentChangesApplyInOrderOnTopOfOurs) {
  ::setenv("KORVEL_T_A", "original", 1);
  ::setenv("KORVEL_T_B", "kept", 1);
  ::unsetenv("KORVEL_T_C");
  auto cmd = sh("echo \"${KORVEL_T_A-unset}|${KORVEL_T_B-unset}|${KORVEL_T_C-unset}|${KORVEL_T_D-unset}\"");
  cmd.env("KORVEL_T_A", "set first").env_remove("KORVEL_T_A");
  cmd.env("KORVEL_T_C", "one").env("KORVEL_T_C", "two");
  cmd.env_remove("KORVEL_T_D").env("KORVEL_T_D", "back");
  EXPECT_EQ(cmd.env_value("KORVEL_T_A"), std::nullopt);
  EXPECT_EQ(cmd.env_value("KORVEL_T_C"), std::optional<std::string>("two"));
  EXPECT_EQ(run_out(cmd), "unset|kept|two|back\n");
  // Our own environment is untouched.
  EXPECT_STREQ(::getenv("KORVEL_T_A"), "original");

  auto cleared = korvel_process::command("/usr/bin/env").env("EARLY", "dropped").env_clear().env("ONLY", "1");
  EXPECT_EQ(run_out(cleared), "ONLY=1\n");
}

TEST(Command, ProgramNameIsLookedUpInTheChildsPath) {
  TempDir dir;
  fs::path tool = dir.path() / "korvel-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho found \"$1\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(run_out(korvel_process::command("korvel-test-tool").arg("x").env("PATH", dir.path().string() + ":/bin")),
            "found x\n");

  auto missing = korvel_process::command("korvel-no-such-program-xyz").spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  auto bad_dir = korvel_process::command("/bin/true").current_dir(dir.path() / "missing").spawn();
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(bad_dir.error().is(std::errc::no_such_file_or_directory));
}

TEST(Command, StreamsGoToFilesPipesOrNowhere) {
  TempDir dir;
  fs::path log = dir.path() / "out.log";
  fs::path errlog = dir.path() / "err.log";
  std::ofstream(log) << "old content that must go\n";
  auto run = [&](korvel_process::Command cmd) {
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error().text();
    auto status = child->wait({}, Clock::now() + 60s);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->success());
  };
  run(sh("echo out1; echo err1 >&2").stdout_to(Stdio::truncate_to(log)).stderr_to(Stdio::append_to(errlog, 0600)));
  run(sh("echo out2; echo err2 >&2").stdout_to(Stdio::append_to(log)).stderr_to(Stdio::append_to(errlog)));
  EXPECT_EQ(read_file(log), "out1\nout2\n");
  EXPECT_EQ(read_file(errlog), "err1\nerr2\n");
  EXPECT_EQ(fs::status(errlog).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An open file handed over to the command.
  fs::path handed = dir.path() / "handed.log";
  int fd = ::open(handed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  run(sh("echo via fd >&2").stderr_to(Stdio::from_fd(korvel_process::Fd(fd))).stdout_to(Stdio::null()));
  EXPECT_EQ(read_file(handed), "via fd\n");

  // Pipes, read by the caller; the working directory is the one asked for.
  auto child = sh("pwd; echo e >&2").current_dir(dir.path()).stdout_to(Stdio::piped()).stderr_to(Stdio::null()).spawn();
  ASSERT_TRUE(child);
  auto pipe = child->take_stdout();
  ASSERT_TRUE(pipe && *pipe);
  EXPECT_FALSE(child->take_stderr());
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe->get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, fs::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(child->wait());

  // A file that cannot be opened fails the spawn, and nothing runs.
  auto bad = sh("echo x").stdout_to(Stdio::append_to(dir.path() / "no" / "such" / "dir.log")).spawn();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(std::errc::no_such_file_or_directory));
}

TEST(Command, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor leaked by someone else (no close-on-exec) stays out of the child.
  int leaked = ::dup2(2, 57);
  ASSERT_EQ(leaked, 57);
  // Ignored and blocked signals of ours are not passed on.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);

  EXPECT_EQ(run_out(korvel_process::command("ls").arg("/proc/self/fd")), "0\n1\n2\n3\n");
  std::string status = run_out(korvel_process::command("cat").arg("/proc/self/status"));
  // The mask of signals 1..31 (glibc keeps its two internal real-time signals
  // ignored in every child it spawns; no program uses them).
  auto classic_signals = [&](const std::string& field) {
    auto at = status.find(field + ":\t");
    EXPECT_NE(at, std::string::npos) << field;
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7FFFFFFFull;  // bit n-1 is signal n
  };
  EXPECT_EQ(classic_signals("SigBlk"), 0u) << status;
  EXPECT_EQ(classic_signals("SigIgn"), 0u) << status;
  ::close(leaked);
}

TEST(Command, NewProcessGroupIsLedByTheChild) {
  // Field 5 of /proc/PID/stat is the process group.
  const std::string script = "cut -d' ' -f5 /proc/$$/stat";
  auto own = sh(script).output();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->out, std::to_string(::getpgrp()) + "\n");

  auto child = sh("echo $$; " + script).new_process_group().stdout_to(Stdio::piped()).spawn();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->leads_process_group());
  auto out = child->wait_with_output({}, Clock::now() + 60s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, std::to_string(child->id()) + "\n" + std::to_string(child->id()) + "\n");

  // Signalling the group reaches the grandchildren too.
  auto parent = sh("sleep 30 & echo $!; wait").new_process_group().stdout_to(Stdio::piped()).spawn();
  ASSERT_TRUE(parent);
  auto pipe = parent->take_stdout();
  std::string line;
  char c;
  while (::read(pipe->get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  ASSERT_NE(proc_state(grandchild), 0);
  ASSERT_TRUE(parent->kill_group(SIGTERM));
  auto status = parent->wait({}, Clock::now() + 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), std::optional<int>(SIGTERM));
  auto until = Clock::now() + 30s;
  while (Clock::now() < until && proc_state(grandchild) != 0 && proc_state(grandchild) != 'Z') {
    std::this_thread::sleep_for(10ms);
  }
  char state = proc_state(grandchild);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;

  // A child in our own group may not be signalled as a group.
  auto same = korvel_process::command("/bin/true").spawn();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->kill_group(SIGTERM));
  EXPECT_TRUE(same->wait());
}

TEST(Command, ExitStatusReadsLikeAShell) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string text;
  };
  for (const Case& c : {Case{"exit 0", 0, std::nullopt, "exit status: 0"},
                        Case{"exit 3", 3, std::nullopt, "exit status: 3"},
                        Case{"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
                        Case{"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"}}) {
    auto out = sh(c.script).output();
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.code(), c.code) << c.script;
    EXPECT_EQ(out->status.signal(), c.signal) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
    EXPECT_EQ(out->status.text(), c.text) << c.script;
  }
}

TEST(Child, TryWaitDoesNotBlockAndWaitRemembersTheStatus) {
  auto child = sh("sleep 0.3; exit 4").spawn();
  ASSERT_TRUE(child);
  auto now = child->try_wait();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  auto status = child->wait({}, Clock::now() + 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), std::optional<int>(4));
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *status);
  EXPECT_EQ(child->wait().value(), *status);
  // A reaped child is never signalled.
  EXPECT_TRUE(child->kill(SIGKILL));
}

TEST(Child, WaitEndsPromptlyOnStopAndLeavesTheChildRunning) {
  auto child = korvel_process::command("sleep").arg("30").spawn();
  ASSERT_TRUE(child);
  std::stop_source stop;
  Clock::time_point asked;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    asked = Clock::now();
    stop.request_stop();
  });
  auto waited = child->wait(stop.get_token());
  auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, WaitError::Kind::StopRequested);
  EXPECT_TRUE(waited.error().abandoned());
  EXPECT_LT(returned - asked, 10s);  // the child would sleep on: any bound tells
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);

  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = child->wait({}, Clock::now() + 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
}

TEST(Child, WaitGivesUpAtTheDeadline) {
  auto child = korvel_process::command("sleep").arg("30").spawn();
  ASSERT_TRUE(child);
  auto start = Clock::now();
  auto waited = child->wait({}, start + 300ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, WaitError::Kind::DeadlinePassed);
  EXPECT_EQ(waited.error().text(), "deadline has elapsed");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 20s);  // the child sleeps 30 s
  child->kill(SIGKILL);
  EXPECT_TRUE(child->wait());
}

TEST(Child, OutputCapturesBothLargeStreamsWhole) {
  // Standard error is filled first: a reader that drained standard output to
  // its end before touching standard error would hang here.
  auto out = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o; "
                "echo tail >&2; exit 7")
                 .output({}, Clock::now() + 60s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->status.code(), std::optional<int>(7));
  ASSERT_EQ(out->out.size(), 5000000u);
  EXPECT_EQ(out->out.find_first_not_of('o'), std::string::npos);
  ASSERT_EQ(out->err.size(), 3000005u);
  EXPECT_EQ(out->err.substr(0, 3000000).find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(out->err.substr(3000000), "tail\n");
}

TEST(Child, AbandonedOutputKillsAndReapsTheChild) {
  for (bool by_deadline : {true, false}) {
    auto child = sh("echo partial; exec sleep 30").stdout_to(Stdio::piped()).stderr_to(Stdio::piped()).spawn();
    ASSERT_TRUE(child);
    pid_t pid = child->id();
    std::stop_source stop;
    std::jthread stopper;
    if (!by_deadline) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    auto start = Clock::now();
    auto out = child->wait_with_output(stop.get_token(), by_deadline ? std::optional(start + 300ms) : std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, by_deadline ? WaitError::Kind::DeadlinePassed : WaitError::Kind::StopRequested);
    EXPECT_LT(Clock::now() - start, 20s);  // the child sleeps 30 s
    // Killed and reaped: the process is gone, not a zombie.
    EXPECT_EQ(proc_state(pid), 0) << by_deadline;
    auto status = child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal(), std::optional<int>(SIGKILL));
  }
}

TEST(Child, DroppedChildIsReapedNotKilled) {
  pid_t finished;
  pid_t running;
  {
    auto quick = korvel_process::command("/bin/true").spawn();
    ASSERT_TRUE(quick);
    finished = quick->id();
    auto slow = korvel_process::command("sleep").arg("0.5").spawn();
    ASSERT_TRUE(slow);
    running = slow->id();
  }
  // The running one keeps running after its handle is gone...
  char state = proc_state(running);
  EXPECT_TRUE(state == 'S' || state == 'R') << state;
  // ...and neither stays a zombie once it has exited.
  EXPECT_TRUE(gone_within(finished, 30s));
  EXPECT_TRUE(gone_within(running, 30s));

  // Many at once, through the one reaper.
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; ++i) {
    auto child = korvel_process::command("/bin/sh").arg("-c").arg("sleep 0.$(($$ % 3))").spawn();
    ASSERT_TRUE(child);
    pids.push_back(child->id());
  }
  for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 30s)) << pid;
}

TEST(Child, HeldChildRunsItsProgramOnlyOnceReleased) {
  TempDir dir;
  const fs::path ran = dir.path() / "ran";
  // The program says what it is and what it reads: the same process id as
  // the handle, its own arguments, standard input from /dev/null.
  auto cmd = korvel_process::command("sh").arg("-c").arg(
      "echo \"$$ $0 $1 $(readlink /proc/$$/fd/0)\" > \"$1\"; cat; echo end >> \"$1\"");
  cmd.arg("program-name").arg(ran.string());
  cmd.held_until_released().new_process_group();
  auto child = cmd.spawn();
  ASSERT_TRUE(child) << child.error().text();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(ran)) << "the program ran before it was released";
  ASSERT_TRUE(child->release());
  auto status = child->wait({}, Clock::now() + 60s);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_file(ran),
            std::to_string(child->id()) + " program-name " + ran.string() + " /dev/null\nend\n");
  EXPECT_TRUE(child->release()) << "a second release is nothing to do";

  // The environment reaches the program exactly as set: nothing added (no
  // PWD), nothing dropped (names that are no shell names included), in order.
  const fs::path env_out = dir.path() / "env";
  auto env_cmd = korvel_process::command("env");
  env_cmd.env_clear().env("ODD.NAME", "1").env("B", "two words").env("A", "");
  env_cmd.stdout_to(Stdio::truncate_to(env_out)).held_until_released();
  auto env_child = env_cmd.spawn();
  ASSERT_TRUE(env_child) << env_child.error().text();
  ASSERT_TRUE(env_child->release());
  ASSERT_TRUE(env_child->wait({}, Clock::now() + 60s));
  EXPECT_EQ(read_file(env_out), "ODD.NAME=1\nB=two words\nA=\n");
}

TEST(Child, HeldChildThatIsNeverReleasedNeverRunsItsProgram) {
  TempDir dir;
  const fs::path ran = dir.path() / "ran";
  pid_t pid;
  {
    auto child = sh("touch '" + ran.string() + "'").held_until_released().spawn();
    ASSERT_TRUE(child) << child.error().text();
    pid = child->id();
  }
  // Its handle went, and with it the only way to release it: it ends by
  // itself, and the reaper collects it.
  EXPECT_TRUE(gone_within(pid, 30s));
  EXPECT_FALSE(fs::exists(ran));

  // A program that could not be started fails the spawn as it would unheld.
  for (const char* program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    auto missing = korvel_process::command(program).held_until_released().spawn();
    ASSERT_FALSE(missing) << program;
    EXPECT_EQ(missing.error().code.value(), ENOENT) << program;
  }
  const fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // No execute bit at all: refused even to root.
  auto refused = korvel_process::command(plain).held_until_released().spawn();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.value(), EACCES);
}

// Nothing runs before a held child's program that could read the program's
// environment: settings meant for some interpreter of the user's neither stop
// the start nor add a word to what the program writes.
TEST(Child, HeldStartIgnoresTheChildsEnvironment) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"PERL5OPT", "-MDevel::NotInstalled"},
      {"PERL_UNICODE", "SDA"},
      {"PERL5OPT", "-CSD"},
      {"LC_ALL", "xx_YY.UTF-8"},  // a locale that is not installed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path err = dir.path() / "err";
    auto cmd = sh("printf '%s' \"$1\"").arg("sh").arg("ran");
    cmd.env(c.key, c.value).stdout_to(Stdio::truncate_to(out)).stderr_to(Stdio::truncate_to(err));
    auto child = cmd.held_until_released().spawn();
    ASSERT_TRUE(child) << child.error().text();
    auto released = child->release();
    EXPECT_TRUE(released) << released.error().text();
    auto status = child->wait({}, Clock::now() + 10s);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->text(), "exit status: 0");
    EXPECT_EQ(read_file(out), "ran");
    EXPECT_EQ(read_file(err), "");
  }
}

// A program the kernel will not run fails the start with the kernel's own
// error, held or not, and nothing of it runs: no shell steps in for a file of
// no format the kernel knows. A held child that gets such an error reports it
// when released, never as an exit status found later.
TEST(Child, ProgramTheKernelRefusesFailsTheStartWithItsError) {
  TempDir dir;
  const fs::path ran = dir.path() / "ran";
  auto executable = [&](const char* name, const std::string& text) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  struct Case {
    fs::path program;
    int error;
    std::string text;
  };
  const Case cases[] = {
      {executable("no-format", "touch '" + ran.string() + "'\n"), ENOEXEC, "Exec format error (os error 8)"},
      {executable("no-interpreter", "#!/nonexistent/interpreter\n"), ENOENT,
       "No such file or directory (os error 2)"},
      {dir.path(), EACCES, "Permission denied (os error 13)"},
  };
  for (bool held : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((held ? "held " : "unheld ") + c.program.string());
      auto child = korvel_process::command(c.program).held_until_released(held).spawn();
      std::optional<korvel_process::IoError> error;
      if (!child) {
        error = child.error();
      } else {
        // Held: the spawn may succeed, and the release must say what happened.
        ASSERT_TRUE(held) << "an unheld spawn of a program that cannot run succeeded";
        auto released = child->release();
        if (!released) error = released.error();
        auto status = child->wait({}, Clock::now() + 10s);
        ASSERT_TRUE(status) << status.error().text();
      }
      if (!error) {
        ADD_FAILURE() << "the start of a program that cannot run succeeded";
        continue;
      }
      EXPECT_EQ(error->code.value(), c.error);
      EXPECT_EQ(error->text(), c.text);
    }
  }
  EXPECT_FALSE(fs::exists(ran)) << "a file the kernel refused ran under a shell";
}

// The helper a held child starts as is found beside the program, or where the
// install puts it; without it a held start fails naming the helper and where
// it was looked for, never the program it was to start.
TEST(HeldStart, HelperIsFoundBesideTheProgramOrWhereTheInstallPutsIt) {
  namespace held_start = korvel_process::held_start;
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path beside = bin / KORVEL_HELD_START_NAME;
  const fs::path installed = (bin / KORVEL_HELD_START_FROM_BIN / KORVEL_HELD_START_NAME).lexically_normal();
  fs::create_directories(bin);
  fs::create_directories(installed.parent_path());

  auto missing = held_start::find_beside(bin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ENOENT);
  EXPECT_EQ(missing.error().text(), "the held-start helper korvel-held-start is missing: not at " + beside.string() +
                                        " nor at " + installed.string());

  // A file of that name that cannot be run is no helper.
  std::ofstream(installed) << "";
  EXPECT_FALSE(held_start::find_beside(bin));

  fs::copy_file(KORVEL_HELD_START_FILE, installed, fs::copy_options::overwrite_existing);
  auto found = held_start::find_beside(bin);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, installed);

  fs::copy_file(KORVEL_HELD_START_FILE, beside);
  found = held_start::find_beside(bin);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, beside);
}

// A group leader that ends while a member of its group runs: the reaper tells
// the handle how the leader ended without collecting it, so its id, and with
// it the group's, stays reserved and the whole group can still be signalled;
// once the leader is collected the group is not signalled any more.
TEST(Child, AWatchedChildIsToldOfItsEndAndKeepsItsGroupUntilCollected) {
  auto leader = sh("sleep 30 & echo $!; exec sleep 30").new_process_group().stdout_to(Stdio::piped()).spawn();
  ASSERT_TRUE(leader);
  auto pipe = leader->take_stdout();
  std::string line;
  char c;
  while (::read(pipe->get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t member = std::stoi(line);

  auto told = std::make_shared<std::promise<ExitStatus>>();
  leader->watch_end([told](const ExitStatus& status) { told->set_value(status); });
  EXPECT_FALSE(leader->ended());
  ASSERT_TRUE(leader->kill(SIGKILL));
  auto heard = told->get_future();
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(heard.get().signal(), std::optional<int>(SIGKILL));
  ASSERT_TRUE(leader->ended());
  EXPECT_EQ(leader->ended()->signal(), std::optional<int>(SIGKILL));
  // Told, not collected: the leader is a zombie and its member still runs.
  EXPECT_EQ(proc_state(leader->id()), 'Z');
  char state = proc_state(member);
  EXPECT_TRUE(state == 'S' || state == 'R') << state;

  ASSERT_TRUE(leader->kill_group(SIGKILL));
  auto until = Clock::now() + 30s;
  while (Clock::now() < until && proc_state(member) != 0 && proc_state(member) != 'Z') {
    std::this_thread::sleep_for(10ms);
  }
  state = proc_state(member);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
  auto status = leader->wait({}, Clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), std::optional<int>(SIGKILL));
  EXPECT_EQ(proc_state(leader->id()), 0);
}

// Once collected, a child's id (and the group of that number) may be another's:
// a group signal is refused, watched or not; the status stays known.
TEST(Child, AGroupSignalIsRefusedOnceTheLeaderIsCollected) {
  for (bool watched : {false, true}) {
    auto child = korvel_process::command("/bin/true").new_process_group().spawn();
    ASSERT_TRUE(child);
    if (watched) child->watch_end();
    ASSERT_TRUE(child->wait({}, Clock::now() + 30s));
    EXPECT_FALSE(child->kill_group(SIGTERM)) << watched;
    ASSERT_TRUE(child->ended()) << watched;
    EXPECT_TRUE(child->ended()->success()) << watched;
  }
}

// A watched child dropped before it ends is still collected, and still told.
TEST(Child, ADroppedWatchedChildIsCollectedAndTold) {
  auto told = std::make_shared<std::promise<ExitStatus>>();
  pid_t pid = -1;
  {
    auto child = korvel_process::command("sleep").arg("0.3").spawn();
    ASSERT_TRUE(child);
    pid = child->id();
    child->watch_end([told](const ExitStatus& status) { told->set_value(status); });
  }
  auto heard = told->get_future();
  ASSERT_EQ(heard.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(heard.get().success());
  EXPECT_TRUE(gone_within(pid, 30s));
}
