/*
 * Turns a command name from the page into its AppCommand by scanning a fixed table of five names.
 */
#include <array>
#include <utility>

#include "korvel/site_app/app.hpp"

namespace korvel_site_app_lib {

std::optional<AppCommand> match_command(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, AppCommand>, 5> kTable = {{
      {"get_openclaw_status", AppCommand::GetStatus},
      {"refresh_openclaw_jwt", AppCommand::RefreshJwt},
      {"get_openclaw_endpoint", AppCommand::GetEndpoint},
      {"start_openclaw_runtime", AppCommand::Start},
      {"take_pending_launcher_handoffs", AppCommand::TakeHandoffs},
  }};
  // string_view equality compares length and bytes, so a prefix or a longer name falls through to
  // nullopt.
  for (const auto& [command, which] : kTable) {
    if (command == name) return which;
  }
  return std::nullopt;
}

}  // namespace korvel_site_app_lib
