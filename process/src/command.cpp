#include "korvel/process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "held_start.hpp"

extern char** environ;

namespace korvel_process {
namespace {

// ---------------------------------------------------------------- small system helpers

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

IoError invalid_input(std::string text) { return IoError::custom(std::errc::invalid_argument, std::move(text)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An eventfd that a std::stop_callback writes to, so that a poll on it wakes
// the moment a stop is requested.
struct StopSignal {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void operator()() const noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
  }
};

struct Wake {
  const StopSignal* signal;
  void operator()() const noexcept { (*signal)(); }
};

// Milliseconds until the deadline for poll: -1 without one, rounded up so a
// wait never wakes a hair early and spins.
int poll_timeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1000 * 60 * 60));
}

bool deadline_passed(std::optional<Deadline> deadline) { return deadline && Clock::now() >= *deadline; }

// Blocks until the pid's exit status can be collected, then collects it.
std::expected<ExitStatus, IoError> reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return ExitStatus::from_wait_status(status);
}

// The exit status a WNOWAIT look at a child gives, as a status word.
ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus::from_wait_status((info.si_status & 0xff) << 8);
    case CLD_DUMPED: return ExitStatus::from_wait_status((info.si_status & 0x7f) | 0x80);
    default: return ExitStatus::from_wait_status(info.si_status & 0x7f);
  }
}

}  // namespace

namespace detail {

// How a watched child ended, shared by its handle and the reaper; whoever
// learns of the end first records it, and the callback runs once.
struct EndWatch {
  std::mutex mutex;
  std::optional<ExitStatus> ended;
  std::function<void(const ExitStatus&)> on_end;

  void record(const ExitStatus& status) {
    std::function<void(const ExitStatus&)> call;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = status;
      call = std::move(on_end);
    }
    if (call) call(status);
  }
  std::optional<ExitStatus> get() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

}  // namespace detail

namespace {

using detail::EndWatch;

// ---------------------------------------------------------------- the reaper

// One thread for the whole process, started on first use, blocked in poll on
// the pidfds of the children it looks after. A child whose handle was
// dropped before it exited is collected, so that none stays a zombie. A child
// whose handle watches its end is only looked at (waitid with WNOWAIT): its
// handle learns how it ended and stays the one that collects it.
class Reaper {
 public:
  // Collects `pid` once it exits; its watch, when it has one, hears of it too.
  void adopt(pid_t pid, Fd pidfd, std::shared_ptr<EndWatch> watch) {
    if (!pidfd) {
      // Without a pidfd the only blocking wait is waitpid itself.
      std::thread([pid, watch = std::move(watch)] {
        auto status = reap_blocking(pid);
        if (status && watch) watch->record(*status);
      }).detach();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      auto watched = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return watch && e.watch == watch; });
      if (watched != entries_.end()) {
        watched->collect = true;
      } else {
        add(Entry{0, pid, std::move(pidfd), std::move(watch), true});
      }
    }
    wake_();
  }

  // Tells `watch` how `pid` ended, without collecting it.
  void watch(pid_t pid, Fd pidfd, std::shared_ptr<EndWatch> watch) {
    {
      std::lock_guard lock(mutex_);
      add(Entry{0, pid, std::move(pidfd), std::move(watch), false});
    }
    wake_();
  }

 private:
  struct Entry {
    std::uint64_t id;
    pid_t pid;
    Fd pidfd;
    std::shared_ptr<EndWatch> watch;
    bool collect;
  };

  // With the mutex held.
  void add(Entry entry) {
    entry.id = ++last_id_;
    entries_.push_back(std::move(entry));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  // With the mutex held. Done with the entry when it is: the end it waits for
  // came (told to its watch, which `heard` gathers), or the child is no longer
  // ours to look at (ECHILD: its handle collected it).
  bool look_at(Entry& entry, std::vector<std::pair<std::shared_ptr<EndWatch>, ExitStatus>>& heard) {
    if (entry.collect) {
      int status = 0;
      pid_t r = ::waitpid(entry.pid, &status, WNOHANG);
      if (r == 0) return false;  // not yet: spurious readiness
      if (r > 0 && entry.watch) heard.emplace_back(entry.watch, ExitStatus::from_wait_status(status));
      return true;
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(entry.pidfd.get()), &info,
                 WEXITED | WNOWAIT | WNOHANG) == 0) {
      if (info.si_pid == 0) return false;
      heard.emplace_back(entry.watch, status_from(info));
    }
    return true;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    std::vector<std::pair<std::shared_ptr<EndWatch>, ExitStatus>> heard;
    while (true) {
      fds.assign(1, pollfd{wake_.fd.get(), POLLIN, 0});
      ids.clear();
      {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
          fds.push_back(pollfd{entry.pidfd.get(), POLLIN, 0});
          ids.push_back(entry.id);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_.fd.get(), &count, sizeof count);
      }
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == ids[i - 1]; });
          if (entry != entries_.end() && look_at(*entry, heard)) entries_.erase(entry);
        }
      }
      // Told outside the lock: a watch's callback may take its time.
      for (auto& [watch, status] : heard) watch->record(status);
      heard.clear();
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t last_id_ = 0;
  bool started_ = false;
  StopSignal wake_;
};

