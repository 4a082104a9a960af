#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel_openclaw_runtime::coordinator {

// Whether a user key names a user firmly enough to refuse a running runtime
// that is bound to another key: it needs a colon with at least one character
// before and after the first one. Org-only keys (":org") and "__legacy__"
// never qualify.
bool is_confident_identity(std::string_view user_key);

// Whether the runtime directory is bound to exactly this user key: the bound
// key ("openclaw.userkey", trimmed) is present and equal byte for byte. The
// argument is compared as it is, without trimming or case folding.
bool bound_matches(std::string_view user_key);
// The comparison alone.
bool bound_key_matches(const std::optional<std::string>& bound, std::string_view user_key);

}  // namespace korvel_openclaw_runtime::coordinator
