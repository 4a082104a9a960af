#pragma once

#include <string_view>

namespace korvel_common::log {

// Writes one diagnostic line to standard error. The line and its line feed go
// out in a single write call, so lines from concurrent threads and processes
// never interleave. Never pass a JWT, token or other secret.
void line(std::string_view text);

}  // namespace korvel_common::log
