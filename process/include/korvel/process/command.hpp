#pragma once

// Child processes on posix_spawn.
//
// `command(program)` gives a Command whose standard input is /dev/null and
// whose everything else (arguments aside) is inherited: environment, working
// directory, standard output and error, process group. Callers add what they
// need, then spawn it.
//
// Every child is reaped: waiting reaps it, and a Child dropped before its exit
// was collected hands its process id to a process-wide reaper thread, which
// collects the exit status whenever it comes. Dropping a Child never signals
// the process: a child may deliberately outlive its handle. The same thread
// can watch a child its handle still owns: it then learns of the end without
// collecting it (see Child::watch_end).
//
// Every wait takes a std::stop_token and an optional deadline, and blocks in the
// kernel (a pidfd and an eventfd under poll), never polling on a timer.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/fd.hpp"
#include "korvel/common/io_error.hpp"

namespace korvel_process {

using korvel_common::IoError;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// An owned file descriptor, closed on destruction.
using Fd = korvel_common::Fd;

// How a process ended, as a shell reports it: an exit code, or the signal that
// terminated it.
class ExitStatus {
 public:
  // From the status word of waitpid.
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

  // Exited with code 0.
  [[nodiscard]] bool success() const;
  // The exit code when the process exited normally.
  [[nodiscard]] std::optional<int> code() const;
  // The terminating signal when a signal ended the process.
  [[nodiscard]] std::optional<int> signal() const;
  [[nodiscard]] bool core_dumped() const;
  [[nodiscard]] int raw() const { return status_; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  explicit ExitStatus(int status) : status_(status) {}
  int status_ = 0;
};

// Why a wait ended without an exit status.
struct WaitError {
  enum class Kind { StopRequested, DeadlinePassed, Io };
  Kind kind = Kind::Io;
  std::optional<IoError> io;  // for Kind::Io

  static WaitError stop_requested() { return {Kind::StopRequested, std::nullopt}; }
  static WaitError deadline_passed() { return {Kind::DeadlinePassed, std::nullopt}; }
  static WaitError from_io(IoError e) { return {Kind::Io, std::move(e)}; }

  // The wait was given up (stop token or deadline), not failed.
  [[nodiscard]] bool abandoned() const { return kind != Kind::Io; }
  // "wait cancelled", "deadline has elapsed", or the I/O error's text.
  [[nodiscard]] std::string text() const;
};

// Where a standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { Inherit, Null, Pipe, AppendFile, TruncateFile, Fd };

  static Stdio inherit() { return Stdio(Kind::Inherit); }
  static Stdio null() { return Stdio(Kind::Null); }
  // A pipe whose reading end the Child holds (take_stdout / take_stderr).
  static Stdio piped() { return Stdio(Kind::Pipe); }
  // The file, created with `mode` (before the umask) when missing, opened when
  // the command is spawned; an open failure fails the spawn.
  static Stdio append_to(std::filesystem::path path, mode_t mode = 0666);
  static Stdio truncate_to(std::filesystem::path path, mode_t mode = 0666);
  // An open file the command takes over; it stays open as long as the command
  // (or a copy of it) exists.
  static Stdio from_fd(Fd fd);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] mode_t mode() const { return mode_; }
  [[nodiscard]] int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  explicit Stdio(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  mode_t mode_ = 0666;
  std::shared_ptr<Fd> fd_;
};

// One change to the child's environment, applied in the order given on top of
// the application's environment at spawn time.
struct EnvOp {
  enum class Kind { Set, Remove, Clear };
  Kind kind;
  std::string key;    // Set, Remove
  std::string value;  // Set
  friend bool operator==(const EnvOp&, const EnvOp&) = default;
};

// Captured output of a child run to its end.
struct Output {
  ExitStatus status;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

class Child;
namespace detail {
struct EndWatch;
}

class Command {
 public:
  explicit Command(std::filesystem::path program);

  Command& arg(std::string argument);
  Command& args(const std::vector<std::string>& arguments);
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  // The child starts from an empty environment; later env() calls add to it.
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  Command& stdout_to(Stdio target);
  Command& stderr_to(Stdio target);
  // The child leads a new process group (its group id is its process id), so
  // the group can be signalled as a whole.
  Command& new_process_group(bool enabled = true);
  // The child starts held: it runs nothing of the program until
  // Child::release() is called, and if this process ends before that (even by
  // SIGKILL) the child exits without ever running it. So whatever must name
  // the child before it does anything (a pid file) can be written first.
  // A held child is a small helper of ours (korvel-held-start, beside this
  // program or in its install's libexec directory) under the child's own
  // process id that reads nothing of the environment, waits on a socket this
  // process holds, then execve's the program, which gets its environment and
  // arguments unchanged and standard input from /dev/null, as for any command.
  Command& held_until_released(bool enabled = true);

