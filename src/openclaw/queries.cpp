// get_openclaw_status, get_openclaw_endpoint and refresh_openclaw_jwt.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/shell/args.hpp"
#include "korvel/site_app/openclaw/commands.hpp"

namespace korvel_site_app_lib::openclaw::commands {
namespace {

namespace fs = std::filesystem;
using korvel_common::IoError;

constexpr std::size_t kMinJwtBytes = 20;

constexpr std::string_view kTmpPrefix = "user-jwt.";
constexpr std::string_view kTmpSuffix = ".tmp";

using korvel_common::Fd;
using korvel_common::write_all;
using korvel_common::files::CreateError;
using korvel_common::files::CreateMode;

// The process id in a temporary name "user-jwt.<pid>.<seq>.tmp"; none for any
// other name.
std::optional<pid_t> tmp_owner(std::string_view name) {
  if (!name.starts_with(kTmpPrefix) || !name.ends_with(kTmpSuffix)) return std::nullopt;
  name.remove_prefix(kTmpPrefix.size());
  name.remove_suffix(kTmpSuffix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dot);
  const std::string_view seq = name.substr(dot + 1);
  auto all_digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid) || !all_digits(seq)) return std::nullopt;
  pid_t value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0) return std::nullopt;
  return value;
}

// A refresh killed between writing and renaming leaves its temporary file
// behind. Those of processes that have ended go; a running process's may be
// in the middle of its refresh, and this process's own are left to the step
// that made them. Errors change nothing: the refresh does not depend on it.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return;
    const auto owner = tmp_owner(it->path().filename().native());
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno == EPERM) continue;
    // Removes a link itself, never what it points at.
    (void)::unlink(it->path().c_str());
  }
}

// The JWT is a secret: the temporary file is a new file, created by this call
// with mode exactly 0600 (whatever the file-creation mask took away), never an
// existing file and never reached through a link. A name that is taken is stale
// (the sequence numbers of this process never repeat, and the process id keeps
// others apart): it is removed once and the file is made anew.
std::expected<Fd, CreateError> create_temporary(const fs::path& path) {
  auto fd = korvel_common::files::open_exclusive(path, 0600, CreateMode::Exact);
  if (!fd && fd.error().step == CreateError::Step::Create && fd.error().cause.is(std::errc::file_exists)) {
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(CreateError{CreateError::Step::Create, IoError::from_errno(errno)});
    }
    fd = korvel_common::files::open_exclusive(path, 0600, CreateMode::Exact);
  }
  return fd;
}

std::expected<void, IoError> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

std::string gateway_ended_text(const korvel_process::ExitStatus& end) {
  return "openclaw gateway ended (status=" + end.text() + ")";
}

nlohmann::ordered_json OpenclawStatusResponse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = runtime_state::status_word(status);
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  out["last_error"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
  return out;
}

OpenclawStatusResponse status_response(const runtime_state::OpenclawState& state) {
  OpenclawStatusResponse out;
  out.status = state.status;
  if (state.runtime) out.version = state.runtime->version();
  out.last_error = state.last_error;
  // The record says "running" until the next start, which starts a gateway
  // of ours that has ended again. Read as running, the page could not tell
  // it from one that is alive and does not answer, where a start does
  // nothing: an end that this process has seen reads as a failure with how
  // it ended. Whether another process's gateway lives is not known here.
  if (state.status == OpenclawStatus::Running && state.runtime) {
    if (auto end = runtime_state::spawned_end(*state.runtime)) {
      out.status = OpenclawStatus::Failed;
      out.last_error = gateway_ended_text(*end);
    }
  }
  return out;
}

std::optional<OpenclawStatusResponse> get_openclaw_status(SharedOpenclawState& shared, std::stop_token stop) {
  auto state = shared.lock(std::move(stop));
  if (!state) return std::nullopt;
  return status_response(**state);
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
  remove_stale_temporaries(dir);
  const fs::path target = dir / "user-jwt";
  const std::uint64_t seq = tmp_seq().fetch_add(1);
  const fs::path tmp = dir / (std::string(kTmpPrefix) + std::to_string(::getpid()) + "." + std::to_string(seq) +
                              std::string(kTmpSuffix));

  auto fd = create_temporary(tmp);
  if (!fd) {
    const bool setting_mode = fd.error().step == CreateError::Step::SetMode;
    return std::unexpected((setting_mode ? "chmod " : "write ") + tmp.string() + ": " + fd.error().cause.text());
  }
  if (auto written = write_all(fd->get(), jwt); !written) {
    return std::unexpected("write " + tmp.string() + ": " + written.error().text());
  }
  if (auto closed = fd->close(); !closed) {
    return std::unexpected("write " + tmp.string() + ": " + closed.error().text());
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
