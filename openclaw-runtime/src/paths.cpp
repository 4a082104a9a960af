/*
 * Resolves the on-disk layout under the user's home. Everything lives in a .korvel directory, with
 * runtime and openclaw subdirectories and a per-user directory named by a short hash of the user
 * key. Each path function fails with a no-such-file IoError when the home directory cannot be
 * found.
 */
#include "korvel/openclaw_runtime/paths.hpp"

#include <openssl/sha.h>

#include "korvel/common/home.hpp"

namespace korvel_openclaw_runtime::paths {

std::optional<fs::path> home_dir() { return korvel_common::home_directory(); }

std::expected<fs::path, IoError> korvel_home() {
  auto home = home_dir();
  if (!home) return std::unexpected(IoError::custom(std::errc::no_such_file_or_directory, "home dir not found"));
  return *home / ".korvel";
}

namespace {
std::expected<fs::path, IoError> under_home(const fs::path& relative) {
  auto home = korvel_home();
  if (!home) return home;
  return *home / relative;
}
}  // namespace

std::expected<fs::path, IoError> korvel_runtime_dir() { return under_home("runtime"); }

std::expected<fs::path, IoError> openclaw_install_root() { return under_home("openclaw"); }

std::expected<fs::path, IoError> openclaw_user_root(std::string_view user_key) {
  // The home lookup comes first, so a missing home is reported for any key.
  auto home = korvel_home();
  if (!home) return home;
  return *home / "users" / user_key_hash(user_key);
}

std::string user_key_hash(std::string_view user_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(user_key.data()), user_key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  // Only the first 8 of the 32 digest bytes are used, giving 16 lowercase hex characters; a first
  // byte of 0xA3 becomes "a3".
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace korvel_openclaw_runtime::paths
