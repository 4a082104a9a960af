#pragma once

// One running instance per user: an advisory lock picks the primary, which
// listens on a Unix-domain socket in a directory only the user can reach. A
// later launch sends its arguments and working directory there, waits for
// the acknowledgement and ends, before any toolkit work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/shell/error.hpp"

namespace korvel_shell::single_instance {

struct Forwarded {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const Forwarded&, const Forwarded&) = default;
};

// "KSI1", a 32-bit count, then the working directory and each argument as a
// 32-bit length and its bytes (little-endian).
std::string encode(const Forwarded& message);
std::expected<Forwarded, std::string> decode(std::string_view bytes);
inline constexpr std::size_t kMaxMessage = 1 << 20;

// $XDG_RUNTIME_DIR when it is a directory of ours that nobody else may
// enter, else ~/.cache/korvel-shell, created 0700 and checked the same way
// (a name under the home directory, which no other user can take first).
Result<std::filesystem::path> private_directory();

// Checks that `dir` is a real directory (not a link) owned by us with no
// access for group or others.
Result<void> check_private(const std::filesystem::path& dir);

}  // namespace korvel_shell::single_instance
