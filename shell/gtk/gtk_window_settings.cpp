#include "gtk_window_settings.hpp"

#include <optional>

#include "gtk_app.hpp"
#include "window_behaviour.hpp"

namespace korvel_shell::gtk {
namespace {

std::string program_name(const PackageInfo& package, const std::string& product_name) {
  std::string slug = behaviour::program_slug(package.name);
  return slug.empty() ? behaviour::program_slug(product_name) : slug;
}

std::optional<behaviour::ZoomKey> zoom_key(const GdkEventKey* event) {
  if ((event->state & GDK_CONTROL_MASK) == 0 || (event->state & (GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) {
    return std::nullopt;
  }
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return behaviour::ZoomKey::In;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return behaviour::ZoomKey::Out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return behaviour::ZoomKey::Reset;
    default:
      return std::nullopt;
  }
}

// Runs before the page sees the key, so the page cannot keep the window from
// zooming, and a zoom key does not also reach the page.
gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer view) {
  auto key = zoom_key(event);
  if (!key) return FALSE;
  auto* v = WEBKIT_WEB_VIEW(view);
  webkit_web_view_set_zoom_level(v, behaviour::next_zoom_level(webkit_web_view_get_zoom_level(v), *key));
  return TRUE;
}

// Files dropped onto the window are the shell's: the page hears of them as
// the event "drag-drop" with their paths and where they fell, and the web
// view never opens them. Other drags (text, links within the page) stay the
// page's own.
struct DropState {
  GtkApp* app;
  std::string label;
  bool receiving = false;
  int x = 0;
  int y = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, int, int, guint time, gpointer) {
  if (!carries_files(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  auto* state = static_cast<DropState*>(data);
  state->receiving = true;
  state->x = x;
  state->y = y;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->receiving) return;
  state->receiving = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  EventPayload paths = EventPayload::array();
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path != nullptr) paths.push_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  EventPayload payload;
  payload["paths"] = std::move(paths);
  payload["position"] = EventPayload{{"x", state->x * scale}, {"y", state->y * scale}};
  (void)state->app->emit_to(state->label, "drag-drop", std::move(payload));
}

void handle_file_drops(GtkApp& app, WebKitWebView* view, const std::string& label) {
  auto* state = new DropState{&app, label};
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_drag_data), state,
                        [](gpointer data, GClosure*) { delete static_cast<DropState*>(data); }, GConnectFlags(0));
}

}  // namespace

void name_the_program(const PackageInfo& package, const std::string& product_name) {
  std::string name = program_name(package, product_name);
  if (!name.empty()) g_set_prgname(name.c_str());
  const std::string& shown = package.name.empty() ? product_name : package.name;
  // Set once per process; a second build with the same name changes nothing.
  const char* current = g_get_application_name();
  if (!shown.empty() && (current == nullptr || shown != current)) g_set_application_name(shown.c_str());
}

void name_the_program_class() {
  const char* name = g_get_prgname();
  if (name != nullptr) gdk_set_program_class(name);
}

void apply_window_settings(GtkApp& app, GtkWindow* window, WebKitWebView* view, const WindowSettings& settings) {
  if (!settings.title_bar_visible && settings.decorations) {
    // An empty title bar of our own: the frame stays, the title bar goes.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(none, -1, 0);
    gtk_window_set_titlebar(window, none);
  }
  if (settings.zoom_hotkeys) g_signal_connect(window, "key-press-event", G_CALLBACK(on_zoom_key), view);
  if (settings.drag_drop) handle_file_drops(app, view, settings.label);
}

}  // namespace korvel_shell::gtk
