#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/shell/error.hpp"
#include "korvel/shell/geometry.hpp"

namespace korvel_shell {

namespace window_event {
struct Moved {
  PhysicalPosition position;
};
struct Resized {
  PhysicalSize size;
};
struct ScaleFactorChanged {
  double scale_factor;
  PhysicalSize new_inner_size;
};
// The user (or the window manager) asks the window to close. Listeners run
// first; the close then goes on.
struct CloseRequested {};
struct Focused {
  bool focused;
};
struct Destroyed {};
}  // namespace window_event

using WindowEvent = std::variant<window_event::Moved, window_event::Resized, window_event::ScaleFactorChanged,
                                 window_event::CloseRequested, window_event::Focused, window_event::Destroyed>;

class Window;
using WindowEventListener = std::function<void(Window&, const WindowEvent&)>;

// One native window with its single web view (both carry the same label).
// Every member may be called from any thread: a call from a worker thread is
// carried out on the event-loop thread and waits for its result there.
class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> toggle_maximize() = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<bool> is_maximizable() = 0;
  virtual Result<bool> is_minimizable() = 0;
  virtual Result<bool> is_closable() = 0;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<std::string> title() = 0;
  // "light" or "dark", or nothing when the desktop does not say.
  virtual Result<std::optional<std::string>> theme() = 0;
  virtual Result<double> scale_factor() = 0;

  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;

  // Minimum size of the content area; nothing removes the minimum.
  virtual Result<void> set_min_size(std::optional<PhysicalSize> size) = 0;
  // Size of the content area.
  virtual Result<void> set_size(PhysicalSize size) = 0;
  // Top-left corner of the whole window, frame included.
  virtual Result<void> set_position(PhysicalPosition position) = 0;

  // The web view inside the window.
  virtual Result<PhysicalPosition> webview_position() = 0;
  virtual Result<PhysicalSize> webview_size() = 0;
  virtual Result<void> toggle_devtools() = 0;

  // Registers a handler for this window's events; handlers run on the
  // event-loop thread for as long as the window lives.
  virtual void on_window_event(std::function<void(const WindowEvent&)> handler) = 0;

  // Asks the window to close, as the user would.
  virtual Result<void> close() = 0;
};

}  // namespace korvel_shell
