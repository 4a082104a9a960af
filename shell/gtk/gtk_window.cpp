#include "gtk_window.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "gtk_window_settings.hpp"
#include "loop_thread.hpp"
#include "korvel/shell/bridge.hpp"

namespace korvel_shell::gtk {
namespace {

std::uint32_t to_physical(int logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0, logical) * static_cast<std::int64_t>(scale));
}

int to_logical(double physical, int scale) {
  return static_cast<int>(std::lround(physical / static_cast<double>(scale)));
}

bool lower_contains(const char* text, const char* needle) {
  if (text == nullptr) return false;
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t.find(needle) != std::string::npos;
}

// Moving the keyboard focus in or out of a widget makes the toolkit redraw
// all of it, for the focus ring a widget draws. The page view draws none: the
// web engine repaints whatever the focus changes in the page, and that
// reaches the view as damage of its own. The toolkit's redraw only copies the
// whole page to the display again, each time a dialog takes the focus and
// each time it gives it back, and for a large window that holds the loop
// while the display takes the page in. So the view's window drops what is
// invalidated of the view while the view's focus signals run; everything
// else (the engine's damage, exposure, resizing) still redraws.
namespace focus_redraw {

constexpr const char* kViewKey = "korvel-focus-redraw-view";

void drop_focus_redraw(GdkWindow* window, cairo_region_t* region) {
  auto* view = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kViewKey));
  if (view == nullptr) return;
  static const guint focus_in = g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET);
  static const guint focus_out = g_signal_lookup("focus-out-event", GTK_TYPE_WIDGET);
  const GSignalInvocationHint* hint = g_signal_get_invocation_hint(view);
  if (hint == nullptr || (hint->signal_id != focus_in && hint->signal_id != focus_out)) return;
  GtkAllocation clip;
  gtk_widget_get_clip(view, &clip);
  // A view with a window of its own is invalidated in that window's terms.
  if (gtk_widget_get_has_window(view)) clip.x = clip.y = 0;
  cairo_region_subtract_rectangle(region, &clip);
}

void on_realize(GtkWidget* view, gpointer) {
  GdkWindow* window = gtk_widget_get_window(view);
  g_object_set_data(G_OBJECT(window), kViewKey, view);
  gdk_window_set_invalidate_handler(window, drop_focus_redraw);
}

void on_unrealize(GtkWidget* view, gpointer) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (window == nullptr || g_object_get_data(G_OBJECT(window), kViewKey) != view) return;
  gdk_window_set_invalidate_handler(window, nullptr);
  g_object_set_data(G_OBJECT(window), kViewKey, nullptr);
}

void keep_from_focus_redraw(GtkWidget* view) {
  g_signal_connect_after(view, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(view, "unrealize", G_CALLBACK(on_unrealize), nullptr);
  if (gtk_widget_get_realized(view)) on_realize(view, nullptr);
}

}  // namespace focus_redraw

// Entries of a bar taken down in one frame: about as many as are put up in one.
constexpr std::size_t kEntriesPerFrame = 50;

// Taking a bar down costs about what putting it up did: its entries go a
// batch a frame while it waits hidden, then the bar itself. A bar that goes
// with its window meanwhile is left to it.
void destroy_over_frames(GtkWidget* holder) {
  gtk_widget_hide(holder);
  g_timeout_add_full(
      GDK_PRIORITY_REDRAW + 1, 16,
      +[](gpointer data) -> gboolean {
        auto* waiting = GTK_WIDGET(data);
        if (gtk_widget_get_parent(waiting) == nullptr) return G_SOURCE_REMOVE;
        GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(waiting));
        GtkWidget* bar = viewport != nullptr && GTK_IS_BIN(viewport) ? gtk_bin_get_child(GTK_BIN(viewport)) : nullptr;
        GList* entries =
            bar != nullptr && GTK_IS_CONTAINER(bar) ? gtk_container_get_children(GTK_CONTAINER(bar)) : nullptr;
        std::size_t gone = 0;
        for (GList* e = entries; e != nullptr && gone < kEntriesPerFrame; e = e->next, ++gone) {
          gtk_widget_destroy(GTK_WIDGET(e->data));
        }
        const bool rest = g_list_length(entries) > gone;
        g_list_free(entries);
        if (rest) return G_SOURCE_CONTINUE;
        gtk_widget_destroy(waiting);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(holder), g_object_unref);
}

}  // namespace

