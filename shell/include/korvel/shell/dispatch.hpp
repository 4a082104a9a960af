#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "korvel/shell/app.hpp"
#include "korvel/shell/command.hpp"
#include "korvel/shell/plugin.hpp"

namespace korvel_shell {

// Routes one command call: "plugin:<name>|<command>" through the permission
// authority to the plugin of that name, any other name to the application's
// command handler. Runs on the event-loop thread. With a budget, a call
// past its bounds is refused before anything else is looked at.
class Dispatcher {
 public:
  Dispatcher(App& app, std::vector<Plugin*> plugins, CommandHandler handler,
             std::shared_ptr<CallBudget> budget = nullptr)
      : app_(app), plugins_(std::move(plugins)), handler_(std::move(handler)), budget_(std::move(budget)) {}

  void dispatch(CommandCall call);

 private:
  Plugin* find(std::string_view name) const;

  App& app_;
  std::vector<Plugin*> plugins_;
  CommandHandler handler_;
  std::shared_ptr<CallBudget> budget_;
};

// Splits "plugin:<name>|<command>"; nothing for any other form.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

}  // namespace korvel_shell
