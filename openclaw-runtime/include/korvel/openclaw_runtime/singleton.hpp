#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/common/fd.hpp"
#include "korvel/openclaw_runtime/error.hpp"

// At most one gateway runs per home directory, whichever process started it.
// The running gateway is described by the singleton files in the runtime
// directory, which later starts read to attach to it; spawning is ordered by
// an advisory lock on "openclaw.lock".
namespace korvel_openclaw_runtime::singleton {

namespace fs = std::filesystem;

inline constexpr const char* kPortFile = "openclaw.port";
inline constexpr const char* kTokenFile = "openclaw.token";
inline constexpr const char* kPidFile = "openclaw.pid";
inline constexpr const char* kUserKeyFile = "openclaw.userkey";
inline constexpr const char* kLockFile = "openclaw.lock";

// The gateway's loopback ports, tried in ascending order.
inline constexpr std::uint16_t kFirstPort = 18789;
inline constexpr std::uint16_t kLastPort = 18899;

inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The first port of the gateway range where a listener can be set up on
// 127.0.0.1 right now; the probe is closed again before returning.
// NoFreePort when none can.
std::expected<std::uint16_t, OpenclawRuntimeError> find_free_port();

// The same scan over first..last (inclusive).
std::optional<std::uint16_t> first_listenable_port(std::uint16_t first, std::uint16_t last);

// A fresh gateway token: 64 characters of kTokenAlphabet from the
// cryptographically secure generator, without modulo bias.
std::string generate_token();

// The user key "openclaw.userkey" in the runtime directory holds, trimmed;
// none when there is no home directory, no readable file or only white space.
std::optional<std::string> read_bound_user_key();

// Writes the key unchanged (no line end) to "openclaw.userkey" in `dir`,
// creating the directory first. Errors are ignored.
void write_bound_user_key(const fs::path& dir, std::string_view user_key);

// Publishes a ready gateway: the runtime directory, then "openclaw.port",
// "openclaw.token" (owner-only from its first byte), "openclaw.pid",
// "openclaw.userkey", and a final mode 0600 on the token file. Errors are
// ignored; a reader may briefly see an incomplete set, which reads as no
// runtime.
void publish_singleton_files(const fs::path& runtime_dir, std::uint16_t port, std::string_view token,
                             std::uint32_t pid, std::string_view user_key);

// Writes "openclaw.pid" alone (the directory created when missing), as soon as
// a gateway child exists and before it may run: a gateway the file cannot
// name must not run at all, so the write's error is the caller's.
std::expected<void, korvel_common::IoError> write_pid_file(const fs::path& runtime_dir, std::uint32_t pid);

// Writes "openclaw.token" alone (owner-only from its first byte, the directory
// created when missing), before a gateway child may run: a gateway is told
// from a process that took its number by the token alone, so a gateway this
// file does not name could not be stopped after a crash of this process.
std::expected<void, korvel_common::IoError> write_token_file(const fs::path& runtime_dir, std::string_view token);

// Once the gateway `pid` is known to be gone and collected: removes
// "openclaw.pid" when it still names that gateway (a later start's own
// stays), and whatever interrupted writes of it left ("openclaw.pid.tmp-*").
// A number that names nothing of ours any more must not lead a later clean-up
// to whatever process takes it. Errors are ignored.
void forget_pid_file(const fs::path& runtime_dir, std::uint32_t pid);

// Removes what interrupted writes of "openclaw.pid" left. Errors are ignored.
void remove_pid_file_leftovers(const fs::path& runtime_dir);

// Before every spawn: stops the gateway a previous run left behind (the group
// stop of the shutdown module, which refuses a process that is not the one
// that wrote "openclaw.pid") and removes its singleton files.
//   - no readable "openclaw.pid": nothing is touched;
//   - a pid that does not parse: only "openclaw.pid" is removed;
//   - otherwise "openclaw.pid", "openclaw.port", "openclaw.token" and
//     "openclaw.userkey" are removed, whether or not the process was alive,
//     with what interrupted writes of "openclaw.pid" left.
// A stop request during the group stop's pause abandons the clean-up there,
// leaving the files for the next attempt. Errors are ignored.
void cleanup_orphan_runtime(const fs::path& runtime_dir, std::stop_token stop = {});

// An exclusive advisory lock (flock) on "openclaw.lock", held as long as the
// value exists. Every try_acquire opens the file anew, so a second attempt in
// the same process while one lock is held reports busy too.
class SpawnLock {
 public:
  // The held lock, or none when the lock is busy (any failure of the lock
  // call counts as busy). Io when there is no home directory, or the runtime
  // directory or the lock file cannot be created or opened.
  static std::expected<std::optional<SpawnLock>, OpenclawRuntimeError> try_acquire();

  SpawnLock(SpawnLock&& other) noexcept = default;
  SpawnLock& operator=(SpawnLock&& other) noexcept;
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;
  ~SpawnLock();

 private:
  explicit SpawnLock(korvel_common::Fd fd) : fd_(std::move(fd)) {}
  void release();
  korvel_common::Fd fd_;
};

}  // namespace korvel_openclaw_runtime::singleton
