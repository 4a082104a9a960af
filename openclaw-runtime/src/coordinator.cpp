/*
 * A user key is confident when its first colon has text on both sides: "a:b" is, ":b" and "a:" are
 * not.
 */
#include "korvel/openclaw_runtime/coordinator.hpp"

namespace korvel_openclaw_runtime::coordinator {

bool is_confident_identity(std::string_view user_key) {
  auto colon = user_key.find(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < user_key.size();
}

}  // namespace korvel_openclaw_runtime::coordinator
