#pragma once

// One running instance per user: an advisory lock picks the primary, which
// listens on a Unix-domain socket in a directory only the user can reach. A
// later launch sends its arguments and working directory there, waits for
// the answer and ends, before any toolkit work. A launch that the lock
// holder does not answer in time takes its message back and runs on its own,
// without the role; one that it refuses ends with the reason.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/shell/error.hpp"

namespace korvel_shell::single_instance {

// Chosen at random by each launch and kept over its retries, so that an
// instance that sees the same launch twice delivers it once.
using LaunchId = std::array<std::uint8_t, 16>;
LaunchId new_launch_id();

struct Forwarded {
  std::vector<std::string> args;
  std::string cwd;
  LaunchId id{};
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

// "KSI2", the launch id, a 32-bit count, then the working directory and each
// argument as a 32-bit length and its bytes (little-endian).
std::string encode(const Forwarded& message);
std::expected<Forwarded, std::string> decode(std::string_view bytes);
inline constexpr std::size_t kMaxMessage = 1 << 20;

// The instance's answer: "A" and the launch id once it has taken the launch
// (or had taken it before), or "R" alone when it will never take it (too
// large, damaged).
std::string accepted_answer(const LaunchId& id);
inline constexpr char kRefused = 'R';

// $XDG_RUNTIME_DIR when it is a directory of ours that nobody else may
// enter, else ~/.cache/korvel-shell, created 0700 and checked the same way
// (a name under the home directory, which no other user can take first).
Result<std::filesystem::path> private_directory();

// Checks that `dir` is a real directory (not a link) owned by us with no
// access for group or others.
Result<void> check_private(const std::filesystem::path& dir);

// The address of the socket `name` in the directory `dir`, which the process
// holds open as `dir_fd`: the plain path when it fits a socket address, else
// the same place reached through /proc/self/fd (a home directory can be
// longer than a socket address takes); none when neither fits.
std::optional<std::string> socket_address(const std::filesystem::path& dir, int dir_fd, std::string_view name);

}  // namespace korvel_shell::single_instance
