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

void valid_utf8(std::string& text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  text = valid;
  g_free(valid);
}

}  // namespace korvel_shell::gtk
