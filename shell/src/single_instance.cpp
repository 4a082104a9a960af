#include "korvel/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "deep_link_internal.hpp"
#include "korvel/common/duration.hpp"
#include "korvel/common/fd.hpp"
#include "korvel/common/home.hpp"
#include "korvel/common/log.hpp"
#include "korvel/shell/plugins.hpp"

namespace korvel_shell::single_instance {
namespace fs = std::filesystem;

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

LaunchId new_launch_id() {
  LaunchId id{};
  std::size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  if (got == id.size()) return id;
  // Without the kernel's generator: the process and the moment are unique
  // enough among the launches one instance meets.
  auto pid = static_cast<std::uint64_t>(::getpid());
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (std::size_t i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    id[8 + i] = static_cast<std::uint8_t>(now >> (8 * i));
  }
  return id;
}

std::string encode(const Forwarded& message) {
  std::string out = "KSI2";
  out.append(message.id.begin(), message.id.end());
  put_u32(out, static_cast<std::uint32_t>(message.args.size()));
  put_u32(out, static_cast<std::uint32_t>(message.cwd.size()));
  out += message.cwd;
  for (const auto& a : message.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::expected<Forwarded, std::string> decode(std::string_view in) {
  if (in.size() > kMaxMessage) return std::unexpected("message too large");
  if (in.substr(0, 4) != "KSI2") return std::unexpected("not a launch message");
  in.remove_prefix(4);
  Forwarded out;
  if (in.size() < out.id.size()) return std::unexpected("truncated launch message");
  std::copy_n(in.begin(), out.id.size(), out.id.begin());
  in.remove_prefix(out.id.size());
  std::uint32_t count = 0, len = 0;
  if (!get_u32(in, count)) return std::unexpected("truncated launch message");
  // Every argument takes at least its 4-byte length: a count beyond that is a lie.
  if (count > in.size() / 4) return std::unexpected("truncated launch message");
  if (!get_u32(in, len) || len > in.size()) return std::unexpected("truncated launch message");
  out.cwd = std::string(in.substr(0, len));
  in.remove_prefix(len);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!get_u32(in, len) || len > in.size()) return std::unexpected("truncated launch message");
    out.args.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  if (!in.empty()) return std::unexpected("trailing bytes after the launch message");
  return out;
}

std::string accepted_answer(const LaunchId& id) {
  std::string out = "A";
  out.append(id.begin(), id.end());
  return out;
}

std::optional<std::string> socket_address(const fs::path& dir, int dir_fd, std::string_view name) {
  constexpr std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  std::string plain = (dir / std::string(name)).string();
  if (plain.size() <= room) return plain;
  if (dir_fd < 0) return std::nullopt;
  std::string through_fd = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(name);
  if (through_fd.size() <= room) return through_fd;
  return std::nullopt;
}

Result<void> check_private(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return fail(errno_text("cannot inspect " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if (st.st_uid != geteuid()) return fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return fail(dir.string() + " is open to other users");
  return {};
}

namespace {

// Creates `dir` 0700 unless it is there, then checks whatever is there.
Result<void> make_private(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + dir.string()));
  return check_private(dir);
}

}  // namespace

Result<fs::path> private_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    if (check_private(runtime)) return fs::path(runtime);
  }
  // Under the home directory only this user can create names, unlike /tmp.
  auto home = korvel_common::home_directory();
  if (!home || !home->is_absolute()) return fail("no home directory for the single-instance socket");
  fs::path cache = *home / ".cache";
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + cache.string()));
  fs::path dir = cache / "korvel-shell";
  auto ok = make_private(dir);
  if (!ok) return std::unexpected(ok.error());
  return dir;
}

}  // namespace korvel_shell::single_instance

