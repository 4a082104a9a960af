#include "korvel/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>

#include "deep_link_internal.hpp"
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

std::string encode(const Forwarded& message) {
  std::string out = "KSI1";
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
  if (in.substr(0, 4) != "KSI1") return std::unexpected("not a launch message");
  in.remove_prefix(4);
  std::uint32_t count = 0, len = 0;
  if (!get_u32(in, count)) return std::unexpected("truncated launch message");
  // Every argument takes at least its 4-byte length: a count beyond that is a lie.
  if (count > in.size() / 4) return std::unexpected("truncated launch message");
  Forwarded out;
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Connect { Sent, NoListener, Failed };

// How long one connection may take, on either side. A launch message is
// small and sent at once; a peer that says nothing for this long is dropped.
constexpr auto kConnectionDeadline = std::chrono::seconds(1);
// Connections served at the same time; more wait in the listen queue.
constexpr std::size_t kMaxConnections = 16;
// How long a later launch keeps trying to reach an instance that holds the
// lock before it gives up (it never runs as a second instance meanwhile).
constexpr auto kHandOverPatience = std::chrono::seconds(20);

// Sends this launch to a running instance and waits for its acknowledgement.
Connect hand_over(const fs::path& socket_path, const Forwarded& message) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return Connect::Failed;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Connect::Failed;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errno == ENOENT || errno == ECONNREFUSED ? Connect::NoListener : Connect::Failed;
  }
  // Time spent waiting in the listen queue behind other peers counts too.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  if (!write_all(fd.get(), encode(message), deadline)) return Connect::Failed;
  ::shutdown(fd.get(), SHUT_WR);
  if (!wait_ready(fd.get(), POLLIN, deadline)) return Connect::Failed;
  char ack = 0;
  return ::recv(fd.get(), &ack, 1, 0) == 1 && ack == 'A' ? Connect::Sent : Connect::Failed;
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
      korvel_common::log::line("[single-instance] " + dir.error().message);
      return {};
    }
    std::string id = context.identifier.empty() ? "korvel-shell" : context.identifier;
    socket_path_ = *dir / (id + ".sock");
    lock_path_ = *dir / (id + ".lock");
    Forwarded me{args, current_directory()};

    auto give_up = Clock::now() + kHandOverPatience;
    for (;;) {
      if (hand_over(socket_path_, me) == Connect::Sent) {
        // Handed over: end at once. The exit handlers and static destructors
        // of every library loaded (the web engine's, the TLS stacks') would
        // take longer than the whole hand-over; this process has nothing of
        // its own to flush or release but the standard streams.
        std::fflush(nullptr);
        std::_Exit(0);
      }
      // Whoever holds the lock is the instance, listening or about to: keep
      // trying it. Only a launch that gets the lock is the instance.
      lock_ = Fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!lock_) return {};
      if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
      lock_.reset();
      if (Clock::now() >= give_up) {
        return fail("another instance is running but does not take this launch");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // We are the primary: whatever socket file is there is a leftover.
    ::unlink(socket_path_.c_str());
    sockaddr_un addr{};
    if (!fill_address(socket_path_, addr)) {
      lock_.reset();
      return {};
    }
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    mode_t old = ::umask(077);
    bool bound = listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old);
    if (!bound || ::listen(listener.get(), 64) != 0) {
      lock_.reset();
      return {};
    }
    listener_ = std::move(listener);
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
      ::unlink(socket_path_.c_str());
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

  // Reads what the peer has sent; false when the peer is to be dropped. A
  // complete message is acknowledged, queued, and the peer's socket closed.
  bool read_some(Peer& peer) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer.fd.get(), buf, sizeof(buf), 0);
      if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      if (n > 0) {
        peer.bytes.append(buf, static_cast<std::size_t>(n));
        if (peer.bytes.size() > kMaxMessage) return false;
        continue;
      }
      auto message = decode(peer.bytes);
      if (!message) return false;
      // One byte on a fresh socket: never blocks.
      (void)!::send(peer.fd.get(), "A", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      peer.fd.reset();
      std::lock_guard lock(launches_->mutex);
      launches_->queue.push_back(std::move(*message));
      return true;
    }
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
  fs::path socket_path_;
  fs::path lock_path_;
  Fd lock_;
  Fd listener_;
  Fd wake_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace korvel_shell::plugins
