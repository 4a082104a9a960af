#pragma once

#include <chrono>
#include <string>

namespace korvel_common {

// Compact duration text: "30s", "1.5s", "500ms", "2.5µs", "0ns". The largest
// unit that gives at least 1 is used; the fraction is written only when the
// value is not whole in that unit, without trailing zeros.
std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace korvel_common