// The page's calls that wait for their answers, by id. Loop thread only.
// Whatever answers a call (a task, a dialog, a reply dropped unanswered)
// holds only its id and hands the answer's text to the loop, which finds the
// engine's reply here: every reference to the engine is taken and given back
// on the loop, also for answers that come after the window is gone, which
// find nothing.
class GtkShellWindow::Replies : public std::enable_shared_from_this<Replies> {
  using ReplyRef = LoopRef<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

 public:
  // The view the answers and events go to.
  void show_in(WebKitWebView* view) { view_ = view; }

  // A call whose message is still to be read: its command is named once it is.
  std::uint64_t wait(WebKitScriptMessageReply* reply) {
    return waiting_.add(Waiting{ReplyRef(webkit_script_message_reply_ref(reply)), std::string()});
  }

  // Whether the call still waits (not once its window closed), naming its command.
  bool name(std::uint64_t id, const std::string& command) {
    Waiting* waiting = waiting_.find(id);
    if (waiting != nullptr) waiting->command = command;
    return waiting != nullptr;
  }

  // The text that carries an answer to the page (a reply's JSON or an
  // error's message). Made where the answer is given, often on a worker: a
  // large reply is copied and looked over once more here, off the loop.
  static std::string message_of(std::expected<std::string, std::string> answer) {
    const bool is_reply = answer.has_value();
    std::string text = is_reply ? std::move(*answer) : std::move(answer.error());
    valid_utf8(text);
    return bridge::answer_message(is_reply, std::move(text));
  }

  // Hands the answer of `id` (its message_of) to the page, in its turn;
  // what the call holds of its budget goes once it has been handed over.
  void answer(std::uint64_t id, std::string message, CallBudget::Hold hold = {}) {
    auto waiting = waiting_.take(id);
    if (!waiting) return;
    push(Outgoing{std::move(waiting->reply), Kind::Answer, std::move(message), std::move(hold)});
  }

  // Turns a call down as it comes, in its turn with the answers before it.
  void refuse_in_turn(WebKitScriptMessageReply* reply, std::string error) {
    push(Outgoing{ReplyRef(webkit_script_message_reply_ref(reply)), Kind::Answer,
                  message_of(std::unexpected(std::move(error))), {}});
  }

  // Runs an event's script in the page, in its turn with the answers; its
  // bytes are counted with theirs until it has gone.
  void deliver(std::string script, CallBudget::Hold hold) {
    push(Outgoing{ReplyRef(), Kind::Script, std::move(script), std::move(hold)});
  }

