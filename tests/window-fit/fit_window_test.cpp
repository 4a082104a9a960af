/*
 * Tests fit_window, monitor_key, install and the refit-on-event handler against a ScriptedWindow,
 * which records each query and setter as a string and fails any call whose name is in its failing
 * set. The expected call lists fix the order: state queries first, then monitors, then sizes, then
 * setters, so a fit stops at the first failure without changing anything after it. Refit tests
 * fire window events and check which events query only the monitor and which refit. RefitSlot
 * tests cover a slot with no key, a slot emptied when no monitor is known, and a broken slot.
 */
#include <gtest/gtest.h>

#include <bit>

#include "korvel/test_support/scripted_window.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/window_fit/window_fit.hpp"

namespace {

using korvel_test_support::ScriptedWindow;
using korvel_window_fit::MonitorKey;
using Calls = std::vector<std::string>;
namespace we = korvel_shell::window_event;

// A 1280 x 800 window with a 28-pixel title bar on an 800 x 600 work area:
// the small-screen example.
struct Fixture {
  ScriptedWindow window;
  Fixture() {
    // The current work area differs from the primary one, so a result shows which monitor the fit
    // used.
    window.current = ScriptedWindow::monitor(0, 0, 800, 600);
    window.primary = ScriptedWindow::monitor(0, 0, 1920, 1080);
  }
};

// Every fit that reaches the size queries asks these six, in this order, before it sets anything.
const Calls kQueries = {"is_maximized", "is_fullscreen", "current_monitor", "primary_monitor", "inner_size",
                        "outer_size"};

// a is taken by value, so the callers' lists are never changed.
Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FitWindow, AsksBothMonitorsThenSetsMinimumSizeAndPosition) {
  Fixture f;
  ASSERT_TRUE(korvel_window_fit::fit_window(f.window));
  // A width cap of 800 × 0.9 gives 720, and a height cap of 600 × 0.9 gives 540, minus the
  // 28-pixel frame, for an inner height of 512. The position is (800 − 720) / 2 = 40 and (600 −
  // 540) / 2 = 30; the minimum of 900 × 560 is capped to the fitted size.
  EXPECT_EQ(f.window.calls(), concat(kQueries, {"set_min_size 720x512", "set_size 720x512", "set_position 40,30"}));
}

TEST(FitWindow, LeavesAFittingSizeAloneButStillPlacesTheWindow) {
  Fixture f;
  f.window.inner = {600, 400};
  f.window.outer = {600, 428};
  ASSERT_TRUE(korvel_window_fit::fit_window(f.window));
  // The window already fits, so set_size is skipped and the minimum is capped to 600 × 400; the
  // position is (800 − 600) / 2 = 100 and (600 − 428) / 2 = 86.
  EXPECT_EQ(f.window.calls(), concat(kQueries, {"set_min_size 600x400", "set_position 100,86"}));
}

TEST(FitWindow, UsesThePrimaryMonitorWhenTheWindowHasNone) {
  Fixture f;
  f.window.current.reset();
  f.window.primary = ScriptedWindow::monitor(0, 0, 800, 600);
  ASSERT_TRUE(korvel_window_fit::fit_window(f.window));
  EXPECT_EQ(f.window.calls(), concat(kQueries, {"set_min_size 720x512", "set_size 720x512", "set_position 40,30"}));
}

TEST(FitWindow, ChangesNothingWithoutAnyMonitor) {
  Fixture f;
  f.window.current.reset();
  f.window.primary.reset();
  ASSERT_TRUE(korvel_window_fit::fit_window(f.window));
  // With no monitor, the fit ends after the monitor queries and still reports success.
  EXPECT_EQ(f.window.calls(), Calls({"is_maximized", "is_fullscreen", "current_monitor", "primary_monitor"}));
}

