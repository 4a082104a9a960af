/*
 * Checks that the session credential read over IPC still belongs to the given user key and is not
 * logged out. A failed read, a logout, an empty key or a different key all yield the same
 * "identity changed" error.
 */
#include "korvel/openclaw_runtime/session_guard.hpp"

#include "korvel/session/ipc.hpp"

namespace korvel_openclaw_runtime::session_guard {

std::expected<void, OpenclawRuntimeError> ensure_current_identity(std::string_view user_key) {
  auto changed = [] {
    return std::unexpected(OpenclawRuntimeError::other("OpenClaw session identity changed"));
  };
  auto view = korvel_session::ipc::read_session_credential();
  if (!view) return changed();
  if (view->logged_out) return changed();
  if (user_key.empty()) return changed();
  if (view->user_key != user_key) return changed();
  return {};
}

}  // namespace korvel_openclaw_runtime::session_guard
