/*
 * Tests of the shell's menus: each test runs a page script that builds, changes and shows menus
 * through the `plugin:menu` commands, and `menu_commands` answers the script's own commands by
 * reading the live GTK widgets. `find_widget`, `main_window`, `menu_bar` and `open_popup` locate
 * widgets in the window titled "Shell Test", and `describe` turns a menu shell into JSON as the
 * user would see it. A script's returned value comes back as `out.report["result"]` and is
 * compared with the expected JSON. Tests that open context menus or use the clipboard run only
 * when the test has a private display to itself.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>

#include "gui_harness.hpp"
#include "korvel/test_support/case_alone.hpp"
#include "korvel/site_config/permissions.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

// Each call builds a new authority from `build_permission_authority` and shares it, so the page's
// plugin commands are checked against the site's real permission rules.
std::shared_ptr<const CommandAuthority> real_authority() {
  return std::make_shared<korvel_site_config::PermissionAuthority>(korvel_site_config::build_permission_authority());
}

// Depth-first search in pre-order: the root itself, then a menu item's submenu, then container
// children; it returns the first match, or nullptr when nothing matches. A submenu is not a
// container child of its item, so it is only reached through the explicit step below, and only
// when `into_submenus` is true.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match, bool into_submenus = true) {
  if (match(root)) return root;
  if (into_submenus && GTK_IS_MENU_ITEM(root)) {
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) {
      if (GtkWidget* found = find_widget(sub, match)) return found;
    }
  }
  // Widgets that are not containers have no children to search, so they end this branch.
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  // The list is newly allocated and must be freed at the end, but the widgets in it are still
  // owned by their parent.
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  // The loop stops at the first child subtree that yields a match, so an earlier sibling wins over
  // a later one.
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_widget(GTK_WIDGET(c->data), match, into_submenus);
  }
  g_list_free(children);
  return found;
}

// Scans every toplevel and keeps the last one whose title is exactly "Shell Test"; it returns
// nullptr when there is none, and every caller checks for that.
GtkWidget* main_window() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = tops; t != nullptr; t = t->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
    // Untitled windows return a null title, which must not be turned into a std::string.
    if (title != nullptr && std::string(title) == "Shell Test") found = GTK_WIDGET(t->data);
  }
  g_list_free(tops);
  return found;
}

// The bar the window shows (one it replaced may still wait, hidden, to go).
GtkWidget* menu_bar() {
  // Requiring visibility matters because the tree can hold two bars at once while one is being
  // replaced; only the shown one is described.
  GtkWidget* w = main_window();
  return w == nullptr ? nullptr
                      : find_widget(w, [](GtkWidget* x) { return GTK_IS_MENU_BAR(x) && gtk_widget_is_visible(x); });
}

// The open context menu of the main window, if any.
GtkWidget* open_popup() {
  GtkWidget* w = main_window();
  if (w == nullptr) return nullptr;
  // Menus attached to the main window; the returned list is owned by GTK and is not freed here.
  GList* menus = gtk_menu_get_for_attach_widget(w);
  GtkWidget* found = nullptr;
  for (GList* m = menus; m != nullptr; m = m->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(m->data))) found = GTK_WIDGET(m->data);
  return found;
}

// A menu shell as the user sees it: each entry's label, state and shortcut.
json describe(GtkWidget* shell) {
  // One array entry per child of the shell: a separator becomes "---", and any other item becomes
  // an object with "label" plus keys that appear only when they apply: "accel", "disabled",
  // "checked", "icon" and "items" for a submenu, which is described recursively. Because keys are
  // left out rather than set to false, an enabled plain item is just {"label":"Run"}, and a
  // checked check item is {"label":"Word Wrap","checked":true}.
  json out = json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("---");
      continue;
    }
    json e;
    // The search does not enter submenus, so a submenu's labels are never taken for this item's
    // own label.
    GtkWidget* label = find_widget(item, [](GtkWidget* x) { return GTK_IS_ACCEL_LABEL(x); }, false);
    // An item with no accel label is reported with an empty label.
    e["label"] = label == nullptr ? "" : gtk_label_get_text(GTK_LABEL(label));
    if (label != nullptr) {
      guint key = 0;
      GdkModifierType mods{};
      // The shortcut comes from the accel label; key 0 means there is none, and then "accel" is
      // left out.
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
      if (key != 0) {
        // `gtk_accelerator_name` gives GTK's spelling, so "CmdOrCtrl+O" shows up as "<Primary>o"
        // and "Alt+Shift+F4" as "<Shift><Alt>F4".
        gchar* name = gtk_accelerator_name(key, mods);
        e["accel"] = name;
        g_free(name);
      }
    }
    // Only insensitive items get the key, set to true.
    if (!gtk_widget_get_sensitive(item)) e["disabled"] = true;
    // "checked" is present for every check item, true or false, and never for plain items.
    if (GTK_IS_CHECK_MENU_ITEM(item)) e["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
    if (GtkWidget* image = find_widget(item, [](GtkWidget* x) { return GTK_IS_IMAGE(x); }, false)) {
      GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(image));
      // An item with no image widget has no "icon" key, while an image widget with no pixbuf gives
      // null; the icon tests depend on telling these two cases apart.
      e["icon"] = p == nullptr ? json(nullptr) : json({gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)});
    }
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) e["items"] = describe(sub);
    out.push_back(e);
  }
  g_list_free(children);
  return out;
}

// The test's own commands: what the window shows, and the user's clicks.
bool menu_commands(App&, CommandCall& call) {
  // Returns true when it handled the call and false otherwise, so a wrapping handler can pass on
  // other names. Each handled branch settles the reply exactly once.
  if (call.name == "menu_bar") {
    GtkWidget* bar = menu_bar();
    // A missing or hidden bar resolves to null, which lets a page see that no window menu is set.
    call.reply->resolve(bar == nullptr || !gtk_widget_get_visible(bar) ? ReplyValue(nullptr)
                                                                       : ReplyValue::parse(describe(bar).dump()));
    return true;
  }
  if (call.name == "popup_state") {
    GtkWidget* popup = open_popup();
    // The comma expression resolves with null and then returns true, meaning the call was handled.
    if (popup == nullptr) return call.reply->resolve(nullptr), true;
    int mx = 0, my = 0, wx = 0, wy = 0;
    // Both origins are in root coordinates, so their difference is the popup's position relative
    // to the window: a popup at (450, 360) over a window at (400, 300) reports [50, 60].
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(popup)), &mx, &my);
    gdk_window_get_origin(gtk_widget_get_window(main_window()), &wx, &wy);
    ReplyValue out = ReplyValue::parse(json({{"items", describe(popup)}, {"at", {mx - wx, my - wy}}}).dump());
    call.reply->resolve(out);
    return true;
  }
  if (call.name == "click") {
    // Widgets carry their item's id as their name.
    std::string name = call.args.value("name", "");
    // "inPopup" chooses whether to search the open context menu or the window's menu bar.
    GtkWidget* root = call.args.value("inPopup", false) ? open_popup() : menu_bar();
    GtkWidget* item = root == nullptr ? nullptr : find_widget(root, [&](GtkWidget* x) {
      return GTK_IS_MENU_ITEM(x) && name == gtk_widget_get_name(x);
    });
    // The rejection names the item, so a page sees which id matched nothing.
    if (item == nullptr) return call.reply->reject("no menu item " + name), true;
    if (call.args.value("inPopup", false)) {
      // As a click does: the menu closes, then the item runs.
      gtk_menu_shell_activate_item(GTK_MENU_SHELL(root), item, TRUE);
    } else {
      // A bar item has no menu to close first, so it is activated directly.
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    }
    call.reply->resolve(nullptr);
    return true;
  }
  if (call.name == "icons") {
    // The icons of the menu bar's items: how many show one, how many
    // different pictures they show, and the first pixel of one.
    std::vector<GdkPixbuf*> shown;
    // Uses the same walk order as `find_widget`, but collects every image that has a pixbuf
    // instead of stopping at the first match.
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (GTK_IS_IMAGE(w)) {
        if (GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(w))) shown.push_back(p);
      }
      if (GTK_IS_MENU_ITEM(w)) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) walk(sub);
      }
      if (!GTK_IS_CONTAINER(w)) return;
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c != nullptr; c = c->next) walk(GTK_WIDGET(c->data));
      g_list_free(children);
    };
    if (GtkWidget* bar = menu_bar()) walk(bar);
    // "shown" counts images that have a pixbuf.
    json out = {{"shown", shown.size()}};
    std::vector<GdkPixbuf*> distinct = shown;
    std::sort(distinct.begin(), distinct.end());
    // Sorting and then `unique` counts distinct pixbuf pointers, not distinct pictures: twenty
    // items sharing one pixbuf object give 1, while twenty identical copies would give 20.
    out["distinct"] = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
    if (!shown.empty()) {
      // Reads the first pixel's channels; a pixbuf without an alpha channel reports 255 for alpha.
      // A fill of 0x336699ff gives [0x33, 0x66, 0x99, 0xff].
      const guint8* px = gdk_pixbuf_read_pixels(shown[0]);
      out["size"] = {gdk_pixbuf_get_width(shown[0]), gdk_pixbuf_get_height(shown[0])};
      out["pixel"] = {px[0], px[1], px[2], gdk_pixbuf_get_n_channels(shown[0]) == 4 ? px[3] : 255};
    }
    call.reply->resolve(ReplyValue::parse(out.dump()));
    return true;
  }
  if (call.name == "clipboard") {
    // Waits for the clipboard's text while GTK runs a nested main loop, and gives null when there
    // is no text; the string is freed after the reply is resolved.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    call.reply->resolve(text == nullptr ? ReplyValue(nullptr) : ReplyValue(text));
    g_free(text);
    return true;
  }
  // Not one of this test's commands.
  return false;
}

// Page helpers: M(cmd, args) calls a menu command; events() collects the
// ids of "menu-event".
const std::string kPageHelpers = R"JS(
  const M = (c, a) => K.invoke("plugin:menu|" + c, a);
  const seen = [];
  await K.listen("menu-event", e => seen.push(e.payload));
  const waitFor = async (n) => { for (let i = 0; i < 600 && seen.length < n; ++i) await sleep(50); return seen.slice(); };
)JS";

// Puts the helpers ahead of the body, so each script can use `M`, `seen` and `waitFor`. `waitFor`
// polls up to 600 times at 50 ms, which is about 30 s. `extra_html` adds markup to the page, such
// as the input field the edit test needs.
Context shown_context(const std::string& body, const std::string& extra_html = "") {
  Context ctx = page_context(test_page(kPageHelpers + body, extra_html), real_authority());
  return ctx;
}

// An entry shows the start of a long text; the page reads back the whole.
TEST(Menus, LongTextsAreShownCutShort) {
  std::string body = R"JS(
    const longText = "é".repeat(500) + "!";
    const longer = "a\u0301".repeat(200);
    const [item] = await M("new", {kind: "MenuItem", options: {id: "long", text: longText}});
    // Plain ASCII, cut where an accent joins the letter before or after the cut.
    const ascii = ["t".repeat(1000), "t".repeat(64) + "a\u0301", "t".repeat(63) + "a\u0301" + "t".repeat(5),
                   "t".repeat(64)].map((text, i) => ({id: "ascii" + i, text}));
    const items = [[item, "MenuItem"], {id: "short", text: "Short"}, ...ascii];
    const [menu] = await M("new", {kind: "Menu", options: {items}});
    await M("set_as_window_menu", {rid: menu});
    const shown = await K.invoke("menu_bar");
    await M("set_text", {rid: item, text: longer});
    return {shown, changed: await K.invoke("menu_bar"), text: await M("text", {rid: item}), long: longText, longer};
  )JS";
  // The handler lets the script call `menu_bar` to see what the window shows.
  Harness h;
  h.handler = menu_commands;
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  std::string cut, cut_accents;
  for (int i = 0; i < 64; ++i) cut += "\u00E9", cut_accents += "a\u0301";
  const std::string t64(64, 't'), t63(63, 't');
  // A line of 64 "t" followed by an accented "a" is cut before the "a", because a 65th character
  // would not fit.
  const json ascii = json::array({{{"label", t64 + "\u2026"}},
                                  {{"label", t64 + "\u2026"}},
                                  {{"label", t63 + "a\u0301\u2026"}},
                                  {{"label", t64}}});
  json shown = json::array({{{"label", cut + "\u2026"}}, {{"label", "Short"}}});
  json changed = json::array({{{"label", cut_accents + "\u2026"}}, {{"label", "Short"}}});
  for (const auto& a : ascii) shown.push_back(a), changed.push_back(a);
  EXPECT_EQ(r["shown"], shown);
  EXPECT_EQ(r["changed"], changed);
  // Only the shown label is shortened; the item keeps its whole text and returns it.
  EXPECT_EQ(r["text"], r["longer"]);
}

TEST(Menus, WindowMenuBarShowsTheTreeAndItsChanges) {
  std::string body = R"JS(
    const before = await K.invoke("menu_bar");
    const [open] = await M("new", {kind: "MenuItem", options: {id: "open", text: "Open", accelerator: "CmdOrCtrl+O"}});
    const [wrap] = await M("new", {kind: "Check", options: {id: "wrap", text: "Word Wrap", checked: true}});
    const [file, fileId] = await M("new", {kind: "Submenu", options: {id: "file", text: "File",
        items: [[open, "MenuItem"], {item: "Separator"}, [wrap, "Check"], {item: "Quit", id: "quit"}]}});
    const [menu, menuId] = await M("new", {kind: "Menu", options: {items: [[file, "Submenu"]]}});
    const previous = await M("set_as_window_menu", {rid: menu});
    const shown = await K.invoke("menu_bar");

    await M("set_text", {rid: open, text: "Open…"});
    await M("set_enabled", {rid: open, enabled: false});
    await M("set_checked", {rid: wrap, checked: false});
    await M("set_accelerator", {rid: wrap, accelerator: "Alt+Shift+F4"});
    const [help] = await M("new", {kind: "Submenu", options: {text: "Help", items: [{id: "docs", text: "Docs"}]}});
    await M("append", {rid: menu, items: [help, "Submenu"]});
    await M("insert", {rid: file, items: [{id: "new", text: "New"}], position: 0});
    const changed = await K.invoke("menu_bar");

    const state = {
      text: await M("text", {rid: open}),
      enabled: await M("is_enabled", {rid: open}),
      checked: await M("is_checked", {rid: wrap}),
      items: await M("items", {rid: file}),
      found: await M("get", {rid: menu, id: "docs"}),
      missing: await M("get", {rid: menu, id: "nope"}),
    };
    const removed = await M("remove_at", {rid: file, position: 0});
    await M("remove", {rid: menu, item: [help, "Submenu"]});
    const outOfRange = await M("remove_at", {rid: file, position: 99});
    const trimmed = await K.invoke("menu_bar");
    const again = await M("set_as_window_menu", {rid: menu});
    return {before, fileId, previous, shown, changed, state, removed, outOfRange, trimmed, again, menu, menuId};
  )JS";
  // The script returns ids, the bar at each stage, and the item states read back through the menu
  // commands.
  Harness h;
  h.handler = menu_commands;
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Before `set_as_window_menu`, the window shows no bar at all.
  EXPECT_EQ(r["before"], nullptr) << r.dump();
  EXPECT_EQ(r["fileId"], "file");
  // Setting the first window menu returns null, since there was no earlier menu.
  EXPECT_EQ(r["previous"], nullptr);
  // The predefined Quit item brings its own shortcut, and "CmdOrCtrl+O" is shown as GTK's
  // "<Primary>o".
  EXPECT_EQ(r["shown"], json::parse(R"([{"label":"File","items":[
      {"label":"Open","accel":"<Primary>o"},
      "---",
      {"label":"Word Wrap","checked":true},
      {"label":"Quit","accel":"<Primary>q"}]}])"))
      << r["shown"].dump();
  // After the changes, "New" was inserted at position 0, the text, enabled state, check state and
  // shortcut were updated in place, and the appended Help submenu shows as a second top entry. Key
  // order inside objects does not affect the comparison.
  EXPECT_EQ(r["changed"], json::parse(R"([{"label":"File","items":[
      {"label":"New"},
      {"label":"Open…","accel":"<Primary>o","disabled":true},
      "---",
      {"label":"Word Wrap","checked":false,"accel":"<Shift><Alt>F4"},
      {"label":"Quit","accel":"<Primary>q"}]},
      {"label":"Help","items":[{"label":"Docs"}]}])"))
      << r["changed"].dump();
  const json& s = r["state"];
  EXPECT_EQ(s["text"], "Open…");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["checked"], false);
  // Each entry of `items` is [rid, kind, id]. File now holds New, Open, a separator, Word Wrap and
  // Quit, which is five entries.
  ASSERT_EQ(s["items"].size(), 5u) << s.dump();
  EXPECT_EQ(s["items"][0][1], "MenuItem");
  EXPECT_EQ(s["items"][0][2], "new");
  EXPECT_EQ(s["items"][3][1], "Check");
  EXPECT_EQ(s["items"][4][1], "Predefined");
  EXPECT_EQ(s["found"][1], "MenuItem");
  EXPECT_EQ(s["missing"], nullptr);
  // `remove_at` returns the removed item as [rid, kind], here the "New" item that was at position
  // 0.
  EXPECT_EQ(r["removed"], json({s["items"][0][0], "MenuItem"})) << r["removed"].dump();
  // A position past the end is not an error; it gives null.
  EXPECT_EQ(r["outOfRange"], nullptr);
  EXPECT_EQ(r["trimmed"].size(), 1u);
  // Help has been removed from the bar, and New from File, which leaves four entries.
  EXPECT_EQ(r["trimmed"][0]["items"].size(), 4u);
  // Ids the page leaves out are made up, each its own.
  EXPECT_EQ(r["again"], json({r["menu"], r["menuId"]})) << r["again"].dump();
  EXPECT_TRUE(r["menuId"].get<std::string>().starts_with("menu-item-")) << r["menuId"];
}

TEST(Menus, ActivatedItemsReachThePageAndCheckItemsToggle) {
  std::string body = R"JS(
    const [menu] = await M("new", {kind: "Menu", options: {items: [{text: "Tools", items: [
        {id: "run", text: "Run"}, {id: "sound", text: "Sound", checked: false},
        {id: "off", text: "Disabled", enabled: false}]}]}});
    await M("set_as_window_menu", {rid: menu});
    await K.invoke("click", {name: "run"});
    await K.invoke("click", {name: "sound"});
    const events = await waitFor(2);
    const [sound] = await M("get", {rid: menu, id: "sound"});
    const checked = await M("is_checked", {rid: sound});
    await K.invoke("click", {name: "sound"});
    await waitFor(3);
    const unchecked = await M("is_checked", {rid: sound});
    await M("set_checked", {rid: sound, checked: true});
    const bar = await K.invoke("menu_bar");
    return {events: seen.slice(), checked, unchecked, bar};
  )JS";
  // `click` activates the items through GTK, as a user's click would.
  Harness h;
  h.handler = menu_commands;
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Each activation sends the item's id once, and a check item sends one every time it is clicked.
  EXPECT_EQ(r["events"], json({"run", "sound", "sound"})) << r.dump();
  EXPECT_EQ(r["checked"], true);
  EXPECT_EQ(r["unchecked"], false);
  // Sound is the second entry under Tools, and the checked state set from the page shows on the
  // widget.
  EXPECT_EQ(r["bar"][0]["items"][1]["checked"], true);
}

TEST(Menus, ContextMenuOpensWhereThePageAsksAndReportsTheChoice) {
  // A context menu takes the pointer and the keyboard, and the clipboard is
  // the display's: none of that may meet another test's windows.
  if (!korvel_test_support::alone_on_private_display()) return;
  Harness h;
  h.handler = menu_commands;
  // The window has to be shown before a context menu can be mapped over it.
  h.setup = [](App& app) -> Result<void> { return app.window("main")->show(); };
  std::string body = R"JS(
    for (let i = 0; i < 300 && !(await K.invoke("plugin:window|is_visible")); ++i) await sleep(100);
    await sleep(200);
    const [menu] = await M("new", {kind: "Menu", options: {items: [
        {id: "cut-it", text: "Cut it"}, {item: "Separator"}, {id: "keep", text: "Keep"}]}});
    await M("popup", {rid: menu, at: {x: 50, y: 60}});
    let state = null;
    for (let i = 0; i < 600 && !state; ++i) { state = await K.invoke("popup_state"); if (!state) await sleep(50); }
    await K.invoke("click", {name: "keep", inPopup: true});
    const events = await waitFor(1);
    let closed = false;
    for (let i = 0; i < 600 && !closed; ++i) { closed = (await K.invoke("popup_state")) === null; if (!closed) await sleep(50); }
    return {state, events, closed};
  )JS";
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // `state` stays null if the polling never saw the popup mapped.
  ASSERT_TRUE(r["state"].is_object()) << r.dump();
  EXPECT_EQ(r["state"]["items"], json::parse(R"([{"label":"Cut it"},"---",{"label":"Keep"}])"));
  // The menu's frame may sit a few pixels off the point it opens at.
  EXPECT_NEAR(r["state"]["at"][0].get<int>(), 50, 12) << r.dump();
  EXPECT_NEAR(r["state"]["at"][1].get<int>(), 60, 12) << r.dump();
  // Only the clicked item sends an event; a click in the popup closes the menu, which is then
  // reported as gone.
  EXPECT_EQ(r["events"], json({"keep"}));
  EXPECT_EQ(r["closed"], true);
}

TEST(Menus, PredefinedEditItemsActOnThePage) {
  // A context menu takes the pointer and the keyboard, and the clipboard is
  // the display's: none of that may meet another test's windows.
  if (!korvel_test_support::alone_on_private_display()) return;
  Harness h;
  h.handler = menu_commands;
  h.setup = [](App& app) -> Result<void> { return app.window("main")->show(); };
  std::string body = R"JS(
    const input = document.getElementById("field");
    input.focus();
    const [menu] = await M("new", {kind: "Menu", options: {items: [{text: "Edit", items: [
        {item: "SelectAll", id: "all"}, {item: "Copy", id: "copy"}]}]}});
    await M("set_as_window_menu", {rid: menu});
    await K.invoke("click", {name: "all"});
    await K.invoke("click", {name: "copy"});
    let copied = null;
    for (let i = 0; i < 50 && copied !== "menu clipboard text"; ++i) {
      await sleep(100);
      copied = await K.invoke("clipboard");
    }
    return {copied, events: seen.slice()};
  )JS";
  // The extra markup gives the page the focused input whose text Select All and Copy act on; the
  // clipboard is polled up to 50 times, 100 ms apart.
  auto out = h.run(shown_context(body, "<input id=field value='menu clipboard text'>"));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  EXPECT_EQ(r["copied"], "menu clipboard text") << r.dump();
  // Predefined items do their work; the page hears of nothing.
  EXPECT_EQ(r["events"], json::array());
}

TEST(Menus, QuitEndsTheApplicationWithoutAskingTheWindowToClose) {
  Harness h;
  h.handler = menu_commands;
  bool close_requested = false;
  // Records any close request, so the test can check that Quit did not go through the window's
  // close path.
  h.builder.on_window_event([&](Window&, const WindowEvent& e) {
    if (std::holds_alternative<window_event::CloseRequested>(e)) close_requested = true;
  });
  std::string body = R"JS(
    const [menu] = await M("new", {kind: "Menu", options: {items: [{text: "File", items: [{item: "Quit", id: "q"}]}]}});
    await M("set_as_window_menu", {rid: menu});
    await K.invoke("click", {name: "q"});
    await sleep(5000);
    return "still running";
  )JS";
  auto out = h.run(shown_context(body));
  // Exit code 0 with a null report means the application ended before the script could return
  // "still running" after its 5 s sleep.
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.report.is_null()) << out.report.dump();
  EXPECT_FALSE(close_requested);
}

TEST(Menus, ErrorsNameWhatIsWrong) {
  std::string body = R"JS(
    const [item] = await M("new", {kind: "MenuItem", options: {text: "Plain"}});
    const [menu] = await M("new", {kind: "Menu"});
    const [sub] = await M("new", {kind: "Submenu", options: {text: "Sub"}});
    await M("append", {rid: menu, items: [sub, "Submenu"]});
    const cases = {
      unknownRid: ["text", {rid: 4242}],
      unknownKind: ["new", {kind: "Slider"}],
      wrongKind: ["text", {rid: item, kind: "Check"}],
      checkOnPlain: ["set_checked", {rid: item, checked: true}],
      appendToItem: ["append", {rid: item, items: [{text: "x"}]}],
      menuInMenu: ["append", {rid: sub, items: [menu, "Menu"]}],
      cycle: ["append", {rid: sub, items: [sub, "Submenu"]}],
      badAccelerator: ["set_accelerator", {rid: item, accelerator: "Ctrl+Hyper+Q"}],
      emptyKey: ["new", {kind: "MenuItem", options: {accelerator: "Ctrl+"}}],
      otherDesktop: ["new", {kind: "Predefined", options: {item: "Services"}}],
      unknownPredefined: ["new", {kind: "Predefined", options: {item: "Teleport"}}],
      submenuAsBar: ["set_as_window_menu", {rid: sub}],
      noWindow: ["set_as_window_menu", {rid: menu, window: "other"}],
      notAChild: ["remove", {rid: sub, item: [item, "MenuItem"]}],
      badIcon: ["new", {kind: "Icon", options: {text: "i", icon: 4242}}],
      windowsMenu: ["set_as_windows_menu_for_nsapp", {rid: sub}],
      helpMenu: ["set_as_help_menu_for_nsapp", {rid: sub}],
    };
    const out = {};
    for (const [name, [cmd, args]] of Object.entries(cases)) out[name] = await settle(M(cmd, args));
    await K.invoke("plugin:resources|close", {rid: item});
    out.closed = await settle(M("text", {rid: item}));
    out.closeAgain = await settle(K.invoke("plugin:resources|close", {rid: item}));
    out.tray = await settle(K.invoke("plugin:tray|new", {}));
    // A menu that fails to build leaves none of its parts behind.
    const [probe] = await M("new", {kind: "MenuItem"});
    out.failedNew = await settle(M("new", {kind: "Submenu", options: {items: [{text: "part"}, [4242, "MenuItem"]]}}));
    out.leftPart = await settle(K.invoke("plugin:resources|close", {rid: probe + 1}));
    out.probe = probe;
    return out;
  )JS";
  // No handler is set, because every call here goes to the shell's own plugin commands.
  Harness h;
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  ASSERT_TRUE(out.report.contains("result")) << out.report.dump();
  const json& r = out.report["result"];
  const std::map<std::string, std::string> expected = {
      {"unknownRid", "resource id 4242 is invalid"},
      {"unknownKind", "unknown menu item kind `Slider`"},
      {"wrongKind", "resource id 1 is a MenuItem, not a Check"},
      {"checkOnPlain", "`set_checked` is not available on a MenuItem"},
      {"appendToItem", "`append` is not available on a MenuItem"},
      {"menuInMenu", "a Menu cannot be put inside another menu; use a Submenu"},
      {"cycle", "a menu cannot contain itself"},
      {"badAccelerator", "invalid accelerator `Ctrl+Hyper+Q`"},
      {"emptyKey", "invalid accelerator `Ctrl+`"},
      {"otherDesktop", "predefined menu item `Services` is not supported on this platform"},
      {"unknownPredefined", "unknown predefined menu item `Teleport`"},
      {"submenuAsBar", "`set_as_window_menu` is not available on a Submenu"},
      {"noWindow", "window not found"},
      {"notAChild", "the item is not in this menu"},
      {"badIcon", "resource id 4242 is invalid"},
      {"windowsMenu", "`set_as_windows_menu_for_nsapp` is not supported on this platform"},
      {"helpMenu", "`set_as_help_menu_for_nsapp` is not supported on this platform"},
      {"closed", "resource id 1 is invalid"},
      {"closeAgain", "resource id 1 is invalid"},
      // No tray on this platform: the facility stays absent.
      {"tray", "command plugin:tray|new not found"},
  };
  // Each case must reject with exactly the listed text, wrapped as {"err": text}.
  for (const auto& [name, text] : expected) EXPECT_EQ(r[name], json({{"err", text}})) << name;
  EXPECT_EQ(r["failedNew"], json({{"err", "resource id 4242 is invalid"}}));
  // The rid right after `probe` is the one the failed Submenu's first built part would take;
  // closing it must fail, showing that no such resource remains.
  EXPECT_EQ(r["leftPart"], json({{"err", "resource id " + std::to_string(r["probe"].get<int>() + 1) + " is invalid"}}));
}

TEST(Menus, IconItemsShowTheImageAndTheDefaultMenuIsComplete) {
  std::string body = R"JS(
    const rgba = new Array(32 * 32 * 4).fill(200);
    const image = await K.invoke("plugin:image|new", {rgba, width: 32, height: 32});
    const [icon] = await M("new", {kind: "Icon", options: {id: "pic", text: "Picture", icon: image}});
    const [def] = await M("create_default");
    const [extra] = await M("new", {kind: "Submenu", options: {text: "Extra", items: [[icon, "Icon"]]}});
    await M("append", {rid: def, items: [extra, "Submenu"]});
    await M("set_as_app_menu", {rid: def});
    // The icon is made away from the loop and shows once it is ready.
    let withIcon;
    for (let i = 0; i < 600; ++i) {
      withIcon = await K.invoke("menu_bar");
      if (withIcon[5].items[0].icon) break;
      await sleep(50);
    }
    await M("set_icon", {rid: icon});
    const without = await K.invoke("menu_bar");
    return {withIcon, without};
  )JS";
  // The script waits until the icon has been made before it reads the bar.
  Harness h;
  h.handler = menu_commands;
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  const json& bar = r["withIcon"];
  // The default menu has five top entries, and the appended Extra submenu is the sixth.
  ASSERT_EQ(bar.size(), 6u) << bar.dump();
  std::vector<std::string> tops;
  for (const auto& e : bar) tops.push_back(e["label"]);
  EXPECT_EQ(tops, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help", "Extra"}));
  // The default Edit menu's entries, with GTK's spelling of their shortcuts.
  EXPECT_EQ(bar[1]["items"], json::parse(R"([{"label":"Undo","accel":"<Primary>z"},
      {"label":"Redo","accel":"<Primary><Shift>z"},"---",{"label":"Cut","accel":"<Primary>x"},
      {"label":"Copy","accel":"<Primary>c"},{"label":"Paste","accel":"<Primary>v"},
      {"label":"Select All","accel":"<Primary>a"}])"))
      << bar[1].dump();
  // The 32x32 image is shown at 16x16 in the menu.
  EXPECT_EQ(bar[5]["items"][0], json({{"label", "Picture"}, {"icon", {16, 16}}}));
  // Calling `set_icon` with no icon clears the picture but keeps the image widget, so `describe`
  // reports null rather than leaving the key out.
  EXPECT_EQ(r["without"][5]["items"][0], json({{"label", "Picture"}, {"icon", nullptr}}));
}

// A PNG of `width` x `height` pixels of one colour: a few kilobytes.
json png_of_one_colour(int width, int height, guint32 rgba) {
  // An RGB pixbuf with alpha and 8 bits per channel; `gdk_pixbuf_fill` takes the colour as
  // 0xRRGGBBAA.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  // The PNG bytes become a JSON array of numbers, the form the page hands to
  // `plugin:image|from_bytes`.
  json out = std::vector<std::uint8_t>(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Items naming one large image show one icon made of it once, away from
// the event loop: scaling 4096x4096 pixels for each item on the loop held
// the window for seconds.
TEST(Menus, ItemsOfOneLargeImageShareOneIconScaledOffTheLoop) {
  // One large single-colour image, so every icon made from it has the same known first pixel.
  const json big = png_of_one_colour(4096, 4096, 0x336699ff);
  std::string body = R"JS(
    const image = await K.invoke("plugin:image|from_bytes", {bytes: await K.invoke("big_png")});
    const items = Array.from({length: 20}, (_, i) => ({kind: "Icon", id: "icon" + i, text: "Icon " + i, icon: image}));
    const [sub] = await M("new", {kind: "Submenu", options: {text: "Icons", items}});
    const [bar] = await M("new", {kind: "Menu", options: {items: [[sub, "Submenu"]]}});
    const t0 = performance.now();
    await M("set_as_window_menu", {rid: bar});
    await K.invoke("ping");
    const pingMs = performance.now() - t0;
    let icons;
    for (let i = 0; i < 600; ++i) {
      icons = await K.invoke("icons");
      if (icons.shown === items.length) break;
      await sleep(50);
    }
    return {pingMs, icons};
  )JS";
  Harness h;
  // Adds `big_png`, which hands the page the image bytes, and `ping`, an empty round trip that
  // measures whether the loop is free, to the shared commands.
  h.handler = [&](App& app, CommandCall& call) {
    if (call.name == "big_png") return call.reply->resolve(ReplyValue::parse(big.dump())), true;
    if (call.name == "ping") return call.reply->resolve(nullptr), true;
    return menu_commands(app, call);
  };
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Building twenty items takes milliseconds; scaling the image for each of
  // them on the loop took seconds.
  EXPECT_LT(r["pingMs"].get<double>(), 2000.0) << r.dump();
  EXPECT_EQ(r["icons"]["shown"], 20) << r.dump();
  // All twenty items show one shared pixbuf object.
  EXPECT_EQ(r["icons"]["distinct"], 1) << r.dump();
  EXPECT_EQ(r["icons"]["size"], json({16, 16})) << r.dump();
  // The first pixel matches the fill colour 0x336699ff.
  EXPECT_EQ(r["icons"]["pixel"], json({0x33, 0x66, 0x99, 0xff})) << r.dump();
}

// A menu bar of more entries than the window is wide is cut at the window's
// edge. It used to set the window's least width: a bar of a thousand entries
// asked for a window wider than the display server can make, and the whole of
// it was painted.
TEST(Menus, AWindowMenuBarWiderThanTheWindowDoesNotWidenIt) {
  std::string body = R"JS(
    const frames = async () => { for (let i = 0; i < 5; i++) await new Promise(r => requestAnimationFrame(r)); await sleep(300); };
    await frames();
    const before = await K.invoke("window_width");
    const [bar] = await M("new", {kind: "Menu", options: {items: Array.from({length: 400}, (_, i) => ({text: "Menu " + i}))}});
    await M("set_as_window_menu", {rid: bar});
    await frames();
    const after = await K.invoke("window_width");
    const shown = await K.invoke("menu_bar");
    const visible = await K.invoke("visible_entries");
    return {before, after, entries: shown && shown.length, first: shown && shown[0].label, visible};
  )JS";
  Harness h;
  // Adds commands that count the bar's visible entries and read the window's allocated width, then
  // passes every other name to `menu_commands`.
  h.handler = [](App& app, CommandCall& call) {
    if (call.name == "visible_entries") {
      GtkWidget* bar = menu_bar();
      int visible = 0;
      if (bar != nullptr) {
        GList* entries = gtk_container_get_children(GTK_CONTAINER(bar));
        // Counts only the bar's direct children that are visible, since entries are put up over
        // several frames.
        for (GList* e = entries; e != nullptr; e = e->next) visible += gtk_widget_get_visible(GTK_WIDGET(e->data)) ? 1 : 0;
        g_list_free(entries);
      }
      call.reply->resolve(visible);
      return true;
    }
    if (call.name != "window_width") return menu_commands(app, call);
    GtkWidget* window = main_window();
    // Gives -1 when the main window cannot be found.
    call.reply->resolve(window == nullptr ? -1 : gtk_widget_get_allocated_width(window));
    return true;
  };
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // Every entry is in the bar, and shown (a batch a frame), which the
  // window's width bounds.
  EXPECT_EQ(r["entries"], 400) << r.dump();
  EXPECT_EQ(r["visible"], 400) << r.dump();
  EXPECT_EQ(r["first"], "Menu 0") << r.dump();
  // The test expects the window to start 640 pixels wide, and setting the bar must leave that
  // width unchanged.
  EXPECT_EQ(r["before"], 640) << r.dump();
  EXPECT_EQ(r["after"], r["before"]) << r.dump();
}

// A bar's entries are put up a batch a frame. A change to the menu while
// they are (an entry added, the bar replaced) starts over from the menu as it
// is then: no entry twice, none lost, none of the replaced bar left shown.
TEST(Menus, ABarChangedWhileItsEntriesArePutUpShowsTheMenuAsItIsThen) {
  std::string body = R"JS(
    const frames = async () => { for (let i = 0; i < 5; i++) await new Promise(r => requestAnimationFrame(r)); await sleep(300); };
    await frames();
    const [bar] = await M("new", {kind: "Menu", options: {items: Array.from({length: 300}, (_, i) => ({text: "Menu " + i}))}});
    await M("set_as_window_menu", {rid: bar});
    await M("append", {rid: bar, kind: "Menu", items: [{text: "Last"}]});
    await frames();
    const appended = await K.invoke("menu_bar");
    const [other] = await M("new", {kind: "Menu", options: {items: Array.from({length: 200}, (_, i) => ({text: "Other " + i}))}});
    await M("set_as_window_menu", {rid: other});
    await M("set_as_window_menu", {rid: bar});
    await frames();
    const back = await K.invoke("menu_bar");
    return {appended: appended.map(e => e.label), back: back.map(e => e.label)};
  )JS";
  // The script waits several frames after each change, so every batch of entries has been put up
  // before it reads the bar.
  Harness h;
  h.handler = menu_commands;
  auto out = h.run(shown_context(body));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  // The expected bar holds 300 "Menu" entries and then "Last", each once and in order.
  json expected = json::array();
  for (int i = 0; i < 300; ++i) expected.push_back("Menu " + std::to_string(i));
  expected.push_back("Last");
  EXPECT_EQ(r["appended"], expected);
  // Switching to the 200-entry menu and straight back must leave only the first bar's entries,
  // with no "Other" entry still shown.
  EXPECT_EQ(r["back"], expected);
}

}  // namespace
}  // namespace korvel_shell_test
