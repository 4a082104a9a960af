/*
 * Describes what each plugin permits and turns the main window's permission list into the table
 * that gates plugin commands at run time. permission_manifests lists, for each plugin, its
 * commands, its default set and any named sets. build_allowed_command_table expands permission
 * identifiers recursively through defaults and sets into keys of the form
 * "plugin:<name>|<command>", each granted to local calls from the window labelled "main".
 * make_permission_authority runs these steps in turn and adds the fs scope;
 * PermissionAuthority::check then compares each call's command and origin with the table.
 */
#include "korvel/site_config/permissions.hpp"

#include <algorithm>
#include <functional>

namespace korvel_site_config {
namespace {

std::string dashed(std::string_view command) {
  std::string out(command);
  // Commands use underscores but permission names use hyphens, so "read_text_file" becomes
  // "read-text-file".
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(allow_permission(c));
  return out;
}

PermissionManifest facility(std::string name, std::vector<std::string> commands,
                            std::vector<std::string> default_commands) {
  PermissionManifest m;
  m.plugin = std::move(name);
  m.commands = std::move(commands);
  // Default members are stored as bare "allow-..." names. Because they carry no colon, they are
  // resolved later against this same manifest.
  m.default_set = allow_all(default_commands);
  return m;
}

// Where a permission identifier points: the manifest and the name in it.
// "core:window:default" is ("core:window", "default"); "fs:allow-stat" is
// ("fs", "allow-stat"); a name without a colon stays in `current`.
std::pair<std::string, std::string> split_identifier(std::string_view id, std::string_view current) {
  // The last colon is used, so a manifest name may itself contain a colon, as "core:window" does.
  std::size_t colon = id.rfind(':');
  if (colon == std::string_view::npos) return {std::string(current), std::string(id)};
  return {std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

// The key's plugin name: the core facilities go by their short name.
std::string key_plugin(std::string_view manifest) {
  // "core:window" becomes "window", which is why its keys read "plugin:window|..." and do not name
  // core.
  if (manifest.starts_with("core:")) return std::string(manifest.substr(5));
  return std::string(manifest);
}

}  // namespace

// For example, "set_title" gives "allow-set-title".
std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

std::string not_allowed(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

std::vector<PermissionManifest> permission_manifests() {
  std::vector<PermissionManifest> out;

  std::vector<std::string> path = {"basename", "dirname", "extname", "is_absolute",
                                   "join", "normalize", "resolve", "resolve_directory"};
  out.push_back(facility("core:path", path, path));

  std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
  out.push_back(facility("core:event", event, event));

  // The window facility knows how to change windows too; only reading state
  // and toggling maximised size are in its default set.
  std::vector<std::string> window_read = {
      "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
      "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
      "title"};
  std::vector<std::string> window_all = window_read;
  for (const char* c : {"center", "close", "destroy", "hide", "maximize", "minimize", "set_always_on_top",
                        "set_decorations", "set_focus", "set_fullscreen", "set_max_size", "set_min_size",
                        "set_position", "set_resizable", "set_size", "set_title", "show", "start_dragging",
                        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}) {
    window_all.push_back(c);
  }
  // The default set covers only window_read, so the commands that change windows are reachable
  // only through an explicit allow permission.
  out.push_back(facility("core:window", window_all, window_read));

  std::vector<std::string> webview_read = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                           "webview_size"};
  std::vector<std::string> webview_all = webview_read;
  for (const char* c : {"create_webview", "create_webview_window", "set_webview_focus", "set_webview_position",
                        "set_webview_size", "webview_close"}) {
    webview_all.push_back(c);
  }
  out.push_back(facility("core:webview", webview_all, webview_read));

  std::vector<std::string> app = {"bundle_type", "identifier", "name", "register_listener",
                                  "remove_listener", "shell_version", "version"};
  std::vector<std::string> app_all = app;
  for (const char* c : {"app_hide", "app_show", "default_window_icon", "set_app_theme"}) app_all.push_back(c);
  out.push_back(facility("core:app", app_all, app));

  std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  out.push_back(facility("core:image", image, image));

  out.push_back(facility("core:resources", {"close"}, {"close"}));

  std::vector<std::string> menu = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                   "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                   "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                   "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                   "set_text", "text"};
  out.push_back(facility("core:menu", menu, menu));

  std::vector<std::string> tray = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                   "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                                   "set_tooltip", "set_visible"};
  out.push_back(facility("core:tray", tray, tray));

  // The core manifest has no commands of its own. Its default set names each core facility's
  // default with a full identifier, so "core:default" expands to all nine.
  PermissionManifest core;
  core.plugin = "core";
  for (const char* f : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.default_set.push_back(std::string("core:") + f + ":default");
  }
  out.push_back(core);

  // Here the default sets are narrower than the command lists: deep-link defaults to get_current
  // only, and shell to open only.
  out.push_back(facility("deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}));
  out.push_back(facility("dialog", {"message", "open", "save"}, {"message", "open", "save"}));
  out.push_back(facility("shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));

  std::vector<std::string> store = {"clear", "delete", "entries", "get", "get_store", "has", "keys",
                                    "length", "load", "reload", "reset", "save", "set", "values"};
  out.push_back(facility("store", store, store));

  std::vector<std::string> fs_read_meta = {"exists", "lstat", "read_dir", "stat"};
  std::vector<std::string> fs_read = {"exists", "lstat", "read_dir", "read_file", "read_text_file", "stat"};
  std::vector<std::string> fs_all = {"copy_file", "create", "exists", "lstat", "mkdir", "read_dir", "read_file",
                                     "read_text_file", "remove", "rename", "stat", "truncate", "write_file",
                                     "write_text_file"};
  // Its default set is the read list. The named sets can be requested as "fs:read-meta",
  // "fs:read-all" or "fs:write-all".
  PermissionManifest fs = facility("fs", fs_all, fs_read);
  fs.sets["read-meta"] = allow_all(fs_read_meta);
  fs.sets["read-all"] = allow_all(fs_read);
  fs.sets["write-all"] = allow_all({"copy_file", "create", "mkdir", "remove", "rename", "truncate", "write_file",
                                    "write_text_file"});
  out.push_back(fs);
  return out;
}

std::vector<std::string> main_window_permissions() {
  // "core:default" pulls in every core default. The fs entries name single commands rather than
  // fs:default, so read_file is not included.
  return {"core:default",        "deep-link:default",  "dialog:default",          "shell:default",
          "store:default",       "fs:allow-exists",    "fs:allow-read-dir",       "fs:allow-read-text-file",
          "fs:allow-stat"};
}

std::expected<AllowedCommandTable, std::string> build_allowed_command_table(
    const std::vector<PermissionManifest>& manifests, const std::vector<std::string>& permissions) {
  // A linear search by exact name; "core" and "core:window" are distinct manifests.
  auto manifest = [&](std::string_view name) -> const PermissionManifest* {
    for (const auto& m : manifests)
      if (m.plugin == name) return &m;
    return nullptr;
  };
  // keys is ordered and unique, so a command reached by several routes appears only once.
  std::set<std::string> keys;
  std::set<std::string> seen;
  // std::function lets the lambda call itself through the captured reference.
  std::function<std::expected<void, std::string>(const std::string&, const std::string&)> resolve =
      [&](const std::string& id, const std::string& current) -> std::expected<void, std::string> {
    // "core:window:default" resolves with plugin "core:window" and name "default". Its members,
    // such as "allow-is-visible", then resolve with current "core:window" and produce
    // "plugin:window|is_visible".
    auto [plugin, name] = split_identifier(id, current);
    std::string full = plugin + ":" + name;
    // seen records "plugin:name" pairs already handled, which prevents repeated work and stops any
    // loop between sets.
    if (!seen.insert(full).second) return {};
    const PermissionManifest* m = manifest(plugin);
    if (m == nullptr) return std::unexpected("unknown permission `" + id + "`: no plugin `" + plugin + "`");
    if (name == "default") {
      for (const auto& member : m->default_set)
        if (auto r = resolve(member, plugin); !r) return r;
      return {};
    }
    if (auto set = m->sets.find(name); set != m->sets.end()) {
      for (const auto& member : set->second)
        if (auto r = resolve(member, plugin); !r) return r;
      return {};
    }
    for (const auto& command : m->commands) {
      if (allow_permission(command) == name) {
        keys.insert("plugin:" + key_plugin(plugin) + "|" + command);
        return {};
      }
      // A matching deny permission is accepted but adds no key.
      if (deny_permission(command) == name) return {};  // nothing is denied in this application
    }
    // Only a name that fits no default, set or command reaches here; the error quotes the
    // identifier as it was given.
    return std::unexpected("unknown permission `" + id + "`");
  };
  for (const auto& p : permissions)
    if (auto r = resolve(p, ""); !r) return std::unexpected(r.error());

  auto main = korvel_shell::GlobPattern::parse("main");
  if (!main) return std::unexpected(main.error());
  AllowedCommandTable table;
  // Every key gets one grant: a local origin, windows matching the "main" pattern, and no webview
  // patterns.
  for (const auto& key : keys) table[key] = {CommandGrant{LocalContext{}, {*main}, {}, std::nullopt}};
  return table;
}

GlobalScopes global_scopes() {
  GlobalScopes scopes;
  // fs gets one allow entry, a path pattern under "$HOME/.korvel/", and no deny entries.
  scopes["fs"] = ScopeEntry{{nlohmann::json{{"path", "$HOME/.korvel/**"}}}, {}};
  return scopes;
}

bool grant_matches(const CommandGrant& grant, const korvel_shell::CallOrigin& origin) {
  // A local grant requires a local origin. Any other context requires a non-local origin whose URL
  // matches one of its patterns; patterns that fail to parse are skipped.
  bool context_ok = std::visit(
      [&](const auto& ctx) {
        using T = std::decay_t<decltype(ctx)>;
        if constexpr (std::is_same_v<T, LocalContext>) {
          return origin.local;
        } else {
          if (origin.local) return false;
          for (const auto& url : ctx.urls) {
            auto pattern = korvel_shell::GlobPattern::parse(url);
            if (pattern && pattern->matches(origin.url)) return true;
          }
          return false;
        }
      },
      grant.context);
  if (!context_ok) return false;
  // Once the context fits, a match on either the window label or the webview label is enough.
  for (const auto& w : grant.windows)
    if (w.matches(origin.window_label)) return true;
  for (const auto& v : grant.webviews)
    if (v.matches(origin.webview_label)) return true;
  return false;
}

std::expected<void, std::string> PermissionAuthority::check(std::string_view command,
                                                            const korvel_shell::CallOrigin& origin) const {
  // The application's own commands are not the table's business.
  if (!command.starts_with("plugin:")) return {};
  std::string key(command);
  // A denied entry wins even when the same key is also allowed. Denied keys, unknown keys and
  // grants that fit no origin all give the same message.
  if (denied_.contains(key)) return std::unexpected(not_allowed(command));
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::unexpected(not_allowed(command));
  for (const auto& grant : it->second)
    if (grant_matches(grant, origin)) return {};
  return std::unexpected(not_allowed(command));
}

std::vector<nlohmann::json> PermissionAuthority::scope_allow(std::string_view plugin) const {
  auto it = scopes_.find(std::string(plugin));
  // Returns a copy of the list; a plugin with no scope entry gets an empty list.
  return it == scopes_.end() ? std::vector<nlohmann::json>{} : it->second.allow;
}

std::vector<nlohmann::json> PermissionAuthority::scope_deny(std::string_view plugin) const {
  auto it = scopes_.find(std::string(plugin));
  return it == scopes_.end() ? std::vector<nlohmann::json>{} : it->second.deny;
}

std::expected<PermissionAuthority, std::string> make_permission_authority() {
  auto manifests = permission_manifests();
  auto table = build_allowed_command_table(manifests, main_window_permissions());
  if (!table) return std::unexpected("the permission table could not be built: " + table.error());
  // The manifests are moved in only after the table has been resolved from them.
  return PermissionAuthority(std::move(manifests), std::move(*table), {}, global_scopes());
}

// value() throws std::bad_expected_access if the table cannot be built.
PermissionAuthority build_permission_authority() { return make_permission_authority().value(); }

}  // namespace korvel_site_config
