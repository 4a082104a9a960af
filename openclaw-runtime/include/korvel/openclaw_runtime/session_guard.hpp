#pragma once

#include <expected>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::session_guard {

// Succeeds only while the signed-in user is still the one identified by
// `user_key` (compared byte for byte). Every irreversible step of attaching
// and spawning calls this; it reads the session file anew each time, so a
// sign-out or a change of user is seen at the next check. Fails with
// Other("OpenClaw session identity changed").
std::expected<void, OpenclawRuntimeError> ensure_current_identity(std::string_view user_key);

}  // namespace korvel_openclaw_runtime::session_guard
