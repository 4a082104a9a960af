/*
 * Tests the startup helpers. build_on_context_thread runs a context-building callback on a
 * dedicated, named thread with a large stack and folds any returned error or thrown exception into
 * a single prefixed message. build_context_on_thread runs the real build over the embedded asset
 * bundle. exit_startup_failure ends the process with status 101 after printing one line.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "korvel/site_config/embedded_assets.hpp"
#include "korvel/site_config/startup.hpp"

namespace {

using namespace korvel_site_config;

// The callback inspects the thread it runs on: the stack size must be at least kContextThreadStack
// and the name must be "gen-app-context". The real build is then checked to carry the full 111-key
// permission table.
TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  // Linux thread names are limited to 16 bytes including the terminator, and "gen-app-context"
  // uses 15 characters, so this buffer is more than enough.
  char name[32] = {};
  auto built = build_on_context_thread([&]() -> std::expected<ApplicationContext, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return build_application_context(embedded_asset_bundle());
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->configuration.product_name, "Korvel Site");
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_STREQ(name, "gen-app-context");
  auto real = build_context_on_thread(embedded_asset_bundle());
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(real->permission_authority->allowed().size(), 111u);
}

// A returned error gets the prefix. A std::exception contributes its what() text, and a throw of a
// non-exception value such as the int 7 becomes "unknown exception".
TEST(ContextThread, AFailureOrAnExceptionOfTheBuildBecomesTheLineToReport) {
  const std::string prefix = "the generated application context failed during its creation: ";
  auto failed = build_on_context_thread(
      []() -> std::expected<ApplicationContext, std::string> { return std::unexpected("version does not parse"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), prefix + "version does not parse");
  // Thrown on the thread, an exception would end the process with an abort.
  auto thrown = build_on_context_thread(
      []() -> std::expected<ApplicationContext, std::string> { throw std::runtime_error("out of luck"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), prefix + "out of luck");
  auto odd = build_on_context_thread([]() -> std::expected<ApplicationContext, std::string> { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), prefix + "unknown exception");
}

// EXPECT_EXIT runs the call in a child process and matches the regex against its stderr. The
// anchors and the final \n require exactly one line, and the braces are escaped because they are
// regex metacharacters.
TEST(StartupFailure, EndsTheProcessWithStatus101AndOneLine) {
  EXPECT_EXIT(exit_startup_failure(app_build_failure_line("ShellError { message: \"could not open a display\" }")),
              testing::ExitedWithCode(101),
              "^error while running korvel-site app: ShellError \\{ message: \"could not open a display\" \\}\n$");
}

}  // namespace