Reaper& reaper() {
  // Never destroyed: its detached thread may run until the process ends.
  static Reaper* instance = new Reaper;
  return *instance;
}

// ---------------------------------------------------------------- spawning helpers

// Where a program name without "/" is found: the first executable regular file
// of that name along the child's PATH (an empty entry is the working directory).
std::optional<std::string> search_path(const std::string& name, const std::optional<std::string>& path_value) {
  std::string path = path_value ? *path_value : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// One standard stream of the child: what the parent keeps (the reading end of
// a pipe) and what must stay open until the spawn is done (the child's end).
struct StreamPlan {
  Fd parent_end;
  Fd child_end;
};

std::expected<StreamPlan, IoError> plan_stream(const Stdio& target, int child_fd, posix_spawn_file_actions_t* fa) {
  StreamPlan plan;
  int source = -1;
  switch (target.kind()) {
    case Stdio::Kind::Inherit:
      return plan;
    case Stdio::Kind::Null:
      if (int rc = ::posix_spawn_file_actions_addopen(fa, child_fd, "/dev/null", O_WRONLY, 0); rc != 0) {
        return std::unexpected(IoError::from_errno(rc));
      }
      return plan;
    case Stdio::Kind::Pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
      plan.parent_end.reset(ends[0]);
      plan.child_end.reset(ends[1]);
      source = ends[1];
      break;
    }
    case Stdio::Kind::AppendFile:
    case Stdio::Kind::TruncateFile: {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (target.kind() == Stdio::Kind::AppendFile ? O_APPEND : O_TRUNC);
      int fd = ::open(target.path().c_str(), flags, target.mode());
      if (fd < 0) return std::unexpected(IoError::from_errno(errno));
      plan.child_end.reset(fd);
      source = fd;
      break;
    }
    case Stdio::Kind::Fd:
      source = target.fd();
      if (source < 0) return std::unexpected(invalid_input("standard stream file is not open"));
      break;
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(fa, source, child_fd); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  return plan;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- ExitStatus

bool ExitStatus::success() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(status_) && WCOREDUMP(status_); }

std::string ExitStatus::text() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    if (const char* name = ::sigabbrev_np(*s)) out += std::string(" (SIG") + name + ")";
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  return "unknown wait status: " + std::to_string(status_);
}

// ---------------------------------------------------------------- WaitError

std::string WaitError::text() const {
  switch (kind) {
    case Kind::StopRequested: return "wait cancelled";
    case Kind::DeadlinePassed: return "deadline has elapsed";
    case Kind::Io: return io ? io->text() : std::string("wait failed");
  }
  return "wait failed";
}

// ---------------------------------------------------------------- Stdio

Stdio Stdio::append_to(std::filesystem::path path, mode_t mode) {
  Stdio s(Kind::AppendFile);
  s.path_ = std::move(path);
  s.mode_ = mode;
  return s;
}

Stdio Stdio::truncate_to(std::filesystem::path path, mode_t mode) {
  Stdio s(Kind::TruncateFile);
  s.path_ = std::move(path);
  s.mode_ = mode;
  return s;
}

Stdio Stdio::from_fd(Fd fd) {
  Stdio s(Kind::Fd);
  s.fd_ = std::make_shared<Fd>(std::move(fd));
  return s;
}

// ---------------------------------------------------------------- Command

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command command(std::string_view program) { return Command(std::filesystem::path(std::string(program))); }
Command command(const char* program) { return command(std::string_view(program)); }
Command command(const std::string& program) { return command(std::string_view(program)); }
Command command(std::filesystem::path program) { return Command(std::move(program)); }