  [[nodiscard]] const std::filesystem::path& program() const { return program_; }
  [[nodiscard]] const std::vector<std::string>& arguments() const { return args_; }
  [[nodiscard]] const std::vector<EnvOp>& env_ops() const { return env_ops_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& working_dir() const { return dir_; }
  [[nodiscard]] const Stdio& stdout_target() const { return stdout_; }
  [[nodiscard]] const Stdio& stderr_target() const { return stderr_; }
  [[nodiscard]] bool in_new_process_group() const { return new_group_; }
  [[nodiscard]] bool is_held_until_released() const { return held_; }
  // The environment the child would get now, as "KEY=value" entries.
  [[nodiscard]] std::vector<std::string> environment() const;
  // The value of one variable in that environment.
  [[nodiscard]] std::optional<std::string> env_value(std::string_view key) const;

  // Starts the child. A program name without "/" is looked up in the PATH of
  // the child's environment. The child gets only its three standard streams
  // (every other descriptor is closed in it), its signal mask cleared and every
  // signal at its default disposition. Fails with the operating system's error
  // (for example "No such file or directory (os error 2)"); a held child's
  // program is only run at Child::release(), which gives what the kernel
  // refuses then.
  [[nodiscard]] std::expected<Child, IoError> spawn() const;

  // Runs the child to its end with standard output and error piped, and
  // captures both whole (see Child::wait_with_output).
  [[nodiscard]] std::expected<Output, WaitError> output(std::stop_token stop = {},
                                                        std::optional<Deadline> deadline = std::nullopt) const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<EnvOp> env_ops_;
  std::optional<std::filesystem::path> dir_;
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
  bool new_group_ = false;
  bool held_ = false;
};

// A command for `program` (as text: a name looked up in PATH, or a path), with
// standard input from /dev/null, everything else inherited.
Command command(std::string_view program);
Command command(const char* program);
Command command(const std::string& program);
// The same, for a program given as an owned path.
Command command(std::filesystem::path program);

// A started child process. One thread at a time uses a Child; kill() alone may
// also be called while another thread waits (it signals through the pidfd,
// which stays valid for the handle's whole life), and ended() from any thread.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Hands a child whose exit was not collected to the reaper. Never signals it.
  ~Child();

  [[nodiscard]] pid_t id() const { return pid_; }
  [[nodiscard]] bool leads_process_group() const { return new_group_; }

  // Lets a child spawned held_until_released run its program, and returns
  // once the program has replaced the held step. Nothing to do for any other
  // child, or once released. Fails with the operating system's error when the
  // program could not be started (for example "Exec format error (os error
  // 8)"; the child has then exited with status 127), when the held child can
  // no longer be told (it is gone; it never runs the program), or when `stop`
  // is requested before the answer came.
  std::expected<void, IoError> release(std::stop_token stop = {});

  // Without blocking: the exit status when the child has exited (it is then
  // reaped), none while it runs.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

  // Blocks until the child exits and reaps it; gives up, leaving the child
  // running, when `stop` is requested or `deadline` passes. Once reaped, the
  // status is remembered and returned again.
  std::expected<ExitStatus, WaitError> wait(std::stop_token stop = {},
                                            std::optional<Deadline> deadline = std::nullopt);

  // Has the process-wide reaper watch for the child's end: the moment it
  // ends, ended() gives how, and `on_end` (when given) runs once with that
  // status on the reaper's thread (it must not block, and must not touch this
  // handle). The child is not collected: it stays a zombie, its id and its
  // process group's reserved, until this handle waits for it (or is dropped).
  // So a group whose leader ended can still be signalled as a whole, and no
  // other process can have taken that number. Nothing to do without a pidfd.
  void watch_end(std::function<void(const ExitStatus&)> on_end = {});
  // How the child ended, once that is known: seen by the watch, or collected
  // by this handle; none while it runs (and for a child never watched nor
  // waited for).
  [[nodiscard]] std::optional<ExitStatus> ended() const;

  // Sends `signal` to the child's own process. A child already reaped is not
  // signalled (its id may belong to another process by now); nor is a child that
  // has gone. Both count as success.
  std::expected<void, IoError> kill(int signal = SIGKILL);
  // Sends `signal` to the child's process group. Only for a child spawned with
  // new_process_group (otherwise the group would be the application's own),
  // and only until the child is collected: from then on its number may lead
  // another process's group, so the call is refused. A group whose members
  // have all gone counts as success.
  std::expected<void, IoError> kill_group(int signal);

  // The reading ends of piped standard output and error.
  std::optional<Fd> take_stdout();
  std::optional<Fd> take_stderr();

  // Reads piped standard output and error whole, at the same time (a child
  // filling one pipe cannot block the other), then waits for the exit. When
  // `stop` is requested or `deadline` passes first, the child gets SIGKILL, is
  // reaped, and the result says which of the two ended the run.
  std::expected<Output, WaitError> wait_with_output(std::stop_token stop = {},
                                                    std::optional<Deadline> deadline = std::nullopt);

 private:
  friend class Command;
  Child(pid_t pid, Fd pidfd, bool new_group, std::optional<Fd> out, std::optional<Fd> err, Fd gate);
  std::expected<std::optional<ExitStatus>, IoError> reap_if_exited();
  void abandon_to_reaper();
  void collected(ExitStatus status);

  pid_t pid_ = -1;
  Fd pidfd_;
  bool new_group_ = false;
  std::optional<ExitStatus> status_;
  std::optional<Fd> stdout_;
  std::optional<Fd> stderr_;
  // Our end of a held child's gate; closing it unreleased ends the child.
  Fd gate_;
  // Shared with the reaper while the end is watched.
  std::shared_ptr<detail::EndWatch> watch_;
};

}  // namespace korvel_process
