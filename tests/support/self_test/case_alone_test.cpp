// A case run in a process of its own: what happens there must be the case's
// outcome here, or window tests that run so would pass whatever they saw.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "korvel/test_support/case_alone.hpp"
#include "korvel/test_support/temp_home.hpp"

using namespace korvel_test_support;
using namespace std::chrono_literals;

namespace {

TEST(CaseAlone, RunsTheCaseAgainInAnotherProcessWithItsEnvironmentChanged) {
  if (running_alone()) {
    EXPECT_EQ(std::to_string(getppid()), std::getenv("KORVEL_SELF_TEST_PARENT"));
    EXPECT_STREQ(std::getenv("KORVEL_SELF_TEST_SET"), "given");
    EXPECT_EQ(std::getenv("KORVEL_SELF_TEST_REMOVED"), nullptr);
    EXPECT_STREQ(std::getenv("KORVEL_SELF_TEST_KEPT"), "kept");
    return;
  }
  ScopedEnv kept("KORVEL_SELF_TEST_KEPT", "kept");
  ScopedEnv removed("KORVEL_SELF_TEST_REMOVED", "here only");
  // Any failure of those checks, or no run of the case at all, fails it here.
  run_alone({{"KORVEL_SELF_TEST_PARENT", std::to_string(getpid())},
             {"KORVEL_SELF_TEST_SET", "given"},
             {"KORVEL_SELF_TEST_REMOVED", std::nullopt}});
  EXPECT_FALSE(running_alone());
}

TEST(CaseAlone, AFailureThereIsAFailureHereAtItsPlace) {
  if (running_alone()) {
    ADD_FAILURE_AT("some_test.cpp", 42) << "seen in its own process";
    return;
  }
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run_alone();
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).nonfatally_failed());
  EXPECT_STREQ(results.GetTestPartResult(0).file_name(), "some_test.cpp");
  EXPECT_EQ(results.GetTestPartResult(0).line_number(), 42);
  EXPECT_STREQ(results.GetTestPartResult(0).message(), "Failed\nseen in its own process");
}

TEST(CaseAlone, AProcessThatEndsBadlyFailsTheCase) {
  const char* how = std::getenv("KORVEL_SELF_TEST_END");
  if (running_alone()) {
    // After the case passed, as a sanitizer's report at exit ends it.
    if (std::string(how) == "status") std::atexit([] { _exit(3); });
    if (std::string(how) == "signal") ::kill(getpid(), SIGKILL);
    return;
  }
  EXPECT_NONFATAL_FAILURE(run_alone({{"KORVEL_SELF_TEST_END", "status"}}),
                          "passed in its own process, which then ended with status 3");
  EXPECT_NONFATAL_FAILURE(run_alone({{"KORVEL_SELF_TEST_END", "signal"}}),
                          "left no result in its own process (it ended by signal 9)");
}

TEST(CaseAlone, AProcessOverItsTimeIsKilledAndFailsTheCase) {
  if (running_alone()) {
    std::this_thread::sleep_for(120s);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(run_alone({}, 1s), "did not end within 1 s in its own process");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
