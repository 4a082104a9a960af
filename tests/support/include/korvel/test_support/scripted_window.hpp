#pragma once

// A test double of the shell's Window: it answers from a script (state,
// monitors, sizes, which requests fail) and records every request it gets, in
// order, as short texts ("current_monitor", "set_size 720x512", ...).
// Requests may come from several threads.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel/shell/window.hpp"

namespace korvel_test_support {

class ScriptedWindow : public korvel_shell::Window {
 public:
  using Monitor = korvel_shell::Monitor;
  using PhysicalSize = korvel_shell::PhysicalSize;
  using PhysicalPosition = korvel_shell::PhysicalPosition;
  template <class T>
  using Result = korvel_shell::Result<T>;

  explicit ScriptedWindow(std::string label = "main") : label_(std::move(label)) {}

  // ---- the script ----
  bool maximized = false;
  bool fullscreen = false;
  // Also read by scale_factor(); left empty, current_monitor() answers an empty optional and the
  // scale falls back to 1.0.
  std::optional<Monitor> current;
  std::optional<Monitor> primary;
  // inner and outer start 28 px apart in height; set_size keeps that frame difference.
  PhysicalSize inner{1280, 800};
  PhysicalSize outer{1280, 828};
  // Names of the requests that fail ("primary_monitor", "show", ...).
  std::set<std::string> failing;

  // ---- what happened ----
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so a test can walk it while other threads keep adding
    // requests.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Calls the registered event handlers, as the event loop would.
  void fire(const korvel_shell::WindowEvent& event) {
    // The handlers are copied under the lock and called after it is released. A handler that calls
    // on_window_event or any request would otherwise lock the same non-recursive mutex twice on
    // one thread.
    std::vector<std::function<void(const korvel_shell::WindowEvent&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& h : handlers) h(event);
  }
  std::size_t handler_count() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
  }

  // Builds a monitor whose work area is the whole monitor rectangle, e.g. monitor(0, 0, 1920,
  // 1080) gives a work area at 0,0 sized 1920x1080, scale 1.0.
  static Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         double scale = 1.0) {
    Monitor m;
    m.name = "scripted";
    m.position = PhysicalPosition{x, y};
    m.size = PhysicalSize{width, height};
    m.work_area = korvel_shell::PhysicalRect{PhysicalPosition{x, y}, PhysicalSize{width, height}};
    m.scale_factor = scale;
    return m;
  }

  // ---- Window ----
  const std::string& label() const override { return label_; }

  Result<void> show() override { return request("show"); }
  Result<void> hide() override { return request("hide"); }
  Result<void> unminimize() override { return request("unminimize"); }
  Result<void> set_focus() override { return request("set_focus"); }
  Result<void> toggle_maximize() override { return request("toggle_maximize"); }

  // Each query is logged under its own name and can be made to fail through `failing`; otherwise
  // it returns the fixed or scripted value shown.
  Result<bool> is_visible() override { return answer<bool>("is_visible", false); }
  Result<bool> is_focused() override { return answer<bool>("is_focused", false); }
  Result<bool> is_maximized() override { return answer<bool>("is_maximized", maximized); }
  Result<bool> is_minimized() override { return answer<bool>("is_minimized", false); }
  Result<bool> is_fullscreen() override { return answer<bool>("is_fullscreen", fullscreen); }
  Result<bool> is_decorated() override { return answer<bool>("is_decorated", true); }
  Result<bool> is_resizable() override { return answer<bool>("is_resizable", true); }
  Result<bool> is_maximizable() override { return answer<bool>("is_maximizable", true); }
  Result<bool> is_minimizable() override { return answer<bool>("is_minimizable", true); }
  Result<bool> is_closable() override { return answer<bool>("is_closable", true); }
  Result<bool> is_enabled() override { return answer<bool>("is_enabled", true); }
  Result<bool> is_always_on_top() override { return answer<bool>("is_always_on_top", false); }
  Result<std::string> title() override { return answer<std::string>("title", "scripted"); }
  Result<std::optional<std::string>> theme() override {
    return answer<std::optional<std::string>>("theme", std::nullopt);
  }
  Result<double> scale_factor() override {
    // The scale follows the scripted current monitor, so a test sets it through monitor(...,
    // scale).
    return answer<double>("scale_factor", current ? current->scale_factor : 1.0);
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return answer<std::optional<Monitor>>("current_monitor", current);
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    return answer<std::optional<Monitor>>("primary_monitor", primary);
  }
  Result<std::vector<Monitor>> available_monitors() override {
    // Always an empty list unless "available_monitors" is made to fail.
    return answer<std::vector<Monitor>>("available_monitors", {});
  }
  Result<PhysicalSize> inner_size() override { return answer<PhysicalSize>("inner_size", inner); }
  Result<PhysicalSize> outer_size() override { return answer<PhysicalSize>("outer_size", outer); }
  Result<PhysicalPosition> inner_position() override { return answer<PhysicalPosition>("inner_position", {}); }
  Result<PhysicalPosition> outer_position() override { return answer<PhysicalPosition>("outer_position", {}); }

  Result<void> set_min_size(std::optional<PhysicalSize> size) override {
    // An empty optional is logged as "set_min_size none"; either form fails under the name
    // "set_min_size".
    return request(size ? "set_min_size " + text(*size) : std::string("set_min_size none"));
  }
  Result<void> set_size(PhysicalSize size) override {
    // The text is logged before the failure check, so a failed set_size still shows up in calls()
    // but leaves inner and outer unchanged.
    auto r = request("set_size " + text(size));
    if (r) {
      // The frame stays as it was.
      outer = PhysicalSize{outer.width - inner.width + size.width, outer.height - inner.height + size.height};
      inner = size;
    }
    return r;
  }
  Result<void> set_position(PhysicalPosition p) override {
    return request("set_position " + std::to_string(p.x) + "," + std::to_string(p.y));
  }

  Result<PhysicalPosition> webview_position() override { return answer<PhysicalPosition>("webview_position", {}); }
  // Follows `inner`, so it tracks set_size.
  Result<PhysicalSize> webview_size() override { return answer<PhysicalSize>("webview_size", inner); }
  Result<void> toggle_devtools() override { return request("toggle_devtools"); }

  void on_window_event(std::function<void(const korvel_shell::WindowEvent&)> handler) override {
    std::lock_guard lock(mutex_);
    // Logged like a request, but it is never checked against `failing` and always registers the
    // handler.
    calls_.push_back("on_window_event");
    handlers_.push_back(std::move(handler));
  }

  Result<void> close() override { return request("close"); }

  // Formats a size as "WIDTHxHEIGHT", e.g. "720x512", the form used in logged set_size and
  // set_min_size texts.
  static std::string text(PhysicalSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

 private:
  // Records the request; it fails when its name (the text before a blank)
  // is in `failing`.
  Result<void> request(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // The failure key is the text before the first blank: "set_size 720x512" gives "set_size".
    // Texts without a blank are used whole, because find returns npos.
    std::string name = call.substr(0, call.find(' '));
    if (failing.contains(name)) return korvel_shell::fail(name + " failed");
    return {};
  }

  template <class T>
  Result<T> answer(const std::string& name, T value) {
    // The value argument is evaluated at call time, before the request is logged; a failing query
    // passes request()'s error on unchanged.
    if (auto r = request(name); !r) return std::unexpected(r.error());
    return value;
  }

  std::string label_;
  // Mutable so that the const readers calls() and handler_count() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::function<void(const korvel_shell::WindowEvent&)>> handlers_;
};

}  // namespace korvel_test_support
