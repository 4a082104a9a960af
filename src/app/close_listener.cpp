#include <variant>

#include "korvel/site_app/app.hpp"

namespace korvel_site_app_lib {

using openclaw::runtime_state::OpenclawRuntime;
using openclaw::runtime_state::SharedOpenclawState;

void on_close_requested(SharedOpenclawState& shared) {
  // The event-loop thread never waits for the record: a start or a query
  // holds it only briefly, and a close during a start must not stop what
  // the start is about to store.
  auto state = shared.try_lock();
  if (!state) return;
  std::optional<OpenclawRuntime> stored = std::exchange((*state)->runtime, std::nullopt);
  if (!stored) return;
  if (auto* local = std::get_if<OpenclawRuntime::Local>(&stored->value)) {
    openclaw::shutdown::kill_openclaw(local->handle);
  }
}

korvel_shell::WindowEventListener close_listener(std::shared_ptr<SharedOpenclawState> state) {
  return [state = std::move(state)](korvel_shell::Window&, const korvel_shell::WindowEvent& event) {
    if (std::holds_alternative<korvel_shell::window_event::CloseRequested>(event)) on_close_requested(*state);
  };
}

}  // namespace korvel_site_app_lib
