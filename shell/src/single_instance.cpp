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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "deep_link_internal.hpp"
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

Result<fs::path> private_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    if (check_private(runtime)) return fs::path(runtime);
  }
  fs::path dir = "/tmp/korvel-shell-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + dir.string()));
  auto ok = check_private(dir);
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

// Reads until the peer stops sending (half-close), the limit or the deadline.
std::optional<std::string> read_message(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

enum class Connect { Sent, NoListener, Failed };

// Sends this launch to a running instance and waits for its acknowledgement.
Connect hand_over(const fs::path& socket_path, const Forwarded& message) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return Connect::Failed;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Connect::Failed;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errno == ENOENT || errno == ECONNREFUSED ? Connect::NoListener : Connect::Failed;
  }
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

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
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

    switch (hand_over(socket_path_, me)) {
      case Connect::Sent: std::exit(0);
      case Connect::Failed: return {};
      case Connect::NoListener: break;
    }
    lock_ = Fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) return {};
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      lock_.reset();
      // Another instance holds the lock and is about to listen: give it a
      // moment to start, then hand over; failing that, run alone.
      auto until = Clock::now() + std::chrono::seconds(3);
      while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        Connect c = hand_over(socket_path_, me);
        if (c == Connect::Sent) std::exit(0);
        if (c == Connect::Failed) return {};
      }
      return {};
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
    if (!bound || ::listen(listener.get(), 16) != 0) {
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
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
      auto deadline = Clock::now() + std::chrono::seconds(5);
      auto bytes = read_message(conn.get(), deadline);
      if (!bytes) continue;
      auto message = decode(*bytes);
      if (!message) continue;
      write_all(conn.get(), "A", deadline);
      conn.reset();
      deep_link_forwarded(app, message->args);
      if (callback_) callback_(app, std::move(message->args), std::move(message->cwd));
    }
  }

  SecondInstanceCallback callback_;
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
