#include "loop_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "korvel/common/log.hpp"

namespace korvel_shell::gtk {
namespace {

std::atomic<std::thread::id> loop_thread{};

}  // namespace

void record_loop_thread() { loop_thread.store(std::this_thread::get_id()); }

bool on_loop_thread() { return loop_thread.load() == std::this_thread::get_id(); }

void expect_loop_thread([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (on_loop_thread()) return;
  korvel_common::log::line(std::string("korvel-shell: ") + what + " released off the event-loop thread");
  std::fflush(nullptr);
  std::abort();
#endif
}

}  // namespace korvel_shell::gtk
