#include "korvel/openclaw_runtime/singleton.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/gateway_identity.hpp"
#include "korvel/openclaw_runtime/paths.hpp"
#include "korvel/openclaw_runtime/shutdown.hpp"
#include "korvel/process/processes.hpp"

namespace korvel_openclaw_runtime::singleton {
namespace {

namespace files = korvel_common::files;

// Sets up a listener the usual way (address reuse, bind, listen with a
// backlog of 128) and closes it again.
bool can_listen_on(std::uint16_t port) {
  const korvel_common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd.get(), 128) == 0;
}

std::uint32_t secure_random_u32() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // A token from anything weaker would be guessable; there is no sound way on.
    korvel_common::log::line("secure random generator failed");
    std::abort();
  }
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The failure's text is fixed and names no one: the line beside it says who
// holds the range (another user's server, say), as a failed readiness check
// says who holds its port.
void log_range_holders() {
  korvel_common::log::line("[openclaw] every port of " + std::to_string(kFirstPort) + ".." +
                           std::to_string(kLastPort) + " is taken: held by " +
                           korvel_process::processes::range_holders_text(kFirstPort, kLastPort));
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::optional<std::uint16_t> first_listenable_port(std::uint16_t first, std::uint16_t last) {
  for (std::uint32_t port = first; port <= last; ++port) {
    if (can_listen_on(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

std::expected<std::uint16_t, OpenclawRuntimeError> find_free_port() {
  auto port = first_listenable_port(kFirstPort, kLastPort);
  if (!port) {
    log_range_holders();
    return std::unexpected(OpenclawRuntimeError::no_free_port());
  }
  return *port;
}

std::string generate_token() {
  std::string token;
  token.reserve(kTokenLength);
  while (token.size() < kTokenLength) {
    // The top six bits index the 62-character alphabet; 62 and 63 are drawn
    // again rather than folded, so every character is equally likely.
    std::uint32_t index = secure_random_u32() >> 26;
    if (index >= kTokenAlphabet.size()) continue;
    token.push_back(kTokenAlphabet[index]);
  }
  return token;
}

std::optional<std::string> read_bound_user_key() {
  auto dir = paths::korvel_runtime_dir();
  if (!dir) return std::nullopt;
  auto key = files::read_trimmed_text(*dir / kUserKeyFile);
  if (!key || key->empty()) return std::nullopt;
  return key;
}

// Each file is put in place by a rename: whatever was left under its name (a
// FIFO, which an open for writing would wait on for good) is replaced, and no
// reader ever sees it half-written.
void write_bound_user_key(const fs::path& dir, std::string_view user_key) {
  (void)files::create_dirs(dir);
  (void)files::replace_whole(dir / kUserKeyFile, user_key);
}

void publish_singleton_files(const fs::path& runtime_dir, std::uint16_t port, std::string_view token,
                             std::uint32_t pid, std::string_view user_key) {
  (void)files::create_dirs(runtime_dir);
  (void)files::replace_whole(runtime_dir / kPortFile, std::to_string(port));
  (void)files::replace_whole(runtime_dir / kTokenFile, token, 0600);
  (void)files::replace_whole(runtime_dir / kPidFile, std::to_string(pid));
  write_bound_user_key(runtime_dir, user_key);
  (void)files::set_mode(runtime_dir / kTokenFile, 0600);
}

std::expected<void, korvel_common::IoError> write_pid_file(const fs::path& runtime_dir, std::uint32_t pid) {
  (void)files::create_dirs(runtime_dir);
  return files::replace_whole(runtime_dir / kPidFile, std::to_string(pid));
}

std::expected<void, korvel_common::IoError> write_token_file(const fs::path& runtime_dir, std::string_view token) {
  (void)files::create_dirs(runtime_dir);
  return files::replace_whole(runtime_dir / kTokenFile, token, 0600);
}

void remove_pid_file_leftovers(const fs::path& runtime_dir) {
  const std::string prefix = std::string(kPidFile) + ".tmp-";
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(runtime_dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) leftovers.push_back(entry.path());
  }
  for (const auto& path : leftovers) remove_ignoring_errors(path);
}

void forget_pid_file(const fs::path& runtime_dir, std::uint32_t pid) {
  auto named = shutdown::read_pid_file(runtime_dir / kPidFile);
  if (named && shutdown::parse_pid(named->text) == static_cast<pid_t>(pid)) remove_ignoring_errors(runtime_dir / kPidFile);
  remove_pid_file_leftovers(runtime_dir);
}

void cleanup_orphan_runtime(const fs::path& runtime_dir, std::stop_token stop) {
  auto pid_file = shutdown::read_pid_file(runtime_dir / kPidFile);
  if (!pid_file) return;
  auto pid = shutdown::parse_pid(pid_file->text);
  if (!pid) {
    remove_ignoring_errors(runtime_dir / kPidFile);
    return;
  }
  // The marks are read before anything is removed: the token file is one.
  if (shutdown::group_stop(*pid, gateway_identity::read_gateway_marks(runtime_dir), stop) ==
      shutdown::GroupStopOutcome::Cancelled) {
    return;
  }
  for (const char* name : {kPidFile, kPortFile, kTokenFile, kUserKeyFile}) {
    remove_ignoring_errors(runtime_dir / name);
  }
  remove_pid_file_leftovers(runtime_dir);
}

std::expected<std::optional<SpawnLock>, OpenclawRuntimeError> SpawnLock::try_acquire() {
  auto dir = paths::korvel_runtime_dir();
  if (!dir) return std::unexpected(OpenclawRuntimeError::io(dir.error()));
  if (auto made = files::create_dirs(*dir); !made) {
    return std::unexpected(OpenclawRuntimeError::io(made.error()));
  }
  // Opened anew on every call and never truncated: the lock belongs to this
  // open file, not to the process.
  korvel_common::Fd fd(::open((*dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(OpenclawRuntimeError::io(korvel_common::IoError::from_errno(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::optional<SpawnLock>();
  return std::optional<SpawnLock>(SpawnLock(std::move(fd)));
}

SpawnLock& SpawnLock::operator=(SpawnLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

SpawnLock::~SpawnLock() { release(); }

void SpawnLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace korvel_openclaw_runtime::singleton
