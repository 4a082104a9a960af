/*
 * GUI tests that each window setting in the build context reaches the real GTK window and WebKit
 * view: package name, zoom keys, private browsing, title bar and file drops. Helpers find the
 * toplevel titled "Shell Test" and its web view, send synthetic key presses and build a page
 * context whose first window a callback adjusts. Each test gives a `Harness` a `setup` callback
 * that runs with the live `App`. The callback records what the toolkit reports into locals the
 * test checks after `run` returns. Tests that touch process-wide or display-wide state return
 * early unless they run alone.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>

#include <cstdlib>

#include "gui_harness.hpp"
#include "korvel/test_support/case_alone.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

// Returns the last toplevel titled "Shell Test", or nullptr when none is open.
GtkWidget* main_window() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = tops; t != nullptr; t = t->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
    if (title != nullptr && std::string(title) == "Shell Test") found = GTK_WIDGET(t->data);
  }
  // Frees only the list; the windows in it are not released.
  g_list_free(tops);
  return found;
}

// Depth-first search in child order that stops at the first web view found. Returns nullptr for a
// widget that is neither a web view nor a container.
WebKitWebView* web_view(GtkWidget* root) {
  if (WEBKIT_IS_WEB_VIEW(root)) return WEBKIT_WEB_VIEW(root);
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// A key press as the toolkit delivers it to the window.
void press(GtkWidget* window, guint keyval, GdkModifierType state) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  // `gdk_event_free` drops a reference to the event's window, so one is taken here to keep the
  // widget's window alive.
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.state = state;
  e->key.keyval = keyval;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  // Attaches the seat's keyboard as the device, as a real key press carries one.
  gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  // Delivers the event to the window at once, so the zoom level read right after already reflects
  // it.
  gtk_widget_event(window, e);
  gdk_event_free(e);
}

// The page waits 100 ms and reports whether `localStorage` has no "x" item. `adjust` edits
// `windows[0]`, the window `main_window` finds.
Context settings_context(const std::function<void(WindowSettings&)>& adjust) {
  Context ctx = page_context(test_page("await sleep(100); return localStorage.getItem('x') === null;"),
                             std::make_shared<ListAuthority>(std::vector<std::string>{}));
  adjust(ctx.windows[0]);
  return ctx;
}

TEST(WindowSettings, PackageNameNamesTheProgramAndItsWindowClass) {
  // The application's name is set once in a process: an earlier build there
  // would have named it already.
  if (!korvel_test_support::alone_in_process()) return;
  Harness h;
  json seen;
  h.setup = [&](App&) -> Result<void> {
    seen["application"] = g_get_application_name();
    seen["program"] = g_get_prgname();
    GdkWindow* gw = gtk_widget_get_window(main_window());
    GdkAtom type{};
    int format = 0, length = 0;
    guchar* data = nullptr;
    // Reads up to 1024 long units of `WM_CLASS` with any type (`GDK_NONE`), without deleting the
    // property.
    if (gdk_property_get(gw, gdk_atom_intern("WM_CLASS", FALSE), GDK_NONE, 0, 1024, FALSE, &type, &format, &length,
                         &data)) {
      // The length-taking constructor keeps the embedded NULs that separate instance and class.
      seen["wm_class"] = std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
      g_free(data);
    }
    return {};
  };
  Context ctx = settings_context([](WindowSettings&) {});
  // The expected values show the mapping: "Korvel Site" stays the application name, and the
  // program name becomes "korvel-site", lower case with the space as a hyphen.
  ctx.package.name = "Korvel Site";
  ctx.package.version = "0.1.1";
  auto out = h.run(std::move(ctx));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_EQ(seen["application"], "Korvel Site");
  EXPECT_EQ(seen["program"], "korvel-site");
  // Instance and class, each ended by a NUL, as the desktop entry names it.
  EXPECT_EQ(seen["wm_class"], std::string("korvel-site\0korvel-site\0", 24)) << seen.dump();
}

TEST(WindowSettings, ZoomKeysZoomThePageOnlyWhenEnabled) {
  struct Press {
    guint key;
    GdkModifierType state;
  };
  // Ctrl with plus, equal, minus or keypad plus should zoom. Ctrl+Alt+plus and a bare plus should
  // not, and Ctrl+0 resets.
  const std::vector<Press> presses = {
      {GDK_KEY_plus, GDK_CONTROL_MASK},  {GDK_KEY_equal, GDK_CONTROL_MASK}, {GDK_KEY_minus, GDK_CONTROL_MASK},
      {GDK_KEY_KP_Add, GDK_CONTROL_MASK}, {GDK_KEY_plus, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)},
      {GDK_KEY_plus, GdkModifierType(0)}, {GDK_KEY_0, GDK_CONTROL_MASK},
  };
  for (bool enabled : {true, false}) {
    Harness h;
    std::vector<double> levels;
    h.setup = [&](App&) -> Result<void> {
      GtkWidget* top = main_window();
      WebKitWebView* view = web_view(top);
      if (view == nullptr) return fail("no web view");
      for (const auto& p : presses) {
        press(top, p.key, p.state);
        // Each entry is the level after that press, so the effects accumulate.
        levels.push_back(webkit_web_view_get_zoom_level(view));
      }
      return {};
    };
    auto out = h.run(settings_context([&](WindowSettings& w) { w.zoom_hotkeys = enabled; }));
    ASSERT_EQ(out.exit_code, 0) << out.report.dump();
    // Enabled trace: 1.0 to 1.1 (plus), 1.25 (equal), back to 1.1 (minus), 1.25 (keypad plus),
    // unchanged twice, then 1.0 (Ctrl+0). Disabled: every press leaves 1.0.
    std::vector<double> expected = enabled ? std::vector<double>{1.1, 1.25, 1.1, 1.25, 1.25, 1.25, 1.0}
                                           : std::vector<double>(presses.size(), 1.0);
    EXPECT_EQ(levels, expected) << "zoom keys " << (enabled ? "on" : "off");
  }
}

TEST(WindowSettings, PrivateBrowsingKeepsNothingAndStillServesThePage) {
  for (bool incognito : {true, false}) {
    Harness h;
    // Stays empty if `setup` never ran, which fails the comparison against either flag.
    std::optional<bool> ephemeral;
    h.setup = [&](App&) -> Result<void> {
      ephemeral = webkit_web_view_is_ephemeral(web_view(main_window())) != FALSE;
      return {};
    };
    auto out = h.run(settings_context([&](WindowSettings& w) { w.incognito = incognito; }));
    ASSERT_EQ(out.exit_code, 0) << out.report.dump();
    EXPECT_EQ(out.report["result"], true) << "the page ran from the application's scheme";
    EXPECT_EQ(ephemeral, incognito);
  }
}

TEST(WindowSettings, AHiddenTitleBarLeavesTheFrame) {
  for (bool visible : {false, true}) {
    Harness h;
    json seen;
    h.setup = [&](App&) -> Result<void> {
      GtkWindow* w = GTK_WINDOW(main_window());
      // A non-null title bar widget means the window uses its own replacement title bar.
      seen["custom"] = gtk_window_get_titlebar(w) != nullptr;
      seen["decorated"] = gtk_window_get_decorated(w) != FALSE;
      return {};
    };
    auto out = h.run(settings_context([&](WindowSettings& w) { w.title_bar_visible = visible; }));
    ASSERT_EQ(out.exit_code, 0) << out.report.dump();
    // Hiding the title bar swaps in a custom title bar widget while the window stays decorated, so
    // the frame remains.
    EXPECT_EQ(seen["custom"], !visible);
    EXPECT_EQ(seen["decorated"], true);
  }
}

}  // namespace
}  // namespace korvel_shell_test

namespace korvel_shell_test {
namespace {

// Exit status of the shell command, or -1 when it did not exit normally (e.g. killed by a signal).
int run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  // Percent-encoded URIs; the expected paths show "%20" decoded to a space. The trailing nullptr
  // ends the list.
  const gchar* list[] = {"file:///tmp/dropped%20one.txt", "file:///tmp/two.txt", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(list));
}

// A second window that offers two files for dragging, as a file manager
// would, placed right of the application's window.
GtkWidget* file_source() {
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "file source");
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  // Requests 700,100 with size 120x120, so the xdotool press at 760,160 lands on its centre (700 +
  // 60, 100 + 60).
  gtk_window_move(GTK_WINDOW(source), 700, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
  // Button 1 starts a copy drag that offers "text/uri-list", which `offer_files` fills.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_files), nullptr);
  gtk_widget_show_all(source);
  return source;
}

TEST(WindowSettings, FilesDroppedOnTheWindowReachThePageAsPathsWhenTheShellHandlesThem) {
  // The drag moves the one pointer of the display: keep it away from other tests.
  if (!korvel_test_support::alone_on_private_display()) return;
  for (bool shell_handles : {true, false}) {
    Harness h;
    // Kept outside `setup` so the source window can be destroyed after `run`.
    GtkWidget* source = nullptr;
    h.setup = [&](App& app) -> Result<void> {
      source = file_source();
      // The main window is shown only after the source exists, so both are on screen before the
      // page starts the drag.
      return app.window("main")->show();
    };
    h.handler = [](App& app, CommandCall& call) {
      if (call.name != "drag_files") return false;
      // xdotool runs on a worker so the handler returns at once. The reply carries xdotool's exit
      // status, which the page returns as `rc`.
      app.spawn([call = std::move(call)](std::stop_token) {
        // Press on the source, move past the drag threshold in steps, and let
        // go over the page.
        int rc = run("xdotool mousemove 760 160 sleep 0.2 mousedown 1 sleep 0.1 mousemove 740 160 sleep 0.1 "
                     "mousemove 700 170 sleep 0.1 mousemove 500 200 sleep 0.1 mousemove 300 200 sleep 0.3 "
                     "mousemove 301 201 sleep 0.3 mouseup 1");
        call.reply->resolve(rc);
      });
      return true;
    };
    // The page records drops in both the shell's "drag-drop" event and the DOM `drop` event.
    // Cancelling `dragover` lets the document accept a drop. It waits up to 300 x 100 ms for the
    // window to be visible, then starts the drag, then waits up to another 30 s until either list
    // has an entry.
    std::string body = R"JS(
      const shell = [];
      await K.listen("drag-drop", e => shell.push(e.payload));
      const page = [];
      document.addEventListener("dragover", e => e.preventDefault());
      document.addEventListener("drop", e => { e.preventDefault(); page.push(e.dataTransfer.files.length); });
      for (let i = 0; i < 300 && !(await K.invoke("plugin:window|is_visible")); ++i) await sleep(100);
      await sleep(300);
      const rc = await K.invoke("drag_files");
      for (let i = 0; i < 300 && shell.length + page.length === 0; ++i) await sleep(100);
      return {rc, shell, page};
    )JS";
    Context ctx = page_context(test_page(body, "<div style='height:400px'>drop here</div>"),
                               std::make_shared<ListAuthority>(std::vector<std::string>{"plugin:window|is_visible", "plugin:event|listen"}));
    ctx.windows[0].drag_drop = shell_handles;
    auto out = h.run(std::move(ctx));
    // Destroyed before the assertions, since a failing ASSERT returns from the test and would
    // leave the window open for the next case.
    if (source != nullptr) gtk_widget_destroy(source);
    ASSERT_EQ(out.exit_code, 0) << out.report.dump();
    ASSERT_TRUE(out.report.contains("result")) << out.report.dump();
    const json& r = out.report["result"];
    ASSERT_EQ(r["rc"], 0) << r.dump();
    if (shell_handles) {
      ASSERT_EQ(r["shell"].size(), 1u) << r.dump();
      EXPECT_EQ(r["shell"][0]["paths"], json({"/tmp/dropped one.txt", "/tmp/two.txt"}));
      // The drop point is the last pointer position, 301,201; the extra 1 px move before release
      // sets it.
      EXPECT_EQ(r["shell"][0]["position"], json({{"x", 301}, {"y", 201}})) << r.dump();
      EXPECT_EQ(r["page"], json::array()) << "the web view saw the drop too";
    } else {
      EXPECT_EQ(r["shell"], json::array()) << r.dump();
      // Left to the web view, the drop is the page's own to handle.
      EXPECT_EQ(r["page"].size(), 1u) << r.dump();
    }
  }
}

}  // namespace
}  // namespace korvel_shell_test
