#pragma once

// The application: its start-up on the web-view shell, the command dispatcher
// for the page's five commands, and the close listener.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/shell/app.hpp"
#include "korvel/shell/command.hpp"
#include "korvel/shell/window.hpp"
#include "korvel/site_app/openclaw/runtime_state.hpp"

namespace korvel_site_app_lib {

// ---- command dispatch --------------------------------------------------------------

enum class AppCommand { GetStatus, RefreshJwt, GetEndpoint, Start, TakeHandoffs };

// The command of that exact name (byte for byte, the whole name), if any.
std::optional<AppCommand> match_command(std::string_view name);

// The page's commands: four run as tasks on the shell's workers (the reply
// goes back when the task ends), the ticket take is answered at once. False
// for any other name.
bool dispatch_command(korvel_shell::App& app, korvel_shell::CommandCall& call);

// ---- close listener ------------------------------------------------------------------

// A window is asked to close: when the runtime record is free, a runtime this
// process spawned is stopped and an attached one forgotten; when it is held,
// nothing. The status, bound key and last error stay. Never waits for the
// record.
void on_close_requested(openclaw::runtime_state::SharedOpenclawState& state);

korvel_shell::WindowEventListener close_listener(std::shared_ptr<openclaw::runtime_state::SharedOpenclawState> state);

// ---- start-up --------------------------------------------------------------------------

// What tests change; every default is the production value.
struct RunOptions {
  // The process's arguments, the program first (default: the process's own).
  std::optional<std::vector<std::string>> args;
  // Where the key-value store keeps its files (default: the store's own
  // directory under the user's data directory).
  std::optional<std::filesystem::path> store_dir;
  // Called on the event-loop thread once the setup step has succeeded.
  std::function<void(korvel_shell::App&)> on_ready;
};

// Assembles the application and runs its event loop; returns the loop's exit
// status. A second launch hands over to the running instance and exits with
// status 0 inside; the fatal failures of start-up exit with status 101.
int run_application(RunOptions options);

// The production entry: never returns.
[[noreturn]] void run();

}  // namespace korvel_site_app_lib
