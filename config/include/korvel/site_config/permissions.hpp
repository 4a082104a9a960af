#pragma once

// Which plugin and core commands the page may call, and where the file-system
// commands may reach.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/shell/authority.hpp"
#include "korvel/shell/glob.hpp"

namespace korvel_site_config {

// The application's own pages, or remote pages whose URL matches a pattern.
struct LocalContext {
  friend bool operator==(const LocalContext&, const LocalContext&) = default;
};
struct RemoteContext {
  std::vector<std::string> urls;  // glob patterns
  friend bool operator==(const RemoteContext&, const RemoteContext&) = default;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
  ExecutionContext context = LocalContext{};
  std::vector<korvel_shell::GlobPattern> windows;
  std::vector<korvel_shell::GlobPattern> webviews;
  std::optional<std::uint64_t> scope;
};

// "plugin:<plugin>|<command>" -> grants, ordered by key.
using AllowedCommandTable = std::map<std::string, std::vector<CommandGrant>>;
using DeniedCommandTable = std::map<std::string, std::vector<CommandGrant>>;

struct ScopeEntry {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};
using GlobalScopes = std::map<std::string, ScopeEntry>;

// One plugin's (or core facility's) permissions: "allow-<command>" and
// "deny-<command>" for each command (underscores written as dashes), its
// "default" set, and further named sets.
struct PermissionManifest {
  std::string plugin;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;  // permission identifiers
  std::map<std::string, std::vector<std::string>> sets;
};

// "allow-get-all-windows" for "get_all_windows".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The manifests of the shell's core (the set "core:default" and the nine core
// facilities) and of the five plugins.
std::vector<PermissionManifest> permission_manifests();

// Resolves the capability of the window "main" (the permission identifiers
// below) against the manifests into the table of allowed commands, each with
// the one grant (local, window "main", no web views, no scope).
std::expected<AllowedCommandTable, std::string> build_allowed_command_table(
    const std::vector<PermissionManifest>& manifests, const std::vector<std::string>& permissions);

// The permissions the window "main" is given.
std::vector<std::string> main_window_permissions();

GlobalScopes global_scopes();

// The check the shell makes on every "plugin:" call.
class PermissionAuthority final : public korvel_shell::CommandAuthority {
 public:
  PermissionAuthority(std::vector<PermissionManifest> manifests, AllowedCommandTable allowed,
                      DeniedCommandTable denied, GlobalScopes scopes)
      : manifests_(std::move(manifests)),
        allowed_(std::move(allowed)),
        denied_(std::move(denied)),
        scopes_(std::move(scopes)) {}

  std::expected<void, std::string> check(std::string_view command,
                                         const korvel_shell::CallOrigin& origin) const override;
  std::vector<nlohmann::json> scope_allow(std::string_view plugin) const override;
  std::vector<nlohmann::json> scope_deny(std::string_view plugin) const override;

  [[nodiscard]] const AllowedCommandTable& allowed() const { return allowed_; }
  [[nodiscard]] const DeniedCommandTable& denied() const { return denied_; }
  [[nodiscard]] const GlobalScopes& scopes() const { return scopes_; }
  [[nodiscard]] const std::vector<PermissionManifest>& manifests() const { return manifests_; }

 private:
  std::vector<PermissionManifest> manifests_;
  AllowedCommandTable allowed_;
  DeniedCommandTable denied_;
  GlobalScopes scopes_;
};

// "Command <name> not allowed by ACL".
std::string not_allowed(std::string_view command);

// Whether a grant admits a call from `origin`.
bool grant_matches(const CommandGrant& grant, const korvel_shell::CallOrigin& origin);

// The authority of this application: manifests, the table, an empty denied
// table and the global scopes.
// Builds the authority from the program's own data; the error says what in
// that data is wrong.
std::expected<PermissionAuthority, std::string> make_permission_authority();
// The same for callers that take the constants as given (a failure throws).
PermissionAuthority build_permission_authority();

}  // namespace korvel_site_config
