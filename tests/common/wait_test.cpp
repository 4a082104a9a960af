/*
 * Tests korvel_common::sleep_for with no token, and with a token that is never stopped; in both
 * cases it sleeps the full time and returns true. A stop request from another thread, or one
 * already made, ends the sleep early with false.
 */
#include "korvel/common/wait.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(SleepFor, SleepsTheWholeDurationWithoutAStopRequest) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(korvel_common::sleep_for(50ms));
  std::stop_source never_used;
  EXPECT_TRUE(korvel_common::sleep_for(50ms, never_used.get_token()));
  // Two 50ms sleeps in a row must add up to at least 100ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(SleepFor, AStopRequestEndsTheSleepEarly) {
  std::stop_source source;
  std::jthread requester([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(korvel_common::sleep_for(60s, source.get_token()));
  // The bound is loose and only proves the 60s sleep did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // Already requested: returns at once.
  EXPECT_FALSE(korvel_common::sleep_for(60s, source.get_token()));
}
