/*
 * Routes a command call from the page. The ticket take is answered at once on the calling thread.
 * The other four commands run in a task spawned on the app, which resolves the call's reply with
 * the command's JSON or rejects it with the error text. A status or endpoint query that comes back
 * empty is rejected with the shutdown message, and one without the registered runtime state with
 * its own message.
 */
#include "korvel/site_app/app.hpp"
#include "korvel/site_app/handoff.hpp"
#include "korvel/site_app/openclaw/commands.hpp"

namespace korvel_site_app_lib {
namespace {

namespace commands = openclaw::commands;
using openclaw::runtime_state::SharedOpenclawState;
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The shell's stop token is raised when the application ends; a query that
// gives up then has nobody left to answer.
constexpr std::string_view kEnding = "the application is shutting down";

Answer run_command(korvel_shell::App& app, AppCommand which, const nlohmann::json& args, std::stop_token stop) {
  auto state = app.state<SharedOpenclawState>();
  switch (which) {
    case AppCommand::Start:
      return commands::start_openclaw_runtime(app, args, std::move(stop));
    case AppCommand::RefreshJwt:
      return commands::refresh_openclaw_jwt(args);
    case AppCommand::GetStatus: {
      if (!state) return std::unexpected(std::string("the runtime state is not registered"));
      auto status = commands::get_openclaw_status(*state, std::move(stop));
      if (!status) return std::unexpected(std::string(kEnding));
      return status->to_json();
    }
    case AppCommand::GetEndpoint: {
      if (!state) return std::unexpected(std::string("the runtime state is not registered"));
      auto endpoint = commands::get_openclaw_endpoint(*state, std::move(stop));
      if (!endpoint) return std::unexpected(std::string(kEnding));
      return std::move(*endpoint);
    }
    // Never reached through dispatch_command, which answers the take itself.
    case AppCommand::TakeHandoffs:
      break;
  }
  return std::unexpected(std::string("not a task command"));
}

}  // namespace

bool dispatch_command(korvel_shell::App& app, korvel_shell::CommandCall& call) {
  auto which = match_command(call.name);
  if (!which) return false;
  if (*which == AppCommand::TakeHandoffs) {
    call.reply->resolve(take_pending_launcher_handoffs(app));
    return true;
  }
  // The call is moved into the task, so the caller's CommandCall must not be used once this
  // returns true; the app is captured by reference and must outlive the task.
  app.spawn([&app, which = *which, call = std::move(call)](std::stop_token stop) {
    Answer answer = run_command(app, which, call.args, std::move(stop));
    if (answer) call.reply->resolve(std::move(*answer));
    else call.reply->reject(std::move(answer.error()));
  });
  return true;
}

}  // namespace korvel_site_app_lib