  // The window is going: the calls still waiting are refused.
  void close() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    view_ = nullptr;
    outbox_.clear();
    waiting_.clear([](Waiting& w) {
      refuse(w.reply.get(), (w.command.empty() ? std::string("a command") : "command " + w.command) +
                                " was not answered: its window closed");
      w.reply.reset();
    });
  }

  static void refuse(WebKitScriptMessageReply* reply, std::string error) {
    send(reply, message_of(std::unexpected(std::move(error))));
  }

 private:
  enum class Kind { Answer, Script };
  struct Outgoing {
    ReplyRef reply;
    Kind kind;
    std::string text;
    CallBudget::Hold hold;
  };

  // Replies and errors alike cross as the engine's error message, plain
  // text: no value of any script context is made in this process
  // (bridge::answer_message says why).
  static void send(WebKitScriptMessageReply* reply, const std::string& message) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
  }

  void give(Outgoing out) {
    if (out.kind == Kind::Answer) return send(out.reply.get(), out.text);
    if (view_ == nullptr) return;
    valid_utf8(out.text);
    webkit_web_view_evaluate_javascript(view_, out.text.c_str(), static_cast<gssize>(out.text.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void push(Outgoing out) {
    const std::size_t size = out.text.size();
    outbox_.push(std::move(out), size);
    hand_over();
  }

  // The page's process reads every answer and event that has reached it
  // before it paints again, also those that came while it was busy with
  // its own work: handed over as fast as they come, a flood would hold its
  // frames until it had read them all. They go a frame's worth at a time,
  // and the next only once the page has taken the last; the rest wait here,
  // still counted against the budget.
  static constexpr std::size_t kBytesPerFrame = std::size_t(512) << 10;
  static constexpr std::size_t kBytesPerAnswer = std::size_t(2) << 10;
  static constexpr guint kFrameMs = 16;
  // A page that has not said it took what went within this time may be
  // gone (a page that navigated away takes nothing more): its answers go on.
  static constexpr std::chrono::milliseconds kPatience{1000};

  void hand_over() {
    if (outbox_.hand_over([this](Outgoing out) { give(std::move(out)); }, std::chrono::steady_clock::now())) {
      ask_if_taken();
    }
    if ((!outbox_.spent() && outbox_.waiting() == 0) || timer_ != 0) return;
    // The next frame's worth goes below the toolkit's paint, as the queue does.
    timer_ = g_timeout_add_full(
        GDK_PRIORITY_REDRAW + 1, kFrameMs,
        +[](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<Replies>*>(data)->lock();
          if (!self) return G_SOURCE_REMOVE;
          if (!self->outbox_.spent() && self->outbox_.waiting() == 0) {
            self->timer_ = 0;
            return G_SOURCE_REMOVE;
          }
          self->outbox_.next_frame();
          self->hand_over();
          return G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<Replies>(weak_from_this()),
        +[](gpointer data) { delete static_cast<std::weak_ptr<Replies>*>(data); });
  }

  // The page has taken everything handed to it once a script run after it
  // has run: the engine delivers both in order, and the page's process runs
  // them in that order. The script runs in the bridge's world, out of the
  // page's sight, and its value is not read.
  void ask_if_taken() {
    if (view_ == nullptr) return outbox_.taken();
    const std::string world(bridge::kWorldName);
    webkit_web_view_evaluate_javascript(
        view_, "0", 1, world.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer data) {
          auto* weak = static_cast<std::weak_ptr<Replies>*>(data);
          if (auto self = weak->lock()) {
            self->outbox_.taken();
            self->hand_over();
          }
          delete weak;
        },
        new std::weak_ptr<Replies>(weak_from_this()));
  }

  struct Waiting {
    ReplyRef reply;
    std::string command;
  };
  WebKitWebView* view_ = nullptr;
  LoopTable<Waiting> waiting_;
  FramePace<Outgoing> outbox_{kBytesPerFrame, kBytesPerAnswer, kPatience};
  guint timer_ = 0;  // the next frame's hand-over, while answers flow
};

GtkShellWindow::GtkShellWindow(GtkApp& app, WindowSettings settings)
    : app_(app), settings_(std::move(settings)), token_(bridge::new_token()), replies_(std::make_shared<Replies>()) {}

GtkShellWindow::~GtkShellWindow() = default;

Result<void> GtkShellWindow::create(const std::optional<IconRef>& icon) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, settings_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(settings_.width)),
                              static_cast<int>(std::lround(settings_.height)));
  gtk_window_set_resizable(w, settings_.resizable);
  gtk_window_set_decorated(w, settings_.decorations);
  gtk_window_set_deletable(w, settings_.closable);
  gtk_window_set_keep_above(w, settings_.always_on_top);
  gtk_window_set_keep_below(w, settings_.always_on_bottom);
  if (settings_.visible_on_all_workspaces) gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, settings_.skip_taskbar);
  gtk_window_set_accept_focus(w, settings_.focusable);
  gtk_window_set_focus_on_map(w, settings_.focus && settings_.focusable);
  if (settings_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (settings_.x && settings_.y) {
    gtk_window_move(w, static_cast<int>(std::lround(*settings_.x)), static_cast<int>(std::lround(*settings_.y)));
  }
  if (icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() >= std::size_t(icon->width) * icon->height * 4) {
    // The pixels stay in the program's constant data; the pixbuf only refers to them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                 static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
  }
  apply_geometry_hints();

  content_ = webkit_user_content_manager_new();
  const char* allow[] = {nullptr, nullptr};
  std::string pattern = bridge::app_origin(app_.context().page_origin) + "/*";
  allow[0] = pattern.c_str();
  const std::string handler(bridge::kHandlerName);
  const std::string world(bridge::kWorldName);
  std::string script = bridge::page_script(token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  // The handler is registered in the bridge's own world, where only the
  // script below runs: whatever the page's scripts post never reaches it
  // (nor is it converted on this loop to be turned down).
  std::string world_script = bridge::world_script();
  WebKitUserScript* bridge_script =
      webkit_user_script_new_for_world(world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(content_, bridge_script);
  webkit_user_script_unref(bridge_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), world.c_str());
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context_for(settings_.incognito),
                                       "user-content-manager", content_, nullptr));
  replies_->show_in(view_);
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
#ifdef NDEBUG
  bool devtools = settings_.devtools.value_or(false);
