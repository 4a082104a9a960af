#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtk_app.hpp"
#include "gtk_frame.hpp"
#include "korvel/shell/window.hpp"
#include "korvel/shell/window_settings.hpp"

namespace korvel_shell::gtk {

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkApp& app, WindowSettings settings);
  ~GtkShellWindow() override;

  // Builds the widgets and starts loading the page (event-loop thread).
  Result<void> create(const std::optional<IconRef>& icon);

  const std::string& label() const override { return settings_.label; }

  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> toggle_maximize() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_decorated() override;
  Result<bool> is_resizable() override;
  Result<bool> is_maximizable() override;
  Result<bool> is_minimizable() override;
  Result<bool> is_closable() override;
  Result<bool> is_enabled() override;
  Result<bool> is_always_on_top() override;
  Result<std::string> title() override;
  Result<std::optional<std::string>> theme() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalPosition> outer_position() override;
  Result<void> set_min_size(std::optional<PhysicalSize> size) override;
  Result<void> set_size(PhysicalSize size) override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<PhysicalPosition> webview_position() override;
  Result<PhysicalSize> webview_size() override;
  Result<void> toggle_devtools() override;
  void on_window_event(std::function<void(const WindowEvent&)> handler) override;
  Result<void> close() override;

  // Event-loop thread only.
  // Runs an event's script in the page, in its turn with the answers to its calls.
  void deliver_event(std::string script);
  void emit_window_event(const WindowEvent& event);
  WebKitWebView* view() const { return view_; }
  // Puts `bar` above the page in place of the current menu bar (null: none).
  void set_menu_bar(GtkWidget* bar);
  GtkWidget* widget() const { return window_; }

 private:
  template <class T, class F>
  Result<T> live(F&& fn) {
    return app_.on_main<T>([this, f = std::forward<F>(fn)]() -> Result<T> {
      if (window_ == nullptr) return fail("window `" + settings_.label + "` is closed");
      return f();
    });
  }
  int scale() const;
  void apply_geometry_hints();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  class Replies;

  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  // Reads a message taken by on_message and runs its command (from the
  // application's queue).
  static void take_call(GtkApp& app, const std::weak_ptr<Replies>& replies, const std::string& token,
                        const std::string& label, const std::string& page, std::uint64_t id,
                        std::shared_ptr<GBytes> posted, CallBudget::Hold place);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent, gpointer self);

  GtkApp& app_;
  WindowSettings settings_;
  std::string token_;
  std::shared_ptr<Replies> replies_;  // the page's calls waiting for an answer
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;  // the menu bar, if any, over the page
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::optional<PhysicalSize> min_size_;
  GdkWindowState state_ = GdkWindowState(0);
  // What the window manager said, before the first show, that it will put
  // around the window; the mapped window is measured instead.
  FrameExtents frame_;
  bool devtools_open_ = false;
};

}  // namespace korvel_shell::gtk
