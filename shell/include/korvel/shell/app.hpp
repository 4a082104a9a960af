#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/shell/context.hpp"
#include "korvel/shell/error.hpp"
#include "korvel/shell/events.hpp"
#include "korvel/shell/geometry.hpp"
#include "korvel/shell/resources.hpp"
#include "korvel/shell/state.hpp"
#include "korvel/shell/window.hpp"

namespace korvel_shell {

class Plugin;

// The running application as handlers and plugins see it. Every member may be
// called from any thread.
class App {
 public:
  virtual ~App() = default;

  [[nodiscard]] virtual const Context& context() const = 0;
  // The process's command-line arguments, the program first.
  [[nodiscard]] virtual const std::vector<std::string>& args() const = 0;

  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }
  [[nodiscard]] virtual const StateRegistry& states() const = 0;

  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // Sends an event to every listener: the native ones and every page that
  // listens. Delivery happens on the event-loop thread; an event sent before
  // a page listens is not kept for it.
  virtual Result<void> emit(std::string_view event, EventPayload payload) = 0;
  // Sends an event to the page of one window (and the native listeners).
  virtual Result<void> emit_to(std::string_view window, std::string_view event, EventPayload payload) = 0;
  // Sends an event from one window to every listener, as emit() does; the
  // listeners see that window as the event's source. Fails when no window
  // has that label. A backend that does not track sources delivers it as
  // emit() would.
  virtual Result<void> emit_from(std::string_view window, std::string_view event, EventPayload payload) {
    if (!this->window(window)) return fail("window not found");
    return emit(event, std::move(payload));
  }
  virtual EventHub& events() = 0;
  // Native listener, run on the event-loop thread.
  EventId listen(std::string event, EventHub::NativeListener listener) {
    return events().listen(std::move(event), std::move(listener));
  }

  virtual ResourceTable& resources() = 0;
  virtual Plugin* plugin(std::string_view name) const = 0;

  // Runs `fn` on the event-loop thread, later (never inline).
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;
  // Runs `task` on a worker thread; the stop token is raised when the
  // application ends.
  virtual void spawn(std::function<void(std::stop_token)> task) = 0;

  // Ends the event loop; run() then returns `code`.
  virtual void exit(int code) = 0;
};

// The setup hook: runs once on the event-loop thread when the configured
// windows exist. A failure is fatal: the application stops.
using SetupHook = std::function<Result<void>(App&)>;

}  // namespace korvel_shell
