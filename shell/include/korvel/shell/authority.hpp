#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/command.hpp"

namespace korvel_shell {

// Decides which "plugin:" commands a call may run. The shell asks it for
// every such call before the plugin sees it; the application's own commands
// never reach it.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;

  // Nothing when the call may run, else the text the page receives.
  virtual std::expected<void, std::string> check(std::string_view command, const CallOrigin& origin) const = 0;

  // The global scope entries of a plugin (e.g. {"path": "$HOME/.korvel/**"}
  // for "fs"); empty when the plugin has none.
  virtual std::vector<nlohmann::json> scope_allow(std::string_view plugin) const = 0;
  virtual std::vector<nlohmann::json> scope_deny(std::string_view plugin) const = 0;
};

}  // namespace korvel_shell
