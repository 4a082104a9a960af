/*
 * Routes frontend commands either to plugins or to the application's own handler. Names of the
 * form "plugin:NAME|COMMAND" must first pass the command authority, then go to the plugin with
 * that name. Every other name goes to handler_. Every failure, including an exception, ends as a
 * rejection of the call's reply.
 */
#include "korvel/shell/dispatch.hpp"

#include <exception>

namespace korvel_shell {

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  std::size_t bar = rest.find('|');
  // Both parts must be non-empty. "plugin:deep-link|get_current" splits into "deep-link" and
  // "get_current", while "plugin:|x" and "plugin:a|" give nullopt.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

Plugin* Dispatcher::find(std::string_view name) const {
  for (Plugin* p : plugins_)
    if (p->name() == name) return p;
  return nullptr;
}

void Dispatcher::dispatch(CommandCall call) {
  ReplyPtr reply = call.reply;
  // handle receives the call by reference, so the name is copied first for error messages.
  const std::string name = call.name;
  // A reply already holding a place is not admitted to the budget a second time.
  if (budget_ && !reply->holds_place()) {
    auto hold = budget_->admit(name);
    if (!hold) return reply->reject(std::move(hold.error()));
    reply->hold(std::move(*hold));
  }
  try {
    if (name.starts_with("plugin:")) {
      const CommandAuthority* authority = app_.context().authority.get();
      // Without an authority, every plugin command is denied.
      if (authority == nullptr) {
        reply->reject("Command " + name + " not allowed by ACL");
        return;
      }
      if (auto allowed = authority->check(name, call.origin); !allowed) {
        reply->reject(allowed.error());
        return;
      }
      auto target = split_plugin_command(name);
      Plugin* plugin = target ? find(target->plugin) : nullptr;
      // When target is empty, plugin is null, so the check short-circuits before target is
      // dereferenced.
      if (plugin == nullptr || !plugin->handle(app_, target->command, call)) {
        reply->reject(command_not_found(name));
      }
      return;
    }
    if (!handler_ || !handler_(call)) reply->reject(command_not_found(name));
  } catch (const std::exception& e) {
    reply->reject("command " + name + " failed: " + e.what());
  }
}

}  // namespace korvel_shell
