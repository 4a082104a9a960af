/*
 * Tests the permission authority that build_permission_authority returns: its table of allowed
 * commands, its single filesystem scope, and the check that accepts or refuses a command call from
 * a given origin. Keys have the form "plugin:<plugin>|<command>". expected_keys lists every
 * granted key once, in table order, and serves both to compare the whole table and to drive the
 * positive checks. A CallOrigin holds a local flag, a window label, a webview label and a URL, and
 * grant_matches tests one grant against it. The last test builds tables straight from the
 * permission manifests and checks how allow and deny permission names are derived from command
 * names.
 */
#include <gtest/gtest.h>

#include "korvel/site_config/permissions.hpp"

namespace {

using namespace korvel_site_config;
using korvel_shell::CallOrigin;

// The static local is filled by an immediately invoked lambda, so the list is built once, on the
// first call. Plugins are added in alphabetical order and the commands inside each call are sorted
// too, so the vector is in the same order as the key-ordered table. The counts per plugin are 7,
// 1, 3, 4, 4, 5, 22, 8, 1, 1, 14, 11, 4 and 26, which add up to the 111 the tests assert.
const std::vector<std::string>& expected_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // Joins the prefix, the plugin and the command, so add("fs", {"stat"}) yields
    // "plugin:fs|stat".
    auto add = [&](const char* plugin, std::initializer_list<const char*> cmds) {
      for (const char* c : cmds) k.push_back(std::string("plugin:") + plugin + "|" + c);
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
                "version"});
    add("deep-link", {"get_current"});
    add("dialog", {"message", "open", "save"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("fs", {"exists", "read_dir", "read_text_file", "stat"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                 "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                 "set_checked", "set_enabled", "set_icon", "set_text", "text"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("resources", {"close"});
    add("shell", {"open"});
    add("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                  "reset", "save", "set", "values"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                 "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                   "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                   "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                   "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                   "outer_size", "primary_monitor", "scale_factor", "theme", "title"});
    return k;
  }();
  return keys;
}

// A local origin whose window and webview are both labelled "main", at the app's local index page.
// Every granted key has to pass for this origin.
CallOrigin main_page() { return CallOrigin{true, "main", "main", "korvel-app://localhost/index.html"}; }

// Each entry must carry exactly one grant: a local context, one window pattern "main", no webview
// patterns and no scope. The denied table must be empty.
TEST(AllowedCommandTable, HoldsExactlyTheGrantedKeysInKeyOrderWithOneEqualGrantEach) {
  auto authority = build_permission_authority();
  const auto& table = authority.allowed();
  ASSERT_EQ(table.size(), 111u);
  std::vector<std::string> keys;
  for (const auto& [key, grants] : table) {
    keys.push_back(key);
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_TRUE(std::holds_alternative<LocalContext>(g.context)) << key;
    ASSERT_EQ(g.windows.size(), 1u) << key;
    EXPECT_EQ(g.windows[0].text(), "main") << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_FALSE(g.scope) << key;
  }
  EXPECT_EQ(keys, expected_keys());  // both sorted: the table is ordered by key
  // The version key of the shell sits between remove_listener and version.
  EXPECT_LT(std::string("plugin:app|remove_listener"), "plugin:app|shell_version");
  EXPECT_LT(std::string("plugin:app|shell_version"), "plugin:app|version");
  EXPECT_TRUE(authority.denied().empty());
}

// The authority holds exactly one scope entry. Its fs allow list is a single glob under $HOME and
// its fs deny list is empty. A plugin without a scope, such as store, yields an empty allow list
// rather than a failure.
TEST(AllowedCommandTable, GlobalScopeLimitsTheFileSystemToTheProductHome) {
  auto authority = build_permission_authority();
  ASSERT_EQ(authority.scopes().size(), 1u);
  EXPECT_EQ(authority.scope_allow("fs"), std::vector<nlohmann::json>{nlohmann::json::parse(R"({"path":"$HOME/.korvel/**"})")});
  EXPECT_TRUE(authority.scope_deny("fs").empty());
  EXPECT_TRUE(authority.scope_allow("store").empty());
}

// Every expected key passes for main_page, and each refused key fails with the message "Command
// <key> not allowed by ACL". The refused keys include ungranted commands of granted plugins, an
// unknown plugin, the bare "plugin:" prefix, and a granted key with a trailing space. The last one
// shows that matching is exact, with no trimming.
TEST(PermissionAuthority, RefusesWhatTheTableDoesNotGrant) {
  auto authority = build_permission_authority();
  for (const auto& key : expected_keys()) EXPECT_TRUE(authority.check(key, main_page())) << key;
  for (const char* refused :
       {"plugin:fs|write_text_file", "plugin:fs|mkdir", "plugin:fs|remove", "plugin:fs|read_file",
        "plugin:window|set_size", "plugin:window|close", "plugin:window|set_title", "plugin:window|start_dragging",
        "plugin:shell|execute", "plugin:deep-link|register", "plugin:unknown|x", "plugin:", "plugin:fs|exists "}) {
    auto r = authority.check(refused, main_page());
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), std::string("Command ") + refused + " not allowed by ACL");
  }
}

// A grant holds only when the origin is local and its window label is "main". Another window gets
// the usual ACL message. A remote origin with "main" labels also fails. "main2" fails as well, so
// the window pattern is not matched as a prefix.
TEST(PermissionAuthority, GrantsHoldOnlyForLocalPagesOfTheWindowMain) {
  auto authority = build_permission_authority();
  CallOrigin other_window{true, "settings", "settings", "korvel-app://localhost/index.html"};
  EXPECT_EQ(authority.check("plugin:store|get", other_window).error(), "Command plugin:store|get not allowed by ACL");
  CallOrigin remote{false, "main", "main", "https://example.com/"};
  EXPECT_FALSE(authority.check("plugin:store|get", remote));
  CallOrigin main_ish{true, "main2", "main2", ""};
  EXPECT_FALSE(authority.check("plugin:store|get", main_ish));
}

// Names without the "plugin:" prefix pass from any window and with an empty URL, even an unknown
// name such as "anything_else", whereas "plugin:unknown|x" is refused above.
TEST(PermissionAuthority, ApplicationCommandsAreNotChecked) {
  auto authority = build_permission_authority();
  CallOrigin anywhere{true, "settings", "settings", ""};
  for (const char* name : {"start_openclaw_runtime", "get_openclaw_status", "get_openclaw_endpoint",
                           "refresh_openclaw_jwt", "take_pending_launcher_handoffs", "anything_else"}) {
    EXPECT_TRUE(authority.check(name, anywhere)) << name;
  }
}

// A remote grant needs a non-local origin whose URL matches one of its patterns; a local origin
// with a matching URL still fails, so the kind of context is checked. The second grant has no
// window patterns and only a webview pattern, and it matches on the third CallOrigin field (the
// webview label), not on the window label.
TEST(PermissionAuthority, GrantMatchingFollowsContextAndPatterns) {
  auto pattern = [](const char* p) { return *korvel_shell::GlobPattern::parse(p); };
  CommandGrant remote{RemoteContext{{"https://*.example.com/*"}}, {pattern("m*")}, {}, std::nullopt};
  EXPECT_TRUE(grant_matches(remote, CallOrigin{false, "main", "main", "https://a.example.com/x"}));
  EXPECT_FALSE(grant_matches(remote, CallOrigin{false, "main", "main", "https://example.org/x"}));
  EXPECT_FALSE(grant_matches(remote, CallOrigin{true, "main", "main", "https://a.example.com/x"}));
  CommandGrant by_webview{LocalContext{}, {}, {pattern("view-*")}, std::nullopt};
  EXPECT_TRUE(grant_matches(by_webview, CallOrigin{true, "other", "view-1", ""}));
  EXPECT_FALSE(grant_matches(by_webview, CallOrigin{true, "view-1", "other", ""}));
}

// An unknown permission of a known plugin and a permission of an unknown plugin give different
// messages. The table built from fs:default contains plugin:fs|read_file, which the authority's
// own table refuses.
TEST(PermissionTable, UnknownPermissionsAreReported) {
  auto manifests = permission_manifests();
  EXPECT_EQ(build_allowed_command_table(manifests, {"fs:allow-teleport"}).error(), "unknown permission `fs:allow-teleport`");
  EXPECT_EQ(build_allowed_command_table(manifests, {"nope:default"}).error(),
            "unknown permission `nope:default`: no plugin `nope`");
  auto fs_default = build_allowed_command_table(manifests, {"fs:default"});
  ASSERT_TRUE(fs_default);
  EXPECT_TRUE(fs_default->contains("plugin:fs|read_file"));
  // The permission name comes from prefixing "allow-" or "deny-" and turning underscores into
  // hyphens: get_all_windows becomes allow-get-all-windows.
  EXPECT_EQ(allow_permission("get_all_windows"), "allow-get-all-windows");
  EXPECT_EQ(deny_permission("read_text_file"), "deny-read-text-file");
}

}  // namespace
