// start_openclaw_runtime: register the start in the shared record, attach to
// or spawn a runtime without holding the record, then store what came out.

#include <variant>

#include "korvel/common/log.hpp"
#include "korvel/shell/args.hpp"
#include "korvel/site_app/openclaw/commands.hpp"

namespace korvel_site_app_lib::openclaw::commands {
namespace {

namespace types = korvel_openclaw_runtime::types;
using runtime_state::OpenclawRuntime;

constexpr std::string_view kCommand = "start_openclaw_runtime";
constexpr std::string_view kProgressEvent = "openclaw-download-progress";

// A start that succeeded stored a gateway of ours that has ended since. Only
// a stored "running" counts: while a start is under way, that start is the
// answer, whatever ended before it.
bool ended_while_running(const runtime_state::OpenclawState& state) {
  return state.status == OpenclawStatus::Running && state.runtime && runtime_state::spawned_and_ended(*state.runtime);
}

// The first lock section. The status word when a start or runtime for the
// same key already exists (nothing else happens); otherwise the start is
// registered and nothing is returned. Nothing either when `stop` is raised
// before the record could be had: then the start did not begin.
struct Registered {};
std::expected<std::optional<std::string>, Registered> register_start(SharedOpenclawState& shared,
                                                                     const std::string& user_key,
                                                                     std::stop_token stop) {
  auto state = shared.lock(stop);
  if (!state) return std::unexpected(Registered{});
  const bool busy = runtime_state::is_busy((*state)->status);
  const bool same_key = (*state)->bound_user_key == user_key;
  // Our gateway of this key that has ended is started again as after a
  // failure: the ended runtime stays stored until a new one replaces it.
  if (busy && same_key && !ended_while_running(**state)) {
    return std::optional<std::string>(std::string(runtime_state::status_word((*state)->status)));
  }
  if (busy && !same_key) {
    // Another user's runtime: one of ours is stopped while the record is
    // held, so nobody reads an endpoint that is going away.
    std::optional<OpenclawRuntime> previous = std::exchange((*state)->runtime, std::nullopt);
    if (previous) {
      if (auto* local = std::get_if<OpenclawRuntime::Local>(&previous->value)) {
        shutdown::kill_openclaw(local->handle, stop);
      }
    }
  }
  (*state)->status = OpenclawStatus::Downloading;
  (*state)->last_error.reset();
  (*state)->bound_user_key = user_key;
  return std::optional<std::string>();
}

types::SpawnOpts spawn_opts(const StartArgs& args, const std::string& user_key, EventSender send) {
  types::ProgressCallback progress = [send = std::move(send)](types::DownloadProgress report) {
    if (send) send(kProgressEvent, report.to_json());
  };
  return types::SpawnOpts{args.jwt, args.core_base_url, args.enterprise_id, user_key, std::move(progress)};
}

std::expected<OpenclawRuntime, std::string> runtime_from(
    std::expected<types::AttachOrSpawnOutcome, korvel_openclaw_runtime::OpenclawRuntimeError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().text());
  if (auto* attached = std::get_if<types::Attached>(&*outcome)) {
    korvel_common::log::line("[openclaw boot] 已有活 runtime,attach 复用(不 spawn)");
    return OpenclawRuntime{OpenclawRuntime::Attached{std::move(attached->endpoint)}};
  }
  auto& spawned = std::get<types::Spawned>(*outcome).runtime;
  korvel_common::log::line("[openclaw boot] 本进程 spawn 出 openclaw(pid=" + std::to_string(spawned.pid) + ")");
  return OpenclawRuntime{OpenclawRuntime::Local{local_handle_from_spawned(std::move(spawned))}};
}

// The second lock section. The record is taken even when the task is asked
// to stop: what was started must be recorded, or nobody could stop it.
std::expected<std::string, std::string> store_outcome(SharedOpenclawState& shared, const std::string& user_key,
                                                      std::expected<OpenclawRuntime, std::string> runtime) {
  auto state = shared.lock();
  if (!runtime) {
    (*state)->status = OpenclawStatus::Failed;
    (*state)->last_error = runtime.error();
    return std::unexpected(std::move(runtime.error()));
  }
  (*state)->runtime = std::move(*runtime);
  (*state)->status = OpenclawStatus::Running;
  (*state)->bound_user_key = user_key;
  return std::string(runtime_state::status_word(OpenclawStatus::Running));
}

}  // namespace

std::expected<StartArgs, std::string> read_start_args(const nlohmann::json& args) {
  namespace shell_args = korvel_shell::args;
  StartArgs out;
  auto jwt = shell_args::string(args, kCommand, "jwt");
  if (!jwt) return std::unexpected(jwt.error().message);
  auto base = shell_args::string(args, kCommand, "coreBaseUrl");
  if (!base) return std::unexpected(base.error().message);
  auto enterprise = shell_args::opt_string(args, kCommand, "enterpriseId");
  if (!enterprise) return std::unexpected(enterprise.error().message);
  auto user_key = shell_args::opt_string(args, kCommand, "userKey");
  if (!user_key) return std::unexpected(user_key.error().message);
  return StartArgs{std::move(*jwt), std::move(*base), std::move(*enterprise), std::move(*user_key)};
}

runtime_state::OpenclawHandle local_handle_from_spawned(types::SpawnedRuntime spawned) {
  return runtime_state::OpenclawHandle{std::move(spawned.token), spawned.endpoint.version,
                                       runtime_state::watch_gateway(std::move(spawned.child)), spawned.pid,
                                       spawned.port};
}

std::expected<std::string, std::string> run_boot(
    SharedOpenclawState& state, StartArgs args, EventSender send, std::stop_token stop,
    const korvel_openclaw_runtime::coordinator::CoordinatorTimings& timings) {
  const std::string user_key = args.user_key ? *args.user_key : derive_user_key_fallback(args.jwt, args.enterprise_id);

  auto registered = register_start(state, user_key, stop);
  if (!registered) return std::unexpected(std::string("the application is shutting down"));
  if (*registered) return std::move(**registered);

  auto outcome = korvel_openclaw_runtime::coordinator::attach_or_spawn(spawn_opts(args, user_key, std::move(send)),
                                                                       stop, timings);
  return store_outcome(state, user_key, runtime_from(std::move(outcome)));
}

std::expected<nlohmann::ordered_json, std::string> start_openclaw_runtime(korvel_shell::App& app,
                                                                          const nlohmann::json& args,
                                                                          std::stop_token stop) {
  auto start = read_start_args(args);
  if (!start) return std::unexpected(start.error());
  auto state = app.state<SharedOpenclawState>();
  if (!state) return std::unexpected(std::string("the runtime state is not registered"));
  EventSender send = [&app](std::string_view event, nlohmann::ordered_json payload) {
    (void)app.emit(event, std::move(payload));
  };
  auto word = run_boot(*state, std::move(*start), std::move(send), std::move(stop));
  if (!word) return std::unexpected(std::move(word.error()));
  return nlohmann::ordered_json(std::move(*word));
}

}  // namespace korvel_site_app_lib::openclaw::commands
