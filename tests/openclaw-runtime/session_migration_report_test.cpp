/*
 * Checks sm::validate_report, which judges a migration's exit status and its output text together.
 * A report passes only if the exit succeeded and the output, allowing surrounding whitespace and
 * extra keys, is one JSON object whose "ready" is boolean true and whose "totals" object holds
 * "issues" as the integer 0. Output that parses but fails these checks gets a one-message "not
 * clean" error, while output that is not exactly one JSON value gets a two-entry "invalid" chain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/openclaw_runtime/spawn/session_migration.hpp"

namespace sm = korvel_openclaw_runtime::spawn::session_migration;

TEST(MigrationReport, OnlyACleanCompleteReportOfASuccessfulExitPasses) {
  const std::string not_clean = "official session migration did not complete cleanly";
  struct Case {
    bool exit_success;
    std::string output;
    bool passes;
  };
  // Each rejected case breaks one condition: 0.0, -0 and "0" show that "issues" must be the plain
  // integer 0, not just something equal to zero, and "true" and 1 show that "ready" must be a
  // boolean.
  const std::vector<Case> cases = {
      {true, R"({"totals":{"issues":0,"sessions":12},"ready":true})", true},
      {true, "  \n{\"ready\": true, \"totals\": {\"issues\": 0}, \"extra\": [1, 2]}\n", true},
      {false, R"({"totals":{"issues":0},"ready":true})", false},
      {true, R"({"totals":{"issues":0.0},"ready":true})", false},
      {true, R"({"totals":{"issues":-0},"ready":true})", false},
      {true, R"({"totals":{"issues":"0"},"ready":true})", false},
      {true, R"({"totals":{"issues":2},"ready":true})", false},
      {true, R"({"totals":{"issues":null},"ready":true})", false},
      {true, R"({"totals":{},"ready":true})", false},
      {true, R"({"totals":[0],"ready":true})", false},
      {true, R"({"issues":0,"ready":true})", false},
      {true, R"({"totals":{"issues":0}})", false},
      {true, R"({"totals":{"issues":0},"ready":"true"})", false},
      {true, R"({"totals":{"issues":0},"ready":1})", false},
      {true, R"({"totals":{"issues":0},"ready":false})", false},
      {true, R"([{"totals":{"issues":0},"ready":true}])", false},
      {true, "0", false},
  };
  for (const auto& c : cases) {
    auto r = sm::validate_report(c.exit_success, c.output);
    EXPECT_EQ(r.has_value(), c.passes) << c.output << " exit ok: " << c.exit_success;
    if (!r) {
      // A parsed report that fails carries exactly this one message, with no cause beneath it.
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{not_clean}) << c.output;
    }
  }
}

TEST(MigrationReport, OutputThatIsNotOneJsonValueIsAnInvalidReportEvenAfterAFailedExit) {
  // The explicit length keeps the embedded NUL and the characters after it in the string, so the
  // output is more than one value.
  const std::vector<std::string> outputs = {
      "",
      "migrating...\n",
      R"({"totals":{"issues":0},"ready":true} trailing)",
      std::string("{\"totals\":{\"issues\":0},\"ready\":true}\0{}", 40),
      R"({"totals":{"issues":0},"ready":true)",
  };
  for (const auto& output : outputs) {
    // Both exit results are tried because output that does not parse is reported as invalid
    // whatever the exit status was.
    for (bool exit_success : {true, false}) {
      auto r = sm::validate_report(exit_success, output);
      ASSERT_FALSE(r) << output;
      const auto chain = r.error().chain();
      ASSERT_EQ(chain.size(), 2u) << output;
      EXPECT_EQ(chain[0], "invalid official migration report");
      // The second entry is the parser's own cause, so only its presence is checked.
      EXPECT_FALSE(chain[1].empty());
    }
  }
}
