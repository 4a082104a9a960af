#pragma once

#include <string_view>

#include "korvel/shell/app.hpp"
#include "korvel/shell/command.hpp"
#include "korvel/shell/context.hpp"

namespace korvel_shell {

// A set of "plugin:<name>|<command>" commands and the work behind them.
// Plugins are prepared and initialised in the order they were registered.
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;

  // Before the toolkit starts: no display, no window. `args` are the
  // process's arguments.
  virtual Result<void> prepare(const Context&, const std::vector<std::string>& args) {
    (void)args;
    return {};
  }
  // Once the application exists, before any window.
  virtual Result<void> initialize(App&) { return {}; }
  // Handles `command` (the part after "|"); false when the plugin has none of
  // that name. The call's reply may be answered later from any thread.
  virtual bool handle(App& app, std::string_view command, CommandCall& call) = 0;
  // When the event loop has ended.
  virtual void on_exit(App&) {}
};

}  // namespace korvel_shell
