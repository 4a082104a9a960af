/*
 * Plans and applies a window's size, minimum size and position from its monitor's work area, and
 * refits the window when its events show a move to another monitor or a scale change. fit_geometry
 * is pure: it converts the logical margin and minimum sizes into physical pixels and solves each
 * axis on its own with fit_axis. fit_window reads the window's state (maximised or full-screen,
 * monitor, inner and outer size) and then applies the plan. install fits once, keeps the monitor
 * key in a shared RefitSlot, and registers refit_on_event, which compares keys on moves and always
 * refits on a scale change.
 */
#include "korvel/window_fit/window_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "korvel/common/log.hpp"

namespace korvel_window_fit {

using korvel_shell::Monitor;
using korvel_shell::PhysicalPosition;
using korvel_shell::PhysicalRect;
using korvel_shell::PhysicalSize;
using korvel_shell::Result;
using korvel_shell::Window;
using korvel_shell::WindowEvent;

namespace geometry {
namespace {

constexpr double kMarginLogical = 16.0;
constexpr double kMinWidthLogical = 900.0;
constexpr double kMinHeightLogical = 560.0;
constexpr std::uint64_t kShareNumerator = 9;
constexpr std::uint64_t kShareDenominator = 10;

// A NaN, infinite, zero or negative scale falls back to 1.0, so the margin and minimums keep their
// logical values.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0.0 ? scale : 1.0; }

// std::round rounds halves away from zero; the clamp keeps huge scales from
// wrapping around.
std::uint32_t physical(double logical, double scale) {
  double v = std::round(logical * scale);
  // Written as !(v > 0.0) so that a NaN product also yields 0 instead of reaching the cast.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

struct Axis {
  std::uint32_t size;
  std::int32_t position;
};

// One axis of the plan; 64-bit arithmetic so that no sum of 32-bit sizes wraps.
Axis fit_axis(std::int32_t area_origin, std::uint32_t area_size, std::uint32_t inner, std::uint32_t outer,
              std::uint32_t margin) {
  // The decoration thickness on this axis; an outer size smaller than the inner size counts as no
  // frame.
  std::uint64_t frame = outer > inner ? outer - inner : 0;
  std::uint64_t share = std::uint64_t(area_size) * kShareNumerator / kShareDenominator;
  std::uint64_t margins = 2 * std::uint64_t(margin);
  std::uint64_t inside = area_size > margins ? area_size - margins : 0;
  // Example: area 1920 with margin 16 gives share 1728 and inside 1888, so cap is 1728; a frame of
  // 20 then leaves 1708 for the content.
  std::uint64_t cap = std::min(share, inside);

  std::uint64_t size = cap > frame ? cap - frame : 0;
  // The first max keeps the size positive when the frame exceeds the cap. The min never grows the
  // content past its current inner size (inner 1280 stays 1280). The last max covers an inner size
  // of 0.
  size = std::max<std::uint64_t>(size, 1);
  size = std::min<std::uint64_t>(size, inner);
  size = std::max<std::uint64_t>(size, 1);

  std::uint64_t whole = frame + size;
  // Centres the whole window, frame included: area 1920 and whole 1300 give slack 620, so the
  // position is origin + 310. A window larger than the area gets slack 0 and sits at the origin.
  std::uint64_t slack = area_size > whole ? area_size - whole : 0;
  std::int64_t position = std::int64_t(area_origin) + std::int64_t(slack / 2);
  position = std::clamp<std::int64_t>(position, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
  return Axis{static_cast<std::uint32_t>(size), static_cast<std::int32_t>(position)};
}

}  // namespace

FitPlan fit_geometry(const PhysicalRect& work_area, PhysicalSize inner, PhysicalSize outer, double scale_factor) {
  double scale = usable_scale(scale_factor);
  std::uint32_t margin = physical(kMarginLogical, scale);
  Axis x = fit_axis(work_area.position.x, work_area.size.width, inner.width, outer.width, margin);
  Axis y = fit_axis(work_area.position.y, work_area.size.height, inner.height, outer.height, margin);
  FitPlan plan;
  plan.size = PhysicalSize{x.size, y.size};
  // The minimum never exceeds the fitted size; at scale 1.5 the minimums are 1350 by 840 before
  // this cap.
  plan.min_size = PhysicalSize{std::min(x.size, physical(kMinWidthLogical, scale)),
                               std::min(y.size, physical(kMinHeightLogical, scale))};
  plan.position = PhysicalPosition{x.position, y.position};
  return plan;
}

}  // namespace geometry

namespace {

MonitorKey key_of(const Monitor& monitor) {
  const PhysicalRect& area = monitor.work_area;
  // The scale is compared by its exact bits, which lets MonitorKey use a defaulted operator==.
  return MonitorKey{area.position.x, area.position.y, area.size.width, area.size.height,
                    std::bit_cast<std::uint64_t>(monitor.scale_factor)};
}

// The monitor to fit to: the window's own, else the primary one. Both are
// asked for every time, so a failing primary query fails the fit.
Result<std::optional<Monitor>> monitor_to_fit(Window& window) {
  auto current = window.current_monitor();
  if (!current) return std::unexpected(current.error());
  auto primary = window.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  if (*current) return *current;
  return *primary;
}

// A maximised or full-screen window belongs to the window manager.
Result<bool> managed_elsewhere(Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  if (*maximized) return true;
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return std::unexpected(fullscreen.error());
  return *fullscreen;
}

Result<void> apply_plan(Window& window, const geometry::FitPlan& plan, PhysicalSize inner) {
  if (auto r = window.set_min_size(plan.min_size); !r) return r;
  if (plan.size != inner) {
    if (auto r = window.set_size(plan.size); !r) return r;
  }
  return window.set_position(plan.position);
}

}  // namespace

Result<void> fit_window(Window& window) {
  auto skip = managed_elsewhere(window);
  if (!skip) return std::unexpected(skip.error());
  // Maximised and full-screen windows are left untouched, and that counts as success.
  if (*skip) return {};

  auto monitor = monitor_to_fit(window);
  if (!monitor) return std::unexpected(monitor.error());
  // Neither a current nor a primary monitor is known, so there is nothing to fit to.
  if (!*monitor) return {};

  auto inner = window.inner_size();
  if (!inner) return std::unexpected(inner.error());
  auto outer = window.outer_size();
  if (!outer) return std::unexpected(outer.error());

  const Monitor& m = **monitor;
  auto plan = geometry::fit_geometry(m.work_area, *inner, *outer, m.scale_factor);
  return apply_plan(window, plan, *inner);
}

std::optional<MonitorKey> monitor_key(Window& window) {
  // Unlike monitor_to_fit, query errors are swallowed here: a failed current query falls through
  // to the primary one, and if both fail the result is nullopt.
  if (auto current = window.current_monitor(); current && *current) return key_of(**current);
  if (auto primary = window.primary_monitor(); primary && *primary) return key_of(**primary);
  return std::nullopt;
}

bool RefitSlot::changed_to(std::optional<MonitorKey> key) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  // An unknown key is stored but not reported as a change, so the next known key always counts as
  // changed.
  bool changed = key.has_value() && key != key_;
  key_ = key;
  return changed;
}

bool RefitSlot::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

std::optional<MonitorKey> RefitSlot::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

void refit_on_event(Window& window, RefitSlot& slot, const WindowEvent& event) {
  bool moved = std::holds_alternative<korvel_shell::window_event::Moved>(event);
  bool rescaled = std::holds_alternative<korvel_shell::window_event::ScaleFactorChanged>(event);
  if (!moved && !rescaled) return;
  // Runs on scale events too, so the stored key stays current even when the refit happens anyway.
  bool changed = slot.changed_to(monitor_key(window));
  if (!rescaled && !changed) return;
  // A handler has no caller to return to, so a failure is only logged.
  if (auto r = fit_window(window); !r) korvel_common::log::line("[window-fit] " + r.error().text());
}

Result<void> install(Window& window) {
  if (auto r = fit_window(window); !r) return r;
  // The key is read after the first fit, so the first move is compared against the monitor the
  // window was fitted on.
  auto slot = std::make_shared<RefitSlot>(monitor_key(window));
  // The window owns its handlers, so a plain reference to it cannot dangle.
  window.on_window_event([&window, slot](const WindowEvent& event) { refit_on_event(window, *slot, event); });
  // A failed fit returns before the handler is registered, and the window is not shown.
  return window.show();
}

}  // namespace korvel_window_fit