TEST(FitWindow, LeavesMaximisedAndFullScreenWindowsAlone) {
  Fixture maximized;
  maximized.window.maximized = true;
  ASSERT_TRUE(korvel_window_fit::fit_window(maximized.window));
  // A maximised window ends the fit after the first query, and a full-screen one after the second.
  EXPECT_EQ(maximized.window.calls(), Calls({"is_maximized"}));

  Fixture fullscreen;
  fullscreen.window.fullscreen = true;
  ASSERT_TRUE(korvel_window_fit::fit_window(fullscreen.window));
  EXPECT_EQ(fullscreen.window.calls(), Calls({"is_maximized", "is_fullscreen"}));
}

struct FailureCase {
  const char* failing;
  Calls calls;  // everything asked and changed before the fit stopped
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.failing; }
};

// In each case the failing call is the last one recorded, and the error text is its name followed
// by " failed".
const FailureCase kFailures[] = {
    {"is_maximized", {"is_maximized"}},
    {"is_fullscreen", {"is_maximized", "is_fullscreen"}},
    {"current_monitor", {"is_maximized", "is_fullscreen", "current_monitor"}},
    // The window's own monitor is known, yet the primary query fails the fit.
    {"primary_monitor", {"is_maximized", "is_fullscreen", "current_monitor", "primary_monitor"}},
    {"inner_size", {"is_maximized", "is_fullscreen", "current_monitor", "primary_monitor", "inner_size"}},
    {"outer_size", kQueries},
    {"set_min_size", concat(kQueries, {"set_min_size 720x512"})},
    {"set_size", concat(kQueries, {"set_min_size 720x512", "set_size 720x512"})},
    {"set_position", concat(kQueries, {"set_min_size 720x512", "set_size 720x512", "set_position 40,30"})},
};

class FitWindowFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(FitWindowFailure, EndsTheFitWithThatError) {
  Fixture f;
  f.window.failing = {GetParam().failing};
  auto r = korvel_window_fit::fit_window(f.window);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::string(GetParam().failing) + " failed");
  EXPECT_EQ(f.window.calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Each, FitWindowFailure, testing::ValuesIn(kFailures),
                         [](const auto& tp) { return std::string(tp.param.failing); });

MonitorKey key(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  // The scale is kept as its raw bits, so keys compare scales bit for bit.
  return MonitorKey{x, y, w, h, std::bit_cast<std::uint64_t>(scale)};
}

