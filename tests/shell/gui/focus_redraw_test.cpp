// When the window loses the keyboard focus to another one (a dialog the page
// opened) the page hears of it but is not copied to the display again as a
// whole: a full redraw of a large page holds the event loop while the display
// takes it in, and it came each time a dialog opened.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gui_harness.hpp"
#include "korvel/test_support/case_alone.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

GtkWidget* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The application's window and its page view.
std::pair<GtkWindow*, GtkWidget*> main_window() {
  GList* all = gtk_window_list_toplevels();
  std::pair<GtkWindow*, GtkWidget*> out{nullptr, nullptr};
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GtkWidget* view = find_view(GTK_WIDGET(l->data))) out = {GTK_WINDOW(l->data), view};
  }
  g_list_free(all);
  return out;
}

// What of the view was drawn while watched: the largest share of its area
// one draw covered.
struct DrawWatch {
  GtkWidget* view = nullptr;
  gulong handler = 0;
  double largest = 0;

  static gboolean on_draw(GtkWidget* view, cairo_t* cr, gpointer self) {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    const double area = double(gtk_widget_get_allocated_width(view)) * gtk_widget_get_allocated_height(view);
    auto* watch = static_cast<DrawWatch*>(self);
    if (area > 0) watch->largest = std::max(watch->largest, (x2 - x1) * (y2 - y1) / area);
    return FALSE;
  }
  void start(GtkWidget* v) {
    stop();
    view = v;
    largest = 0;
    handler = g_signal_connect(view, "draw", G_CALLBACK(on_draw), this);
  }
  void stop() {
    if (handler != 0) g_signal_handler_disconnect(view, handler);
    handler = 0;
  }
};

TEST(FocusRedraw, ThePageIsNotRedrawnWhenTheFocusLeaves) {
  // The keyboard focus is the display's: another test's window would take it.
  if (!korvel_test_support::alone_on_private_display()) return;
  DrawWatch watch;
  GtkWidget* other = nullptr;
  Harness h;
  h.handler = [&](App&, CommandCall& call) {
    auto [window, view] = main_window();
    if (window == nullptr) return call.reply->reject("no window with a page"), true;
    if (call.name == "focus_main") {
      gtk_window_present(window);
    } else if (call.name == "focus_other") {
      // Another window of the application, such as a dialog, clear of the
      // page so that nothing of the page is uncovered when it goes.
      if (other == nullptr) {
        other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(other), 120, 80);
        gtk_window_move(GTK_WINDOW(other), 1000, 700);
        gtk_widget_show(other);
      }
      gtk_window_present(GTK_WINDOW(other));
    } else if (call.name == "watch") {
      watch.start(view);
    } else if (call.name == "drawn") {
      call.reply->resolve(watch.largest);
      watch.start(view);
      return true;
    } else {
      return false;
    }
    call.reply->resolve(nullptr);
    return true;
  };
  std::string page = test_page(R"JS(
    const seen = [];
    window.addEventListener("blur", () => seen.push("blur"));
    window.addEventListener("focus", () => seen.push("focus"));
    const until = async (check) => { for (let i = 0; i < 250 && !check(); i++) await sleep(20); return check(); };
    // Frames after each change: enough for any redraw it asked for.
    const settle = async () => { for (let i = 0; i < 10; i++) await new Promise(r => requestAnimationFrame(r)); await sleep(200); };
    await K.invoke("focus_main");
    const focused = await until(() => document.hasFocus());
    await settle();
    await K.invoke("watch");
    await K.invoke("focus_other");
    const left = await until(() => !document.hasFocus() && seen.includes("blur"));
    await settle();
    const drawnLeaving = await K.invoke("drawn");
    // On the way back the engine repaints the page of its own accord; the
    // page must still hear of it.
    await K.invoke("focus_main");
    const back = await until(() => document.hasFocus() && seen.includes("focus"));
    return {focused, left, back, drawnLeaving};
  )JS");
  auto out = h.run(page_context(page, std::make_shared<ListAuthority>(std::vector<std::string>{})));
  watch.stop();
  if (other != nullptr) gtk_widget_destroy(other);
  ASSERT_EQ(out.exit_code, 0) << out.report.dump();
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_object()) << out.report.dump();
  // The page is told of each change...
  EXPECT_EQ(r["focused"], true) << r.dump();
  EXPECT_EQ(r["left"], true) << r.dump();
  EXPECT_EQ(r["back"], true) << r.dump();
  // ...and what it repaints for it is all that is drawn again.
  EXPECT_LT(r["drawnLeaving"].get<double>(), 0.5) << r.dump();
}

}  // namespace
}  // namespace korvel_shell_test