Command& Command::arg(std::string argument) {
  args_.push_back(std::move(argument));
  return *this;
}

Command& Command::args(const std::vector<std::string>& arguments) {
  args_.insert(args_.end(), arguments.begin(), arguments.end());
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  env_ops_.push_back(EnvOp{EnvOp::Kind::Set, std::move(key), std::move(value)});
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_ops_.push_back(EnvOp{EnvOp::Kind::Remove, std::move(key), {}});
  return *this;
}

Command& Command::env_clear() {
  env_ops_.push_back(EnvOp{EnvOp::Kind::Clear, {}, {}});
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::stdout_to(Stdio target) {
  stdout_ = std::move(target);
  return *this;
}

Command& Command::stderr_to(Stdio target) {
  stderr_ = std::move(target);
  return *this;
}

Command& Command::new_process_group(bool enabled) {
  new_group_ = enabled;
  return *this;
}

Command& Command::held_until_released(bool enabled) {
  held_ = enabled;
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  auto key_matches = [](const std::string& entry, const std::string& key) {
    return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=';
  };
  for (const auto& op : env_ops_) {
    switch (op.kind) {
      case EnvOp::Kind::Clear:
        entries.clear();
        break;
      case EnvOp::Kind::Remove:
        std::erase_if(entries, [&](const std::string& e) { return key_matches(e, op.key); });
        break;
      case EnvOp::Kind::Set: {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return key_matches(e, op.key); });
        if (it != entries.end()) {
          *it = op.key + "=" + op.value;
        } else {
          entries.push_back(op.key + "=" + op.value);
        }
        break;
      }
    }
  }
  return entries;
}

std::optional<std::string> Command::env_value(std::string_view key) const {
  for (const auto& entry : environment()) {
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::expected<Child, IoError> Command::spawn() const {
  // Check the inputs the kernel would silently cut at a NUL byte.
  const std::string program = program_.string();
  if (program.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (has_nul(program)) return std::unexpected(invalid_input("nul byte found in provided data"));
  for (const auto& a : args_) {
    if (has_nul(a)) return std::unexpected(invalid_input("nul byte found in provided data"));
  }
  for (const auto& op : env_ops_) {
    if (op.kind == EnvOp::Kind::Clear) continue;
    if (op.key.empty() || op.key.find('=') != std::string::npos || has_nul(op.key) || has_nul(op.value)) {
      return std::unexpected(invalid_input("invalid environment variable"));
    }
  }

  std::vector<std::string> env_entries = environment();
  std::string executable = program;
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, env_value("PATH"));
    if (!found) return std::unexpected(IoError::from_errno(ENOENT));
    executable = *found;
  }
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());

  // A held child first runs our own small helper (see held-start/), which
  // reads its gate on standard input and then execve's the program with
  // /dev/null there. It is posix_spawn'ed like any program: no code of ours
  // ever runs in a forked copy of this multi-threaded process, and the held
  // child does not keep a copy-on-write image of it while it waits.
  Fd gate_parent;
  Fd gate_child;
  if (held_) {
    // What the kernel refuses for want of the file or its execute bit fails
    // here, before anything is written to name the child; whatever else it
    // refuses comes back at the release.
    if (::access(executable.c_str(), X_OK) != 0) return std::unexpected(IoError::from_errno(errno));
    auto helper = held_start::find();
    if (!helper) return std::unexpected(helper.error());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    gate_parent.reset(pair[0]);
    gate_child.reset(pair[1]);
    argv_strings.insert(argv_strings.begin(), {helper->string(), executable});
    executable = helper->string();
  }
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_entries);

  FileActions fa;
  if (held_) {
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), gate_child.get(), 0); rc != 0) {
      return std::unexpected(IoError::from_errno(rc));
    }
  } else if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  auto out = plan_stream(stdout_, 1, fa.get());
  if (!out) return std::unexpected(out.error());
  auto err = plan_stream(stderr_, 2, fa.get());
  if (!err) return std::unexpected(err.error());
  if (dir_) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), dir_->c_str()); rc != 0) {
      return std::unexpected(IoError::from_errno(rc));
    }
  }
  // The child gets its three standard streams and nothing else: a descriptor
  // some other thread opened without close-on-exec (a lock file, a socket) must
  // not leak into a long-lived child and outlive its owner's intent.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }

  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group_) flags |= POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), flags);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, executable.c_str(), fa.get(), attr.get(), argv.data(), envp.data()); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  // The child cannot be reaped by anyone else before this: only its Child (or
  // the reaper) ever waits for it, so the pidfd names this very process.
  Fd pidfd(pidfd_open(pid));
  std::optional<Fd> out_read;
  std::optional<Fd> err_read;
  if (out->parent_end) out_read = std::move(out->parent_end);
  if (err->parent_end) err_read = std::move(err->parent_end);
  return Child(pid, std::move(pidfd), new_group_, std::move(out_read), std::move(err_read), std::move(gate_parent));
}

