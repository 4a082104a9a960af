#pragma once

// The front end's runtime commands: start the agent runtime, read its status
// and endpoint, and hand the user's current JWT to it through "user-jwt".

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/shell/app.hpp"
#include "korvel/site_app/openclaw/runtime_state.hpp"

namespace korvel_site_app_lib::openclaw::commands {

using runtime_state::OpenclawStatus;
using runtime_state::SharedOpenclawState;

// ---- the user key of a start ----------------------------------------------------

// Strict base64url without padding: the alphabet A-Z a-z 0-9 "-" "_"; "=",
// any other character, a single character left over, or non-zero bits left
// in the last character make it fail.
std::optional<std::string> decode_base64url(std::string_view text);

// "<sub>:<enterprise>" from the JWT's payload: "sub" when the payload is one
// JSON object whose "sub" is a string, else "unknown"; the enterprise id when
// given (even empty), else "none". The token is not verified.
std::string derive_user_key_fallback(std::string_view jwt, const std::optional<std::string>& enterprise_id);

// ---- start_openclaw_runtime -----------------------------------------------------------

struct StartArgs {
  std::string jwt;
  std::string core_base_url;
  std::optional<std::string> enterprise_id;
  std::optional<std::string> user_key;
};

// Reads "jwt", "coreBaseUrl" (required texts), "enterpriseId" and "userKey"
// (optional texts; null counts as absent). The error is the shell's
// argument error text.
std::expected<StartArgs, std::string> read_start_args(const nlohmann::json& args);

// Sends one event to the front end; failures are the sender's to swallow.
using EventSender = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;

runtime_state::OpenclawHandle local_handle_from_spawned(korvel_openclaw_runtime::types::SpawnedRuntime spawned);

// The whole start: settle the key, register the start, attach or spawn, store
// the outcome. Answers the status word, or the failure text.
std::expected<std::string, std::string> run_boot(
    SharedOpenclawState& state, StartArgs args, EventSender send, std::stop_token stop = {},
    const korvel_openclaw_runtime::coordinator::CoordinatorTimings& timings = {});

// The command as the dispatcher's task runs it.
std::expected<nlohmann::ordered_json, std::string> start_openclaw_runtime(korvel_shell::App& app,
                                                                          const nlohmann::json& args,
                                                                          std::stop_token stop);

// ---- get_openclaw_status / get_openclaw_endpoint ----------------------------------------

struct OpenclawStatusResponse {
  OpenclawStatus status = OpenclawStatus::Idle;
  std::optional<std::string> version;
  std::optional<std::string> last_error;

  // {"status", "version", "last_error"} in this order, absent values as null.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "openclaw gateway ended (status=<how it ended>)": the failure a spawned
// gateway's end reads as.
std::string gateway_ended_text(const korvel_process::ExitStatus& end);

// The record as the front end sees it: as stored, except that a running
// runtime whose spawned gateway has ended reads as "failed" with that end
// as the error (the record keeps "running" until the next start).
OpenclawStatusResponse status_response(const runtime_state::OpenclawState& state);

// Nothing only when `stop` is raised while waiting for the state.
std::optional<OpenclawStatusResponse> get_openclaw_status(SharedOpenclawState& state, std::stop_token stop = {});
// The endpoint of the stored runtime, null when none is stored; nothing only
// when `stop` is raised while waiting for the state.
std::optional<nlohmann::ordered_json> get_openclaw_endpoint(SharedOpenclawState& state, std::stop_token stop = {});

// ---- refresh_openclaw_jwt ----------------------------------------------------------

// Sequence numbers of the temporary files of this process.
std::atomic<std::uint64_t>& tmp_seq();

// Writes `jwt` to "<home>/.korvel/runtime/user-jwt" (0600, by rename), `home`
// being HOME's value (none: HOME is not set). The error is the front end's text.
std::expected<void, std::string> write_user_jwt(std::string_view jwt, const std::optional<std::string>& home);

// The command: "jwt" (required text); "enterpriseId" and "userKey" are
// accepted and change nothing.
std::expected<nlohmann::ordered_json, std::string> refresh_openclaw_jwt(const nlohmann::json& args);

}  // namespace korvel_site_app_lib::openclaw::commands