namespace korvel_shell::plugins {
namespace {

using namespace korvel_shell::single_instance;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using korvel_common::Fd;

void say(const std::string& text) { korvel_common::log::line("[single-instance] " + text); }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Opens the rendezvous directory for the addresses and names under it, and
// checks what was opened, not only what the path named a moment before.
Result<Fd> open_private(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno_text("cannot open " + dir.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text("cannot inspect " + dir.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(dir.string() + " is not private to this user");
  return fd;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

enum class Written { All, TimedOut, Broken };

Written write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return Written::TimedOut;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Written::Broken;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Written::All;
}

// How a launch's attempt to reach the instance ended.
enum class Answer {
  Accepted,     // the instance took the launch (now or before)
  Refused,      // the instance will never take it
  Unanswered,   // the instance is there but did not answer in time
  Unreachable,  // nothing listens, or the connection ended without an answer
};

// How long one connection may take on the instance's side. A launch message
// is small and sent at once; a peer that says nothing for this long is dropped.
constexpr auto kConnectionDeadline = std::chrono::seconds(1);
// Connections served at the same time; more wait in the listen queue.
constexpr std::size_t kMaxConnections = 16;
// Launches an instance remembers, to answer a repeat without delivering it
// again. A launch repeats itself only within its answer patience.
constexpr std::size_t kRememberedLaunches = 256;
// How long a launch waits for the instance's answer, its time in the listen
// queue included. A running instance answers within milliseconds; this
// covers an instance whose start is still under way on a loaded machine,
// and peers served before this one.
constexpr auto kAnswerPatience = std::chrono::seconds(10);
// How long a launch keeps trying an instance that holds the lock but cannot
// be reached. The lock holder binds its socket right after taking the lock
// and removes it right before letting go: a longer silence means it will not
// take launches.
constexpr auto kUnreachablePatience = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::optional<Answer> read_answer(std::string_view answer, const std::string& accepted) {
  if (!answer.empty() && answer.front() == kRefused) return Answer::Refused;
  if (answer.size() < accepted.size()) return std::nullopt;
  return answer.substr(0, accepted.size()) == accepted ? Answer::Accepted : Answer::Unreachable;
}

// Gives up waiting: with both directions shut, an answer the instance has
// not yet sent can no longer be sent, and the instance then drops the launch
// (it delivers only what it could answer). An answer sent before still counts.
Answer take_back(int fd, std::string answer, const std::string& accepted) {
  ::shutdown(fd, SHUT_RDWR);
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  auto got = read_answer(answer, accepted);
  return got == Answer::Accepted || got == Answer::Refused ? *got : Answer::Unanswered;
}

// Sends this launch to a running instance and waits for its answer.
Answer hand_over(const std::string& address, const Forwarded& message, Clock::time_point deadline) {
  sockaddr_un addr{};
  if (!fill_address(address, addr)) return Answer::Unreachable;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Answer::Unreachable;
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A full listen queue: the instance is there but busy.
    if (errno != EAGAIN) return Answer::Unreachable;
    if (Clock::now() >= deadline) return Answer::Unanswered;
    std::this_thread::sleep_for(kRetryPause);
  }
  const std::string accepted = accepted_answer(message.id);
  Written written = write_all(fd.get(), encode(message), deadline);
  if (written == Written::TimedOut) return take_back(fd.get(), {}, accepted);
  if (written == Written::All) ::shutdown(fd.get(), SHUT_WR);
  // After a broken write the instance may still have answered (a refusal).
  std::string answer;
  for (;;) {
    if (auto got = read_answer(answer, accepted)) return *got;
    if (written == Written::All && !wait_ready(fd.get(), POLLIN, deadline)) return take_back(fd.get(), answer, accepted);
    char buf[64];
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && written == Written::All) continue;
    return Answer::Unreachable;
  }
}

std::string refusal_text(std::size_t message_size) {
  std::string text = "the running instance refused this launch";
  if (message_size > kMaxMessage) {
    text += ": its arguments take " + std::to_string(message_size) + " bytes, more than the " +
            std::to_string(kMaxMessage) + " an instance takes";
  }
  return text;
}

std::string current_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// One peer being read, without blocking anything else.
struct Peer {
  Fd fd;
  Clock::time_point deadline;
  std::string bytes;
};

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback)
      : callback_(std::move(callback)), launches_(std::make_shared<Launches>()) {}
  ~SingleInstancePlugin() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Result<void> prepare(const Context& context, const std::vector<std::string>& args) override {
    auto dir = private_directory();
    if (!dir) {
      // Without a private place there is no safe rendezvous: run alone.
      say(dir.error().message);
      return {};
    }
    auto dir_fd = open_private(*dir);
    if (!dir_fd) {
      say(dir_fd.error().message);
      return {};
    }
    std::string id = context.identifier.empty() ? "korvel-shell" : context.identifier;
    socket_name_ = id + ".sock";
    const std::string lock_name = id + ".lock";
    auto address = socket_address(*dir, dir_fd->get(), socket_name_);
    if (!address) {
      say("no socket address can reach " + (*dir / socket_name_).string() + ": this launch runs on its own");
      return {};
    }
    Forwarded me{args, current_directory(), new_launch_id()};

    std::optional<Clock::time_point> unreachable_since;
    for (;;) {
      switch (hand_over(*address, me, Clock::now() + kAnswerPatience)) {
        case Answer::Accepted:
          // Handed over: end at once. The exit handlers and static destructors
          // of every library loaded (the web engine's, the TLS stacks') would
          // take longer than the whole hand-over; this process has nothing of
          // its own to flush or release but the standard streams.
          std::fflush(nullptr);
          std::_Exit(0);
        case Answer::Refused:
          return fail(refusal_text(encode(me).size()));
        case Answer::Unanswered:
          say("the running instance did not answer within " + korvel_common::compact_duration(kAnswerPatience) +
              ": this launch takes its arguments back and runs on its own");
          return {};
        case Answer::Unreachable:
          break;
      }
      // Whoever holds the lock is the instance, listening or about to: keep
      // trying it for a moment. Only a launch that gets the lock is the instance.
      lock_ = Fd(::openat(dir_fd->get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!lock_) {
        say(errno_text("cannot open " + (*dir / lock_name).string()) + ": this launch runs on its own");
        return {};
      }
      if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
      lock_.reset();
      auto now = Clock::now();
      if (!unreachable_since) unreachable_since = now;
      if (now - *unreachable_since >= kUnreachablePatience) {
        say("another instance holds " + (*dir / lock_name).string() +
            " but cannot be reached: this launch runs on its own");
        return {};
      }
      std::this_thread::sleep_for(kRetryPause);
    }
    // We are the primary: whatever socket file is there is a leftover.
    ::unlinkat(dir_fd->get(), socket_name_.c_str(), 0);
    sockaddr_un addr{};
    fill_address(*address, addr);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    mode_t old = ::umask(077);
    bool bound = listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old);
    if (!bound || ::listen(listener.get(), 64) != 0) {
      say(errno_text("cannot listen on " + (*dir / socket_name_).string()) + ": later launches run on their own");
      lock_.reset();
      return {};
    }
    listener_ = std::move(listener);
    dir_ = std::move(*dir_fd);
    return {};
  }

