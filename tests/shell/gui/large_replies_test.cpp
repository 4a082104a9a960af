// A page that asks for many large replies at once: what waits to be handed
// over stays within its bound, the calls past it are refused with a message
// that names it, and every reply the page gets is whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_harness.hpp"
#include "korvel/shell/limits.hpp"

namespace korvel_shell_test {
namespace {

using nlohmann::json;

constexpr std::size_t kReplyBytes = std::size_t(1) << 20;

TEST(LargeReplies, TwoRoundsOfAHundredReplyOfAMebibyteEach) {
  Harness h;
  h.limit = std::chrono::seconds(300);
  h.handler = [](App& app, CommandCall& call) {
    if (call.name != "big") return false;
    const int n = call.args["n"].get<int>();
    app.spawn([reply = call.reply, n](std::stop_token) {
      std::string text(kReplyBytes, static_cast<char>('a' + n % 26));
      reply->resolve(ReplyValue(std::move(text)));
    });
    return true;
  };
  std::string body = R"JS(
    const rounds = [];
    for (let round = 0; round < 2; round++) {
      const outcomes = await Promise.all(Array.from({length: 100}, (_, n) => settle(K.invoke("big", {n}))));
      const whole = (o, n) => typeof o.ok === "string" && o.ok.length === BYTES &&
                              o.ok[0] === String.fromCharCode(97 + n % 26) && o.ok[BYTES - 1] === o.ok[0];
      rounds.push({
        whole: outcomes.filter(whole).length,
        refused: [...new Set(outcomes.filter(o => o.err !== undefined).map(o => o.err))],
        other: outcomes.filter((o, n) => !whole(o, n) && o.err === undefined).length,
      });
    }
    return rounds;
  )JS";
  body.replace(body.find("BYTES"), 5, std::to_string(kReplyBytes));
  body.replace(body.find("BYTES"), 5, std::to_string(kReplyBytes));
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  ASSERT_EQ(out.exit_code, 0) << out.report.dump().substr(0, 2000);
  const json& r = out.report["result"];
  ASSERT_TRUE(r.is_array()) << out.report.dump().substr(0, 2000);
  ::testing::Test::RecordProperty("result", r.dump());
  for (const json& round : r) {
    // Every reply that is not refused by the bound arrives whole.
    EXPECT_GE(round["whole"].get<int>(), 1) << r.dump();
    EXPECT_EQ(round["other"], 0) << r.dump();
    for (const json& e : round["refused"]) {
      EXPECT_NE(e.get<std::string>().find("the limit"), std::string::npos) << r.dump();
    }
  }
}

}  // namespace
}  // namespace korvel_shell_test