struct KeyCase {
  const char* name;
  bool current_known;
  bool primary_known;
  std::set<std::string> failing;
  std::optional<MonitorKey> key;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

// The current monitor's key wins when it is known; the primary's is used only when the current one
// is unknown or its query fails, and a failing primary with no current monitor gives no key.
const KeyCase kKeys[] = {
    {"current", true, true, {}, key(-800, 20, 800, 580, 1.5)},
    {"current_even_when_primary_fails", true, true, {"primary_monitor"}, key(-800, 20, 800, 580, 1.5)},
    {"primary_when_current_unknown", false, true, {}, key(0, 0, 1920, 1080, 2.0)},
    {"primary_when_current_fails", true, true, {"current_monitor"}, key(0, 0, 1920, 1080, 2.0)},
    {"none_when_both_unknown", false, false, {}, std::nullopt},
    {"none_when_primary_fails", false, true, {"primary_monitor"}, std::nullopt},
    {"none_when_both_fail", true, true, {"current_monitor", "primary_monitor"}, std::nullopt},
};

class MonitorKeyOf : public testing::TestWithParam<KeyCase> {};

TEST_P(MonitorKeyOf, ComesFromTheWorkAreaAndScale) {
  const auto& c = GetParam();
  ScriptedWindow window;
  if (c.current_known) window.current = ScriptedWindow::monitor(-800, 20, 800, 580, 1.5);
  if (c.primary_known) window.primary = ScriptedWindow::monitor(0, 0, 1920, 1080, 2.0);
  window.failing = c.failing;
  EXPECT_EQ(korvel_window_fit::monitor_key(window), c.key);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorKeyOf, testing::ValuesIn(kKeys),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(MonitorKeyOf, ComparesScalesByTheirBits) {
  ScriptedWindow window;
  window.current = ScriptedWindow::monitor(0, 0, 800, 600, 0.0);
  auto positive_zero = korvel_window_fit::monitor_key(window);
  window.current = ScriptedWindow::monitor(0, 0, 800, 600, -0.0);
  auto negative_zero = korvel_window_fit::monitor_key(window);
  ASSERT_TRUE(positive_zero && negative_zero);
  // 0.0 and -0.0 compare equal as doubles but differ in their bits, so their keys differ.
  EXPECT_NE(*positive_zero, *negative_zero);
}

TEST(Install, FitsThenRecordsTheMonitorRegistersTheHandlerAndShows) {
  Fixture f;
  ASSERT_TRUE(korvel_window_fit::install(f.window));
  // install fits first, then reads current_monitor for the key, registers the handler and only
  // then shows the window.
  EXPECT_EQ(f.window.calls(), concat(kQueries, {"set_min_size 720x512", "set_size 720x512", "set_position 40,30",
                                                "current_monitor", "on_window_event", "show"}));
}

TEST(Install, ShowsAMaximisedWindowUntouchedAndStillKnowsItsMonitor) {
  Fixture f;
  f.window.maximized = true;
  ASSERT_TRUE(korvel_window_fit::install(f.window));
  // The maximised window skips the fit, yet its monitor key is still read before the handler is
  // registered.
  EXPECT_EQ(f.window.calls(), Calls({"is_maximized", "current_monitor", "on_window_event", "show"}));
  // The key was recorded: a move within the same monitor does not refit.
  f.window.clear_calls();
  f.window.fire(we::Moved{{5, 5}});
  EXPECT_EQ(f.window.calls(), Calls({"current_monitor"}));
}

TEST(Install, AFailedFirstFitLeavesTheWindowHidden) {
  Fixture f;
  f.window.failing = {"primary_monitor"};
  auto r = korvel_window_fit::install(f.window);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "primary_monitor failed");
  // When the first fit fails, no handler is registered and show is never called.
  EXPECT_EQ(f.window.handler_count(), 0u);
  for (const auto& call : f.window.calls()) EXPECT_NE(call, "show");
}

TEST(Install, ReportsAFailureToShow) {
  Fixture f;
  f.window.failing = {"show"};
  auto r = korvel_window_fit::install(f.window);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "show failed");
}

// After install the window is already 720 × 512, so a refit on the same work area sets no size.
const Calls kRefit = concat(kQueries, {"set_min_size 720x512", "set_position 40,30"});

TEST(Refit, MovesWithinOneMonitorCostNoFitButAnotherMonitorRefitsOnce) {
  Fixture f;
  ASSERT_TRUE(korvel_window_fit::install(f.window));
  f.window.clear_calls();

  f.window.fire(we::Moved{{10, 10}});
  f.window.fire(we::Moved{{20, 10}});
  // A move asks only current_monitor and, with the key unchanged, does no fit.
  EXPECT_EQ(f.window.calls(), Calls({"current_monitor", "current_monitor"}));

  f.window.clear_calls();
  f.window.current = ScriptedWindow::monitor(800, 0, 800, 600);
  f.window.fire(we::Moved{{900, 10}});
  // The new work area starts at x = 800, so the position becomes 800 + 40 = 840; the key is then
  // updated, so the next move costs a single query.
  EXPECT_EQ(f.window.calls(), concat({"current_monitor"}, concat(kQueries, {"set_min_size 720x512",
                                                                             "set_position 840,30"})));
  f.window.clear_calls();
  f.window.fire(we::Moved{{910, 10}});
  EXPECT_EQ(f.window.calls(), Calls({"current_monitor"}));
}

TEST(Refit, EveryScaleChangeRefits) {
  Fixture f;
  ASSERT_TRUE(korvel_window_fit::install(f.window));
  f.window.clear_calls();
  // A scale change refits each time, even with the same monitor and the same scale.
  f.window.fire(we::ScaleFactorChanged{1.0, {720, 512}});
  f.window.fire(we::ScaleFactorChanged{1.0, {720, 512}});
  EXPECT_EQ(f.window.calls(), concat(concat({"current_monitor"}, kRefit), concat({"current_monitor"}, kRefit)));
}

