#pragma once

#include <chrono>
#include <stop_token>

namespace korvel_common {

// Blocks the calling thread for `duration`, or less when `stop` is requested
// first. True when the whole duration passed without a stop request. With a
// token that can never be stopped it is a plain sleep.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {});

}  // namespace korvel_common
