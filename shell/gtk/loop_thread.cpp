#include "loop_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"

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

void valid_utf8(std::string& text) {
  // GLib's own check counts a NUL as invalid and its repair replaces it, but
  // NUL is text here: a file of NUL bytes read as text reaches the page as
  // such.
  korvel_common::text::make_valid_utf8(text);
}

}  // namespace korvel_shell::gtk
