/*
 * Compares the user key that singleton::read_bound_user_key reports with a given key; when no key
 * is bound, nothing matches, not even an empty key.
 */
#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/singleton.hpp"

namespace korvel_openclaw_runtime::coordinator {

bool bound_key_matches(const std::optional<std::string>& bound, std::string_view user_key) {
  return bound.has_value() && *bound == user_key;
}

bool bound_matches(std::string_view user_key) {
  return bound_key_matches(singleton::read_bound_user_key(), user_key);
}

}  // namespace korvel_openclaw_runtime::coordinator
