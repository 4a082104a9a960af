// get_openclaw_status, get_openclaw_endpoint and refresh_openclaw_jwt.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "korvel/common/files.hpp"
#include "korvel/shell/args.hpp"
#include "korvel/site_app/openclaw/commands.hpp"

namespace korvel_site_app_lib::openclaw::commands {
namespace {

namespace fs = std::filesystem;
using korvel_common::IoError;

constexpr std::size_t kMinJwtBytes = 20;

// The JWT is a secret: the temporary file is the owner's alone from its first
// byte (created with 0600, and narrowed to it first when it already exists).
std::expected<void, IoError> write_secret(const fs::path& path, std::string_view bytes) {
  return korvel_common::files::write_owner_only(path, bytes);
}

std::expected<void, IoError> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

nlohmann::ordered_json OpenclawStatusResponse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = runtime_state::status_word(status);
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  out["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<OpenclawStatusResponse> get_openclaw_status(SharedOpenclawState& shared, std::stop_token stop) {
  auto state = shared.lock(std::move(stop));
  if (!state) return std::nullopt;
  OpenclawStatusResponse out;
  out.status = (*state)->status;
  if ((*state)->runtime) out.version = (*state)->runtime->version();
  out.last_error = (*state)->last_error;
  return out;
}

std::optional<nlohmann::ordered_json> get_openclaw_endpoint(SharedOpenclawState& shared, std::stop_token stop) {
  auto state = shared.lock(std::move(stop));
  if (!state) return std::nullopt;
  if (!(*state)->runtime) return nlohmann::ordered_json(nullptr);
  return (*state)->runtime->endpoint().to_json();
}

std::atomic<std::uint64_t>& tmp_seq() {
  static std::atomic<std::uint64_t> TMP_SEQ{0};
  return TMP_SEQ;
}

std::expected<void, std::string> write_user_jwt(std::string_view jwt, const std::optional<std::string>& home) {
  if (jwt.size() < kMinJwtBytes) return std::unexpected(std::string("jwt too short (likely empty)"));
  if (!home) return std::unexpected(std::string("HOME env var not set"));

  const fs::path dir = fs::path(*home) / ".korvel" / "runtime";
  if (auto made = korvel_common::files::create_dirs(dir); !made) {
    return std::unexpected("create " + dir.string() + ": " + made.error().text());
  }
  const fs::path target = dir / "user-jwt";
  const std::uint64_t seq = tmp_seq().fetch_add(1);
  const fs::path tmp = dir / ("user-jwt." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp");

  if (auto written = write_secret(tmp, jwt); !written) {
    return std::unexpected("write " + tmp.string() + ": " + written.error().text());
  }
  if (auto narrowed = korvel_common::files::set_mode(tmp, 0600); !narrowed) {
    return std::unexpected("chmod " + tmp.string() + ": " + narrowed.error().text());
  }
  if (auto renamed = rename_over(tmp, target); !renamed) {
    return std::unexpected("rename " + tmp.string() + " \u2192 " + target.string() + ": " + renamed.error().text());
  }
  return {};
}

std::expected<nlohmann::ordered_json, std::string> refresh_openclaw_jwt(const nlohmann::json& args) {
  constexpr std::string_view kCommand = "refresh_openclaw_jwt";
  auto jwt = korvel_shell::args::string(args, kCommand, "jwt");
  if (!jwt) return std::unexpected(jwt.error().message);
  // Accepted for the page's sake; the file holds the token alone.
  if (auto e = korvel_shell::args::opt_string(args, kCommand, "enterpriseId"); !e) {
    return std::unexpected(e.error().message);
  }
  if (auto k = korvel_shell::args::opt_string(args, kCommand, "userKey"); !k) {
    return std::unexpected(k.error().message);
  }
  const char* home = std::getenv("HOME");
  auto written = write_user_jwt(*jwt, home == nullptr ? std::nullopt : std::optional<std::string>(home));
  if (!written) return std::unexpected(std::move(written.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace korvel_site_app_lib::openclaw::commands
