#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/common/io_error.hpp"

namespace korvel_openclaw_runtime::paths {

namespace fs = std::filesystem;
using korvel_common::IoError;

// The user's home directory: HOME when set and not empty, else the account
// database's entry for the real user id. Looked up on every call.
std::optional<fs::path> home_dir();

// "<home>/.korvel"; fails with the not-found I/O error "home dir not found".
std::expected<fs::path, IoError> korvel_home();
// "<home>/.korvel/runtime"
std::expected<fs::path, IoError> korvel_runtime_dir();
// "<home>/.korvel/openclaw"
std::expected<fs::path, IoError> openclaw_install_root();
// "<home>/.korvel/users/<user_key_hash(key)>"
std::expected<fs::path, IoError> openclaw_user_root(std::string_view user_key);

// First 8 bytes of SHA-256(key) as 16 lower-case hexadecimal digits.
std::string user_key_hash(std::string_view user_key);

}  // namespace korvel_openclaw_runtime::paths
