#include "korvel/common/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvel_common {

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  // The stop callback inside wait_for wakes this condition variable, so a
  // request ends the sleep at once instead of at the next poll.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace korvel_common
