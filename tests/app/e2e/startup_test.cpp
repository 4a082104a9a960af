// Start-up failures that end the process: status 101 and one line on
// standard error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvel/site_app/app.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace {

namespace ts = korvel_test_support;

TEST(StartUp, ABuildThatFailsEndsWithStatus101AndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ts::TempHome home;
  ts::TempDir xdg("korvel-xdg-");
  ::chmod(xdg.path().c_str(), 0700);
  ts::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", xdg.path().string());
  // Without a display the toolkit cannot start.
  ts::ScopedEnv no_display("DISPLAY", std::nullopt);
  ts::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  korvel_site_app_lib::RunOptions options;
  options.args = std::vector<std::string>{"korvel-site"};
  options.store_dir = home.path() / "store";
  EXPECT_EXIT(korvel_site_app_lib::run_application(options), testing::ExitedWithCode(101),
              "error while running korvel-site app: ShellError \\{ message: \"could not open a display\" \\}\n");
}

}  // namespace
