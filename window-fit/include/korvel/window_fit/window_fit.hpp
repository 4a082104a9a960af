#pragma once

// Fits a window to the work area of its monitor: the whole window, frame
// included, takes at most nine tenths of the work area and keeps a margin from
// its edges; the content is never enlarged; a minimum size is set and the
// window is centred. Toolkit-free: it sees the shell's Window interface only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <korvel/shell/error.hpp>
#include <korvel/shell/geometry.hpp>
#include <korvel/shell/window.hpp>

namespace korvel_window_fit {

namespace geometry {

struct FitPlan {
  korvel_shell::PhysicalSize size;
  korvel_shell::PhysicalSize min_size;
  korvel_shell::PhysicalPosition position;
  friend bool operator==(const FitPlan&, const FitPlan&) = default;
};

// Pure: work area, inner and outer size in physical pixels, and the scale.
FitPlan fit_geometry(const korvel_shell::PhysicalRect& work_area, korvel_shell::PhysicalSize inner,
                     korvel_shell::PhysicalSize outer, double scale_factor);

}  // namespace geometry

// Identifies the monitor a window is on: its work area and the bit pattern of
// its scale factor.
struct MonitorKey {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t scale_bits = 0;
  friend bool operator==(const MonitorKey&, const MonitorKey&) = default;
};

korvel_shell::Result<void> fit_window(korvel_shell::Window& window);
std::optional<MonitorKey> monitor_key(korvel_shell::Window& window);

// The monitor key last seen by the refit handler of one window. A holder that
// fails while holding the lock breaks it for good: moves then no longer
// refit (scale changes still do).
class RefitSlot {
 public:
  explicit RefitSlot(std::optional<MonitorKey> key) : key_(key) {}

  // Stores `key`; true when it is known and differs from the stored one.
  // False, and nothing stored, when the slot is broken.
  bool changed_to(std::optional<MonitorKey> key);
  [[nodiscard]] bool broken() const;
  [[nodiscard]] std::optional<MonitorKey> key() const;

  // Runs `fn` with the key locked; an exception that escapes breaks the slot
  // (and is rethrown).
  template <class Fn>
  decltype(auto) with_locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<Fn>(fn)(key_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::optional<MonitorKey> key_;
};

// One event of the installed window: a move onto another monitor or any
// scale change refits it; a failed refit is logged, not retried.
void refit_on_event(korvel_shell::Window& window, RefitSlot& slot, const korvel_shell::WindowEvent& event);

// Fits the window, registers its refit handler (moved onto another monitor,
// scale changed) and shows it. The handler refers to the window and lives as
// long as the window does.
korvel_shell::Result<void> install(korvel_shell::Window& window);

}  // namespace korvel_window_fit