#else
  bool devtools = settings_.devtools.value_or(true);
#endif
  webkit_settings_set_enable_developer_extras(ws, devtools);
  webkit_settings_set_enable_javascript(ws, !settings_.javascript_disabled);
  if (settings_.user_agent) {
    std::string agent = *settings_.user_agent;
    valid_utf8(agent);
    webkit_settings_set_user_agent(ws, agent.c_str());
  }
  if (settings_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  apply_window_settings(app_, w, view_, settings_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  focus_redraw::keep_from_focus_redraw(GTK_WIDGET(view_));
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // The page starts loading (and the web engine its processes) before the
  // window is realised and measured, as early as the view exists.
  webkit_web_view_load_uri(view_, bridge::app_page_url(app_.context().page_origin, settings_.page).c_str());

  // Realised while hidden, so its monitor and sizes can be asked for before
  // it is first shown.
  gtk_widget_realize(window_);
  // Until it is mapped the window has no frame to measure; without the
  // window manager's word the first fit would take the title bar for zero.
  if (settings_.decorations) frame_ = request_frame_extents(window_, std::chrono::milliseconds(1000));
  if (settings_.maximized) gtk_window_maximize(w);
  if (settings_.fullscreen) gtk_window_fullscreen(w);

  if (settings_.visible) gtk_widget_show(window_);
  return {};
}

int GtkShellWindow::scale() const { return window_ == nullptr ? 1 : std::max(1, gtk_widget_get_scale_factor(window_)); }

void GtkShellWindow::apply_geometry_hints() {
  GdkGeometry g{};
  int mask = 0;
  int s = scale();
  if (min_size_) {
    g.min_width = to_logical(min_size_->width, s);
    g.min_height = to_logical(min_size_->height, s);
    mask |= GDK_HINT_MIN_SIZE;
  } else if (settings_.min_width || settings_.min_height) {
    g.min_width = static_cast<int>(std::lround(settings_.min_width.value_or(0)));
    g.min_height = static_cast<int>(std::lround(settings_.min_height.value_or(0)));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (settings_.max_width || settings_.max_height) {
    g.max_width = static_cast<int>(std::lround(settings_.max_width.value_or(G_MAXSHORT)));
    g.max_height = static_cast<int>(std::lround(settings_.max_height.value_or(G_MAXSHORT)));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GdkWindowHints(mask));
}

Result<void> GtkShellWindow::show() {
  return live<void>([this]() -> Result<void> {
    gtk_widget_show(window_);
    return {};
  });
}

Result<void> GtkShellWindow::hide() {
  return live<void>([this]() -> Result<void> {
    gtk_widget_hide(window_);
    return {};
  });
}

Result<void> GtkShellWindow::unminimize() {
  return live<void>([this]() -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> GtkShellWindow::set_focus() {
  return live<void>([this]() -> Result<void> {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

Result<void> GtkShellWindow::toggle_maximize() {
  return live<void>([this]() -> Result<void> {
    GtkWindow* w = GTK_WINDOW(window_);
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else if (settings_.maximizable && gtk_window_get_resizable(w)) {
      gtk_window_maximize(w);
    }
    return {};
  });
}

Result<bool> GtkShellWindow::is_visible() {
  return live<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}
Result<bool> GtkShellWindow::is_focused() {
  return live<bool>([this]() -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> GtkShellWindow::is_maximized() {
  return live<bool>([this]() -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> GtkShellWindow::is_minimized() {
  return live<bool>([this]() -> Result<bool> { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}
Result<bool> GtkShellWindow::is_fullscreen() {
  return live<bool>([this]() -> Result<bool> { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}
Result<bool> GtkShellWindow::is_decorated() {
  return live<bool>([this]() -> Result<bool> { return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> GtkShellWindow::is_resizable() {
  return live<bool>([this]() -> Result<bool> { return gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> GtkShellWindow::is_maximizable() {
  return live<bool>([this]() -> Result<bool> {
    return settings_.maximizable && gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE;
  });
}
Result<bool> GtkShellWindow::is_minimizable() {
  return live<bool>([this]() -> Result<bool> { return settings_.minimizable; });
}
Result<bool> GtkShellWindow::is_closable() {
  return live<bool>([this]() -> Result<bool> { return gtk_window_get_deletable(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> GtkShellWindow::is_enabled() {
  return live<bool>([this]() -> Result<bool> { return gtk_widget_get_sensitive(window_) != FALSE; });
}
Result<bool> GtkShellWindow::is_always_on_top() {
  return live<bool>([this]() -> Result<bool> {
    return (state_ & GDK_WINDOW_STATE_ABOVE) != 0 || settings_.always_on_top;
  });
}
Result<std::string> GtkShellWindow::title() {
  return live<std::string>([this]() -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t == nullptr ? "" : t);
  });
}

Result<std::optional<std::string>> GtkShellWindow::theme() {
  return live<std::optional<std::string>>([this]() -> Result<std::optional<std::string>> {
    GtkSettings* s = gtk_widget_get_settings(window_);
    if (s == nullptr) return std::optional<std::string>();
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    bool dark = prefer_dark || lower_contains(name, "dark");
    g_free(name);
    return std::optional<std::string>(dark ? "dark" : "light");
  });
}

Result<double> GtkShellWindow::scale_factor() {
  return live<double>([this]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<std::optional<Monitor>> GtkShellWindow::current_monitor() {
  return live<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw == nullptr) return std::optional<Monitor>();
    GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gw);
    if (m == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(m));
  });
}

Result<std::optional<Monitor>> GtkShellWindow::primary_monitor() { return app_.primary_monitor(); }
Result<std::vector<Monitor>> GtkShellWindow::available_monitors() { return app_.available_monitors(); }

Result<PhysicalSize> GtkShellWindow::inner_size() {
  return live<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int s = scale();
    return PhysicalSize{to_physical(w, s), to_physical(h, s)};
  });
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
  return live<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int s = scale();
    GdkWindow* gw = gtk_widget_get_window(window_);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    if (gw != nullptr && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      // The frame can only add to the content area.
      w = std::max(w, frame.width);
      h = std::max(h, frame.height);
    } else if (gtk_window_get_decorated(GTK_WINDOW(window_))) {
      w += frame_.left + frame_.right;
      h += frame_.top + frame_.bottom;
    }
    return PhysicalSize{to_physical(w, s), to_physical(h, s)};
  });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return live<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int s = scale();
    int x = 0, y = 0;
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw != nullptr && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    }
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalPosition> GtkShellWindow::inner_position() {
  return live<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int s = scale();
    int x = 0, y = 0;
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw != nullptr && gtk_widget_get_mapped(window_)) {
      gdk_window_get_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    }
    return PhysicalPosition{x * s, y * s};
  });
}

Result<void> GtkShellWindow::set_min_size(std::optional<PhysicalSize> size) {
  return live<void>([this, size]() -> Result<void> {
    min_size_ = size;
    apply_geometry_hints();
    return {};
  });
}

Result<void> GtkShellWindow::set_size(PhysicalSize size) {
  return live<void>([this, size]() -> Result<void> {
    int s = scale();
    int w = std::max(1, static_cast<int>(std::ceil(size.width / static_cast<double>(s))));
    int h = std::max(1, static_cast<int>(std::ceil(size.height / static_cast<double>(s))));
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  });
}

Result<void> GtkShellWindow::set_position(PhysicalPosition position) {
  return live<void>([this, position]() -> Result<void> {
    int s = scale();
    gtk_window_move(GTK_WINDOW(window_), to_logical(position.x, s), to_logical(position.y, s));
    return {};
  });
}

Result<PhysicalPosition> GtkShellWindow::webview_position() {
  return live<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y);
    int s = scale();
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalSize> GtkShellWindow::webview_size() {
  return live<PhysicalSize>([this]() -> Result<PhysicalSize> {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    int s = scale();
    if (!gtk_widget_get_realized(GTK_WIDGET(view_)) || a.width <= 1) {
      // Not laid out yet (a hidden window): the view fills the content area.
      gtk_window_get_size(GTK_WINDOW(window_), &a.width, &a.height);
    }
    return PhysicalSize{to_physical(a.width, s), to_physical(a.height, s)};
  });
}

Result<void> GtkShellWindow::toggle_devtools() {
  return live<void>([this]() -> Result<void> {
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_))) {
      return fail("developer tools are disabled for window `" + settings_.label + "`");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (devtools_open_) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    devtools_open_ = !devtools_open_;
    return {};
  });
}

void GtkShellWindow::on_window_event(std::function<void(const WindowEvent&)> handler) {
  // From the event-loop thread the handler is in place before the next event.
  if (app_.on_main_thread()) {
    handlers_.push_back(std::move(handler));
    return;
  }
  app_.run_on_main_thread([this, h = std::move(handler)]() mutable { handlers_.push_back(std::move(h)); });
}

Result<void> GtkShellWindow::close() {
  return live<void>([this]() -> Result<void> {
    gtk_window_close(GTK_WINDOW(window_));
    return {};
  });
}

void GtkShellWindow::deliver_event(std::string script) {
  if (view_ == nullptr) return;
  auto bytes = app_.budget().carry(script.size());
  replies_->deliver(std::move(script), std::move(bytes));
}

void GtkShellWindow::set_menu_bar(GtkWidget* bar) {
  if (box_ == nullptr) return;
  if (menu_bar_ != nullptr) destroy_over_frames(std::exchange(menu_bar_, nullptr));
  if (bar == nullptr) return;
  // A menu bar is as wide as all its entries together, and a box takes the
  // width of what it holds: a bar of many entries would widen the window
  // past the screen (and past what the display server can make), and all of
  // it would be painted. Held in a view that shows as much of it as the
  // window is wide, it is cut at the window's edge instead.
  GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(holder), TRUE);
  gtk_container_add(GTK_CONTAINER(holder), bar);
  if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(holder)); GTK_IS_VIEWPORT(viewport)) {
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  }
  menu_bar_ = holder;
  g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                     // The bar goes with its holder, or alone: then the holder goes too.
                     auto* window = static_cast<GtkShellWindow*>(self);
                     if (GtkWidget* kept = window->menu_bar_; kept != nullptr && gtk_widget_is_ancestor(gone, kept)) {
                       window->menu_bar_ = nullptr;
                       if (!gtk_widget_in_destruction(kept)) gtk_widget_destroy(kept);
                     }
                   }),
                   this);
  gtk_widget_show_all(holder);
  gtk_box_pack_start(GTK_BOX(box_), holder, FALSE, FALSE, 0);
}

void GtkShellWindow::emit_window_event(const WindowEvent& event) {
  auto handlers = handlers_;  // a handler may register another
  for (auto& h : handlers) h(event);
  app_.window_event(*this, event);
}

// ---- signals ----

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->emit_window_event(window_event::CloseRequested{});
  return FALSE;  // the close always goes on
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  int s = w->scale();
  PhysicalPosition pos{e->x * s, e->y * s};
  PhysicalSize size{to_physical(e->width, s), to_physical(e->height, s)};
  if (!w->last_position_ || *w->last_position_ != pos) {
    w->last_position_ = pos;
    w->emit_window_event(window_event::Moved{pos});
  }
  if (!w->last_size_ || *w->last_size_ != size) {
    w->last_size_ = size;
    w->emit_window_event(window_event::Resized{size});
  }
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<GtkShellWindow*>(self)->state_ = e->new_window_state;
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->emit_window_event(window_event::Focused{true});
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->emit_window_event(window_event::Focused{false});
  return FALSE;
}

void GtkShellWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // The minimum size was given in physical pixels; keep it so.
  w->apply_geometry_hints();
  int s = w->scale();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
  w->emit_window_event(window_event::ScaleFactorChanged{static_cast<double>(s),
                                                        PhysicalSize{to_physical(width, s), to_physical(height, s)}});
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (w->content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(w->content_, w);
    const std::string handler(bridge::kHandlerName);
    const std::string world(bridge::kWorldName);
    webkit_user_content_manager_unregister_script_message_handler_in_world(w->content_, handler.c_str(), world.c_str());
    g_object_unref(w->content_);
    w->content_ = nullptr;
  }
  // The calls still waiting are answered and released here, on the loop:
  // the window object itself may go on whichever thread held it last.
  w->replies_->close();
  if (w->view_ != nullptr) g_signal_handlers_disconnect_by_data(w->view_, w);
  w->emit_window_event(window_event::Destroyed{});
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->box_ = nullptr;
  w->app_.window_destroyed(*w);  // may release the last reference to w
}

namespace {

std::string_view text_of(GBytes* bytes) {
  gsize size = 0;
  const void* data = bytes == nullptr ? nullptr : g_bytes_get_data(bytes, &size);
  return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), size);
}

}  // namespace

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  const char* uri = w->view_ == nullptr ? nullptr : webkit_web_view_get_uri(w->view_);
  if (uri == nullptr || !bridge::is_app_url(w->app_.context().page_origin, uri)) {
    w->replies_->refuse_in_turn(reply, "command refused: not sent by an application page");
    return TRUE;
  }
  // The bridge's script posts JSON text, and nothing else runs in its world;
  // anything but a string is turned down unread. Run no script in this
  // process to measure the text: the bridge's script refused any longer than
  // the limit in UTF-16 units, so its UTF-8 form is at most three times the
  // limit, converted whole and then measured.
  if (!jsc_value_is_string(value)) {
    w->replies_->refuse_in_turn(reply, "malformed command message");
    return TRUE;
  }
  // Kept as the engine gives it, not copied: this runs above the toolkit's
  // paint, once for each of the messages that came together.
  std::shared_ptr<GBytes> posted(jsc_value_to_string_as_bytes(value), [](GBytes* b) {
    if (b != nullptr) g_bytes_unref(b);
  });
  const std::string_view json = text_of(posted.get());

  // The message waits with its place among the calls in flight, its bytes
  // counted with the replies waiting; past either bound it is refused here.
  auto place = w->app_.budget().take(json.size());
  if (!place) {
    auto message = bridge::decode_message(json, w->token_);
    w->replies_->refuse_in_turn(reply, message ? place.error().text(message->command) : std::move(message.error()));
    return TRUE;
  }
  // The engine hands its messages over above the toolkit's paint, many in one
  // go: the message is read and its command run later, from the
  // application's queue, a slice of calls at a time with painting in between.
  const std::uint64_t id = w->replies_->wait(reply);
  auto queue = w->app_.main_queue().lock();
  if (!queue) return TRUE;  // the application is going; the close refuses the call
  queue->post([&app = w->app_, replies = std::weak_ptr<Replies>(w->replies_), token = w->token_,
               label = w->settings_.label, page = std::string(uri), id, posted = std::move(posted),
               place = std::move(*place)]() mutable {
    take_call(app, replies, token, label, page, id, std::move(posted), std::move(place));
  });
  return TRUE;
}

void GtkShellWindow::take_call(GtkApp& app, const std::weak_ptr<Replies>& replies, const std::string& token,
                               const std::string& label, const std::string& page, std::uint64_t id,
                               std::shared_ptr<GBytes> posted, CallBudget::Hold place) {
  auto calls = replies.lock();
  if (!calls) return;
  auto message = bridge::decode_message(text_of(posted.get()), token);
  posted.reset();
  place.give_back_bytes();
  if (!message) return calls->answer(id, Replies::message_of(std::unexpected(std::move(message.error()))));
  if (!calls->name(id, message->command)) return;  // its window closed meanwhile

  // The answer is written as JSON text where it is given, often in a task;
  // only its id and text travel to the loop, which hands the text to the
  // page's script. Once the application is gone, nothing travels.
  Reply::Sender sender = [queue = app.main_queue(), replies, id](Answer answer) {
    auto target = queue.lock();
    if (!target) return;
    // What the call holds of its budget goes with the answer, once handed over.
    target->post([replies, id, message = Replies::message_of(std::move(answer.text)),
                  hold = std::move(answer.hold)]() mutable {
      if (auto waiting = replies.lock()) waiting->answer(id, std::move(message), std::move(hold));
    });
  };

  CommandCall call;
  call.name = std::move(message->command);
  call.args = std::move(message->args);
  call.args_text = std::move(message->args_text);
  call.origin = CallOrigin{true, label, label, page};
  call.reply = std::make_shared<Reply>(call.name, std::move(sender));
  call.reply->hold(std::move(place));
  app.dispatch(std::move(call));
}

gboolean GtkShellWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
  const PageOrigin& origin = static_cast<GtkShellWindow*>(self)->app_.context().page_origin;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The application has one window; pages open URLs through the opener.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (uri == nullptr || !bridge::is_app_url(origin, uri)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Decided here, before anything is loaded or asked of the network. The
      // engine does not say which frame a navigation is for, so every frame
      // is held on the application's origin: that is the only way to keep
      // the main frame there (the application's pages embed no frames).
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !bridge::may_navigate(origin, uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void GtkShellWindow::on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED && (uri == nullptr || !bridge::is_app_url(w->app_.context().page_origin, uri))) {
    webkit_web_view_stop_loading(view);
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) w->app_.events().clear_page_listeners(w->settings_.label);
}

}  // namespace korvel_shell::gtk