  Result<void> initialize(App& app) override {
    if (!listener_) return {};
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return {};
    thread_ = std::jthread([this, &app] { listen(app); });
    return {};
  }

  bool handle(App&, std::string_view, CommandCall&) override { return false; }

  void on_exit(App&) override { stop(); }

 private:
  // Launches waiting for the callback, handed over in arrival order.
  struct Launches {
    std::mutex mutex;
    std::deque<Forwarded> queue;
    bool draining = false;
  };

  // The listening thread only does socket work with short deadlines and never
  // waits for the event loop, so the loop's end can always stop and join it.
  void stop() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof(one));
      thread_.join();
    }
    if (listener_) {
      ::unlinkat(dir_.get(), socket_name_.c_str(), 0);
      listener_.reset();
    }
    lock_.reset();
  }

  void listen(App& app) {
    std::vector<Peer> peers;
    for (;;) {
      auto now = Clock::now();
      // Peers past their deadline are dropped without an answer.
      std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
      std::vector<pollfd> fds;
      fds.push_back({wake_.get(), POLLIN, 0});
      // While every slot is taken, new peers wait in the listen queue.
      fds.push_back({listener_.get(), static_cast<short>(peers.size() < kMaxConnections ? POLLIN : 0), 0});
      for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      int timeout = -1;
      for (const auto& p : peers) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        give_up_role(errno);
        return;
      }
      if (fds[0].revents != 0) return;
      // Peers first: their indices in `fds` match `peers` until it changes.
      for (std::size_t i = peers.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        if (!read_some(peers[i])) {
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (!peers[i].fd) {  // complete and answered
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if ((fds[1].revents & POLLIN) != 0) accept_peers(peers);
      deliver_ready(app);
    }
  }

  // Nothing listens any more: a socket file left bound would hold every later
  // launch for its whole answer patience, and the lock would keep it from
  // taking the role. Both go, as when the instance ends.
  void give_up_role(int error) {
    say("stopped listening on " + socket_name_ + ": " + std::strerror(error) + ": a later launch takes the role");
    ::unlinkat(dir_.get(), socket_name_.c_str(), 0);
    listener_.reset();
    lock_.reset();
  }

  void accept_peers(std::vector<Peer>& peers) {
    while (peers.size() < kMaxConnections) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
      peers.push_back(Peer{std::move(conn), Clock::now() + kConnectionDeadline, {}});
    }
  }

  // One byte on a fresh socket: never blocks.
  static void refuse(Peer& peer) { (void)!::send(peer.fd.get(), &kRefused, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

  // Reads what the peer has sent; false when the peer is to be dropped. A
  // complete message is answered, queued unless it is a repeat, and the
  // peer's socket closed.
  bool read_some(Peer& peer) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer.fd.get(), buf, sizeof(buf), 0);
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      if (n > 0) {
        peer.bytes.append(buf, static_cast<std::size_t>(n));
        if (peer.bytes.size() > kMaxMessage) {
          refuse(peer);
          return false;
        }
        continue;
      }
      auto message = decode(peer.bytes);
      if (!message) {
        refuse(peer);
        return false;
      }
      // A launch that gave up waiting has shut its socket and runs on its
      // own: the answer then cannot be sent, and the launch is not ours.
      const std::string answer = accepted_answer(message->id);
      ssize_t sent = ::send(peer.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      peer.fd.reset();
      if (sent != static_cast<ssize_t>(answer.size())) return false;
      if (!remember(message->id)) return true;
      std::lock_guard lock(launches_->mutex);
      launches_->queue.push_back(std::move(*message));
      return true;
    }
  }

  // False when the launch was seen before.
  bool remember(const LaunchId& id) {
    if (std::find(recent_.begin(), recent_.end(), id) != recent_.end()) return false;
    recent_.push_back(id);
    if (recent_.size() > kRememberedLaunches) recent_.pop_front();
    return true;
  }

  // The callback runs as a task on the application's workers, one launch
  // after the other, never on the listening thread: a callback that waits for
  // the event loop then cannot hold up the loop's end, which stops this
  // thread (the workers are released once the loop is closed).
  void deliver_ready(App& app) {
    {
      std::lock_guard lock(launches_->mutex);
      if (launches_->draining || launches_->queue.empty()) return;
      launches_->draining = true;
    }
    app.spawn([&app, launches = launches_, callback = callback_](std::stop_token) {
      for (;;) {
        Forwarded next;
        {
          std::lock_guard lock(launches->mutex);
          if (launches->queue.empty()) {
            launches->draining = false;
            return;
          }
          next = std::move(launches->queue.front());
          launches->queue.pop_front();
        }
        deep_link_forwarded(app, next.args);
        if (callback) callback(app, std::move(next.args), std::move(next.cwd));
      }
    });
  }

  SecondInstanceCallback callback_;
  std::shared_ptr<Launches> launches_;
  std::string socket_name_;
  Fd dir_;
  Fd lock_;
  Fd listener_;
  Fd wake_;
  // Only the listening thread uses it.
  std::deque<LaunchId> recent_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace korvel_shell::plugins