std::expected<Output, WaitError> Command::output(std::stop_token stop, std::optional<Deadline> deadline) const {
  Command piped = *this;
  piped.stdout_to(Stdio::piped()).stderr_to(Stdio::piped());
  auto child = piped.spawn();
  if (!child) return std::unexpected(WaitError::from_io(child.error()));
  return child->wait_with_output(std::move(stop), deadline);
}

// ---------------------------------------------------------------- Child

Child::Child(pid_t pid, Fd pidfd, bool new_group, std::optional<Fd> out, std::optional<Fd> err, Fd gate)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      new_group_(new_group),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      gate_(std::move(gate)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      new_group_(other.new_group_),
      status_(other.status_),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      gate_(std::move(other.gate_)),
      watch_(std::move(other.watch_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon_to_reaper();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    new_group_ = other.new_group_;
    status_ = other.status_;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    gate_ = std::move(other.gate_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

Child::~Child() { abandon_to_reaper(); }

void Child::abandon_to_reaper() {
  if (pid_ <= 0 || status_) return;
  auto done = reap_if_exited();
  if (done && *done) return;
  if (!done) return;  // not ours to reap any more (ECHILD)
  reaper().adopt(pid_, std::move(pidfd_), std::move(watch_));
  pid_ = -1;
}

void Child::collected(ExitStatus status) {
  status_ = status;
  if (watch_) watch_->record(status);
}

void Child::watch_end(std::function<void(const ExitStatus&)> on_end) {
  if (pid_ <= 0 || watch_) return;
  watch_ = std::make_shared<EndWatch>();
  watch_->on_end = std::move(on_end);
  if (status_) {
    watch_->record(*status_);
    return;
  }
  if (!pidfd_) return;
  // The reaper polls a pidfd of its own: this handle keeps using its own.
  Fd mine(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!mine) return;
  reaper().watch(pid_, std::move(mine), watch_);
}

std::optional<ExitStatus> Child::ended() const {
  if (watch_) {
    if (auto seen = watch_->get()) return seen;
  }
  return status_;
}

std::expected<std::optional<ExitStatus>, IoError> Child::reap_if_exited() {
  if (status_) return status_;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r > 0) {
      collected(ExitStatus::from_wait_status(status));
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() { return reap_if_exited(); }

std::expected<void, IoError> Child::release(std::stop_token stop) {
  if (!gate_) return {};
  const Fd gate = std::move(gate_);
  // One byte opens the gate. MSG_NOSIGNAL: a child already gone must give an
  // error here, not a SIGPIPE for the whole process.
  static constexpr char kGo = '\n';
  ssize_t sent;
  do {
    sent = ::send(gate.get(), &kGo, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) return std::unexpected(IoError::from_errno(errno));

  // Then the helper's answer: the end of the stream once the program's
  // execve took (the gate is close-on-exec there), or the error number the
  // kernel refused it with. That takes as long as an execve.
  StopSignal stop_signal;
  if (!stop_signal.fd) return std::unexpected(IoError::from_errno(errno));
  std::stop_callback<Wake> wake(stop, Wake{&stop_signal});
  int refused = 0;
  std::size_t got = 0;
  while (got < sizeof refused) {
    if (stop.stop_requested()) {
      return std::unexpected(IoError::custom(std::errc::operation_canceled, "release cancelled"));
    }
    pollfd fds[2] = {{stop_signal.fd.get(), POLLIN, 0}, {gate.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (fds[1].revents == 0) continue;
    ssize_t n = ::recv(gate.get(), reinterpret_cast<char*>(&refused) + got, sizeof refused - got, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof refused) return std::unexpected(IoError::from_errno(refused));
  return {};
}

std::expected<ExitStatus, WaitError> Child::wait(std::stop_token stop, std::optional<Deadline> deadline) {
  StopSignal stop_signal;
  if (!stop_signal.fd) return std::unexpected(WaitError::from_io(IoError::from_errno(errno)));
  std::stop_callback<Wake> wake(stop, Wake{&stop_signal});
  while (true) {
    auto done = reap_if_exited();
    if (!done) return std::unexpected(WaitError::from_io(done.error()));
    if (*done) return **done;
    if (stop.stop_requested()) return std::unexpected(WaitError::stop_requested());
    if (deadline_passed(deadline)) return std::unexpected(WaitError::deadline_passed());
    int timeout = poll_timeout(deadline);
    if (!pidfd_) {
      // No pidfd (a kernel before 5.3): look again every 50 ms, still woken at
      // once by a stop request.
      timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    }
    pollfd fds[2] = {{stop_signal.fd.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    if (::poll(fds, pidfd_ ? 2 : 1, timeout) < 0 && errno != EINTR) {
      return std::unexpected(WaitError::from_io(IoError::from_errno(errno)));
    }
  }
}

std::expected<void, IoError> Child::kill(int signal) {
  if (pid_ <= 0) return {};
  if (pidfd_) {
    // The pidfd names this process even after it was reaped, so the signal can
    // never reach another process that reuses the id.
    if (pidfd_send_signal(pidfd_.get(), signal) == 0 || errno == ESRCH) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (status_) return {};
  if (::kill(pid_, signal) == 0 || errno == ESRCH) return {};
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<void, IoError> Child::kill_group(int signal) {
  if (!new_group_) return std::unexpected(invalid_input("the child does not lead a process group of its own"));
  if (pid_ <= 0) return {};
  if (status_) {
    return std::unexpected(invalid_input("the child was collected: its process group number may be another's now"));
  }
  if (::kill(-pid_, signal) == 0 || errno == ESRCH) return {};
  return std::unexpected(IoError::from_errno(errno));
}

std::optional<Fd> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Fd> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<Output, WaitError> Child::wait_with_output(std::stop_token stop, std::optional<Deadline> deadline) {
  std::string out;
  std::string err;
  auto give_up = [&](WaitError why) -> std::expected<Output, WaitError> {
    // An abandoned run must not leave its child behind: kill it and collect it.
    (void)kill(SIGKILL);
    if (!status_ && pid_ > 0) {
      auto st = reap_blocking(pid_);
      if (st) collected(*st);
    }
    stdout_.reset();
    stderr_.reset();
    return std::unexpected(std::move(why));
  };

  StopSignal stop_signal;
  if (!stop_signal.fd) return std::unexpected(WaitError::from_io(IoError::from_errno(errno)));
  {
    std::stop_callback<Wake> wake(stop, Wake{&stop_signal});
    // Both pipes are read as data arrives: a child that fills one pipe while
    // the other is being drained would otherwise block forever.
    char buffer[65536];
    while ((stdout_ && *stdout_) || (stderr_ && *stderr_)) {
      if (stop.stop_requested()) return give_up(WaitError::stop_requested());
      if (deadline_passed(deadline)) return give_up(WaitError::deadline_passed());
      std::optional<Fd>* streams[2] = {&stdout_, &stderr_};
      std::string* sinks[2] = {&out, &err};
      pollfd fds[3];
      int map[3] = {-1, -1, -1};
      nfds_t n = 0;
      fds[n++] = pollfd{stop_signal.fd.get(), POLLIN, 0};
      for (int i = 0; i < 2; ++i) {
        if (*streams[i] && **streams[i]) {
          map[n] = i;
          fds[n++] = pollfd{(*streams[i])->get(), POLLIN, 0};
        }
      }
      if (::poll(fds, n, poll_timeout(deadline)) < 0) {
        if (errno == EINTR) continue;
        return give_up(WaitError::from_io(IoError::from_errno(errno)));
      }
      for (nfds_t k = 1; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        int i = map[k];
        ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
          streams[i]->reset();  // end of stream
        } else if (errno != EINTR && errno != EAGAIN) {
          return give_up(WaitError::from_io(IoError::from_errno(errno)));
        }
      }
    }
  }
  auto status = wait(stop, deadline);
  if (!status) return give_up(std::move(status.error()));
  return Output{*status, std::move(out), std::move(err)};
}

}  // namespace korvel_process