TEST(Refit, OtherEventsAreIgnored) {
  Fixture f;
  ASSERT_TRUE(korvel_window_fit::install(f.window));
  f.window.clear_calls();
  f.window.current = ScriptedWindow::monitor(800, 0, 800, 600);
  // These events make no calls at all, even though the monitor has changed.
  f.window.fire(we::Resized{{10, 10}});
  f.window.fire(we::Focused{true});
  f.window.fire(we::CloseRequested{});
  EXPECT_TRUE(f.window.calls().empty());
}

TEST(Refit, AFailedRefitWritesOneLineAndTheNextEventTriesAgain) {
  Fixture f;
  ASSERT_TRUE(korvel_window_fit::install(f.window));
  f.window.failing = {"set_position"};
  {
    korvel_test_support::StderrCapture err;
    f.window.fire(we::ScaleFactorChanged{1.0, {720, 512}});
    // A failed refit is not thrown; it writes one stderr line prefixed with "[window-fit] ".
    EXPECT_EQ(err.lines(), std::vector<std::string>({"[window-fit] set_position failed"}));
  }
  f.window.failing.clear();
  f.window.clear_calls();
  f.window.fire(we::ScaleFactorChanged{1.0, {720, 512}});
  EXPECT_EQ(f.window.calls(), concat({"current_monitor"}, kRefit));
}

TEST(Refit, ASlotWithoutAKeyTreatsTheFirstKnownMonitorAsNew) {
  Fixture f;
  korvel_window_fit::RefitSlot slot(std::nullopt);
  korvel_window_fit::refit_on_event(f.window, slot, we::Moved{{1, 1}});
  // One call for the key, six queries and three setters: set_size is included because this window
  // was never fitted and is still 1280 × 800.
  EXPECT_EQ(f.window.calls().size(), 1 + kRefit.size() + 1);
  EXPECT_EQ(slot.key(), korvel_window_fit::monitor_key(f.window));

  // A moment without any monitor empties the slot, so the next known one
  // counts as a change even when it is the same.
  f.window.current.reset();
  f.window.primary.reset();
  f.window.clear_calls();
  korvel_window_fit::refit_on_event(f.window, slot, we::Moved{{2, 2}});
  // The key query falls back to the primary monitor, finds none, clears the slot and does no fit.
  EXPECT_EQ(f.window.calls(), Calls({"current_monitor", "primary_monitor"}));
  EXPECT_EQ(slot.key(), std::nullopt);

  f.window.current = ScriptedWindow::monitor(0, 0, 800, 600);
  f.window.clear_calls();
  korvel_window_fit::refit_on_event(f.window, slot, we::Moved{{3, 3}});
  EXPECT_EQ(f.window.calls(), concat({"current_monitor"}, concat(kQueries, {"set_min_size 720x512",
                                                                             "set_position 40,30"})));
}

TEST(Refit, ABrokenSlotStopsMoveRefitsButNotScaleRefits) {
  Fixture f;
  korvel_window_fit::RefitSlot slot(korvel_window_fit::monitor_key(f.window));
  // An exception thrown inside with_locked leaves the slot marked broken.
  EXPECT_THROW(slot.with_locked([](std::optional<MonitorKey>&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  ASSERT_TRUE(slot.broken());
  auto before = slot.key();

  f.window.current = ScriptedWindow::monitor(800, 0, 800, 600);
  f.window.clear_calls();
  korvel_window_fit::refit_on_event(f.window, slot, we::Moved{{900, 10}});
  // A broken slot lets a move query the monitor but neither refit nor update the key, even when
  // the monitor has changed.
  EXPECT_EQ(f.window.calls(), Calls({"current_monitor"}));
  EXPECT_EQ(slot.key(), before);

  f.window.clear_calls();
  korvel_window_fit::refit_on_event(f.window, slot, we::ScaleFactorChanged{1.0, {720, 512}});
  // A scale change still does a full fit; set_size appears because this window is still its
  // unfitted 1280 × 800, and the position follows the new work area at 840,30.
  EXPECT_EQ(f.window.calls(), concat({"current_monitor"}, concat(kQueries, {"set_min_size 720x512", "set_size 720x512",
                                                                             "set_position 840,30"})));
}

}  // namespace
