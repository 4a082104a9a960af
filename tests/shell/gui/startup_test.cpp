/*
 * Checks that an exception thrown by a plugin while the app is built comes back as the build's
 * error instead of escaping `build`. `ThrowingPlugin` throws from `prepare` or, when `prepare`
 * succeeds, from `initialize`. The test builds once per stage and compares the error message,
 * which names the plugin, the stage and the exception's text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

// A plugin whose preparation throws, as a library it calls might.
class ThrowingPlugin : public Plugin {
 public:
  // With `in_prepare` false, `prepare` succeeds, so the build goes on and meets the throw in
  // `initialize` instead.
  explicit ThrowingPlugin(bool in_prepare) : in_prepare_(in_prepare) {}
  std::string_view name() const override { return "throwing"; }
  Result<void> prepare(const Context&, const std::vector<std::string>&) override {
    if (in_prepare_) throw std::runtime_error("prepare blew up");
    return {};
  }
  Result<void> initialize(App&) override { throw std::runtime_error("initialize blew up"); }
  bool handle(App&, std::string_view, CommandCall&) override { return false; }

 private:
  bool in_prepare_;
};

TEST(Build, AnExceptionWhileBuildingIsReportedAsTheBuildError) {
  // One build per stage: true fails in `prepare`, false in `initialize`.
  for (bool in_prepare : {true, false}) {
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
    Builder builder;
    builder.plugin(std::make_unique<ThrowingPlugin>(in_prepare));
    auto built = std::move(builder).build(
        page_context(test_page("return 1;"), std::make_shared<ListAuthority>(std::vector<std::string>{})));
    // Streams the flag so a failure names the case.
    ASSERT_FALSE(built) << in_prepare;
    // The message is "plugin <name> failed to <stage>: <what()>", e.g. "throwing" + "prepare" +
    // "prepare blew up".
    EXPECT_EQ(built.error().message, in_prepare ? "plugin throwing failed to prepare: prepare blew up"
                                                : "plugin throwing failed to initialize: initialize blew up");
  }
}

}  // namespace
}  // namespace korvel_shell_test
