// What may still reach the application after it is gone: a wake-up of its
// event-loop queue that fires later, when another loop iterates the same
// context. It must find nothing to run rather than freed memory.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

TEST(Lifetime, AWakeUpAfterTheApplicationIsGoneRunsNothing) {
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  Builder builder;
  auto built = std::move(builder).build(page_context(test_page("return 1;"), std::make_shared<ListAuthority>(
                                                                                 std::vector<std::string>{})));
  ASSERT_TRUE(built) << built.error().message;
  std::atomic<bool> ran{false};
  // Queued but never run: the application ends before any loop iterates.
  (*built)->run_on_main_thread([&ran] { ran = true; });
  built->reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel_shell_test
