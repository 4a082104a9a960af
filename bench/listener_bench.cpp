// What the owner check of a gateway's port costs: the readiness wait runs it
// twice per probe. The listeners of one port from the kernel's socket
// diagnostics (filtered in the kernel), against reading and parsing
// /proc/net/tcp and /proc/net/tcp6 whole as the check once did; and the whole
// check (listeners, then the holder's descriptors). Each at rest and with
// 10,000 more TCP sockets open on the loopback (5,000 connections, both ends,
// held by a child process so that only the tables grow, not our own
// descriptor table).
//
//   korvel_listener_bench [--benchmark_filter=...]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/files.hpp"
#include "korvel/process/processes.hpp"
#include "korvel/process/socket_table.hpp"

namespace {

namespace processes = korvel_process::processes;
namespace socket_table = korvel_process::socket_table;

// ---- the listener the check looks for ----------------------------------------

int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

struct Gateway {
  std::uint16_t port = 0;
  int fd = listen_on_loopback(port);
};

const Gateway& gateway() {
  static const Gateway g;
  return g;
}

// ---- 10,000 sockets in a child process ----------------------------------------

// The child makes `connections` loopback connections to a listener of its
// own, accepts them all, says so with one byte, and holds them until its
// parent closes the pipe (or dies).
class Crowd {
 public:
  explicit Crowd(int connections) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gateway().fd);
      ::close(ready[0]);
      ::close(hold[1]);
      char byte = fill(connections) ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte = 'n';
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~Crowd() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  static bool fill(int connections) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(2 * connections + 64);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    std::uint16_t port = 0;
    const int listener = listen_on_loopback(port);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < connections; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
      if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) return false;
    }
    return true;
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// The crowd each benchmark asks for: made or ended before its timing starts.
bool crowd_of(std::int64_t sockets) {
  static std::optional<Crowd> crowd;
  static std::int64_t size = 0;
  if (sockets == size) return sockets == 0 || (crowd && crowd->ok());
  crowd.reset();
  size = sockets;
  if (sockets == 0) return true;
  crowd.emplace(static_cast<int>(sockets / 2));
  return crowd->ok();
}

// ---- the tables as the check read them before ----------------------------------

template <class T>
std::optional<T> parse_number(std::string_view digits, int base) {
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Local address, state and inode of a row; the listeners of the port whose
// address is 127.0.0.1, 0.0.0.0, ::ffff:127.0.0.1 or :: (the table cannot
// tell IPV6_V6ONLY).
std::optional<std::uint64_t> listener_row(std::string_view row, std::uint16_t port) {
  std::array<std::string_view, 10> fields;
  std::size_t n = 0;
  while (n < fields.size()) {
    auto start = row.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    row.remove_prefix(start);
    auto end = row.find(' ');
    fields[n++] = row.substr(0, end);
    if (end == std::string_view::npos) break;
    row.remove_prefix(end);
  }
  if (n < fields.size() || fields[3] != "0A") return std::nullopt;
  const auto colon = fields[1].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto local_port = parse_number<std::uint16_t>(fields[1].substr(colon + 1), 16);
  if (!local_port || *local_port != port) return std::nullopt;
  const std::string_view address = fields[1].substr(0, colon);
  if (address != "0100007F" && address != "00000000" && address != "0000000000000000FFFF00000100007F" &&
      address != "00000000000000000000000000000000") {
    return std::nullopt;
  }
  return parse_number<std::uint64_t>(fields[9], 10);
}

std::vector<std::uint64_t> from_proc_tables(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = korvel_common::files::read_whole(table);
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      auto end = rest.find('\n');
      if (auto inode = listener_row(rest.substr(0, end), port)) inodes.push_back(*inode);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return inodes;
}

// ---- the benchmarks ----------------------------------------------------------------

void BM_SocketDiagnostics(benchmark::State& state) {
  const auto port = gateway().port;
  if (!crowd_of(state.range(0))) return state.SkipWithError("cannot open the sockets");
  for (auto _ : state) {
    auto found = socket_table::listening_on(port);
    if (!found || found->size() != 1) return state.SkipWithError("the listener was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SocketDiagnostics)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ProcNetTables(benchmark::State& state) {
  const auto port = gateway().port;
  if (!crowd_of(state.range(0))) return state.SkipWithError("cannot open the sockets");
  for (auto _ : state) {
    auto found = from_proc_tables(port);
    if (found.size() != 1) return state.SkipWithError("the listener was not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ProcNetTables)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The whole check as the readiness wait makes it: the listeners, then the
// descriptors of the expected process (here this one), looked at first.
void BM_OwnerCheck(benchmark::State& state) {
  const auto port = gateway().port;
  if (!crowd_of(state.range(0))) return state.SkipWithError("cannot open the sockets");
  const pid_t self = ::getpid();
  const std::array<pid_t, 1> first{self};
  const processes::OwnerRule is_self = [self](pid_t pid) { return pid == self; };
  for (auto _ : state) {
    auto found = processes::holding_of(port, is_self, first);
    if (found.holding != processes::Holding::Expected) return state.SkipWithError("the listener is not ours");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OwnerCheck)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
