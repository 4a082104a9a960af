#pragma once

#include <string_view>

namespace korvel_openclaw_runtime::coordinator {

// Whether a user key names a user firmly enough to refuse a running runtime
// that is bound to another key: it needs a colon with at least one character
// before and after the first one. Org-only keys (":org") and "__legacy__"
// never qualify.
bool is_confident_identity(std::string_view user_key);

}  // namespace korvel_openclaw_runtime::coordinator
