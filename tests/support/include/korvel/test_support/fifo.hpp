#pragma once

// For tests of code that must never block on a FIFO it finds where it
// expects a file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace korvel_test_support {

// Creates a FIFO at `path`; false when that fails.
inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// Runs `body` on a helper thread and says whether it finished within 10 s
// (a bound against blocking for good, not a speed: a loaded machine is slow). A
// body stuck opening or reading the FIFO would hang the test for good, so when
// the time is up the FIFO is opened from both sides, which releases it, and
// the helper is joined before returning.
template <class Body>
bool finishes_promptly(const std::filesystem::path& fifo, Body body) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  const bool in_time = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
    finished.wait_for(std::chrono::milliseconds(50));
  }
  worker.join();
  return in_time;
}

}  // namespace korvel_test_support
