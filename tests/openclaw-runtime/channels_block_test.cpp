// The channels block of the configuration document.

#include <gtest/gtest.h>

#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/spawn/channels.hpp"
#include "korvel/test_support/stderr_capture.hpp"

namespace spawn = korvel_openclaw_runtime::spawn;
namespace provision = korvel_openclaw_runtime::provision;
using korvel_test_support::StderrCapture;
using Json = nlohmann::json;

namespace {

// Decodes a reply and builds its channels block. A decode failure throws, so a bad fixture shows
// up as a test error; no block becomes a null JSON value.
Json block_of(const std::string& reply_text) {
  auto reply = korvel_common::json_record::decode<provision::MeChannelsResponse>(reply_text);
  if (!reply) throw std::runtime_error(reply.error().message);
  auto block = spawn::build_channels_config_block(&*reply);
  return block ? *block : Json();
}

// The secret is sec- followed by the account id, so the log check can search for that prefix.
std::string channel(const std::string& platform, const std::string& account, const std::string& extra = "") {
  return R"({"id":"c","platform":")" + platform + R"(","accountId":")" + account + R"(","appSecret":"sec-)" +
         account + "\"" + extra + "}";
}

std::string reply(std::initializer_list<std::string> channels) {
  std::string out = R"({"channels":[)";
  bool first = true;
  for (const auto& c : channels) {
    if (!first) out += ",";
    out += c;
    first = false;
  }
  return out + "]}";
}

}  // namespace

// A null reply, an empty channel list and an absent list all give no block.
TEST(ChannelsBlock, NoReplyOrNoChannelGivesNoBlock) {
  EXPECT_FALSE(spawn::build_channels_config_block(nullptr));
  EXPECT_TRUE(block_of(R"({"channels":[]})").is_null());
  EXPECT_TRUE(block_of("{}").is_null());
}

TEST(ChannelsBlock, DefaultAccountAndRepeatedAccountIds) {
  // The first non-empty connection mode counts; an absent one is "websocket".
  Json block = block_of(reply({channel("feishu", "a1", R"(,"connectionMode":"")"),
                               channel("feishu", "a2", R"(,"isDefault":true,"connectionMode":"")"),
                               channel("feishu", "a1", R"(,"appSecret2":"ignored","connectionMode":"webhook")"),
                               channel("feishu", "a3", R"(,"isDefault":true)")}));
  // Channels of one platform merge into one entry keyed by the platform name. Accounts are keyed
  // by account id, so the repeated a1 leaves three accounts. The first channel marked default (a2,
  // not a3) names defaultAccount.
  const Json& feishu = block["feishu"];
  EXPECT_EQ(block.size(), 1u);
  EXPECT_EQ(feishu["defaultAccount"], "a2");
  EXPECT_EQ(feishu["accounts"].size(), 3u);
  EXPECT_EQ(feishu["connectionMode"], "webhook");
  EXPECT_EQ(feishu["domain"], "feishu");
  // The unknown appSecret2 field does not reach the account.
  EXPECT_EQ(feishu["accounts"]["a1"].dump(), R"({"appId":"a1","appSecret":"sec-a1"})");
  // Without a default, the first channel's account is the default.
  Json plain = block_of(reply({channel("feishu", "z"), channel("feishu", "y", R"(,"connectionMode":"webhook")")}));
  EXPECT_EQ(plain["feishu"]["defaultAccount"], "z");
  EXPECT_EQ(plain["feishu"]["connectionMode"], "websocket");
  EXPECT_EQ(block_of(reply({channel("feishu", "e", R"(,"connectionMode":"")")}))["feishu"]["connectionMode"],
            "websocket");
}

TEST(ChannelsBlock, SameAccountIdKeepsTheLaterChannel) {
  Json block = block_of(reply({channel("wecom", "x", R"(,"agentId":"1")"), channel("wecom", "x", R"(,"agentId":"2")")}));
  // For wecom the string agentId becomes the number 2, taken from the later channel.
  EXPECT_EQ(block["wecom"]["accounts"]["x"]["agentId"], 2);
}

// closed disables the platform and drops allowFrom, and all-enterprise allows every sender.
// whitelist, or no policy, uses the allowed entries sorted with duplicates removed, and adds no
// allowFrom when there are none. An unknown policy keeps the platform enabled but gives no
// allowFrom.
TEST(ChannelsBlock, AccessPolicies) {
  struct Case {
    std::string extra;
    bool enabled;
    const char* allow_from;  // dump of "allowFrom", or nullptr when absent
  };
  const Case cases[] = {
      {R"(,"accessPolicy":"closed","allowList":["u1"])", false, nullptr},
      {R"(,"accessPolicy":"all-enterprise","allowList":["u1"])", true, R"(["*"])"},
      {R"(,"accessPolicy":"whitelist")", true, nullptr},
      {R"(,"allowList":["u2","u1","u2"])", true, R"(["u1","u2"])"},
      {R"(,"accessPolicy":"someone-else","allowList":["u1"])", true, nullptr},
      // An empty policy falls through to "whitelist".
      {R"(,"accessPolicy":"","allowList":["b","a"])", true, R"(["a","b"])"},
  };
  for (const auto& c : cases) {
    Json platform = block_of(reply({channel("feishu", "a", c.extra)}))["feishu"];
    EXPECT_EQ(platform["enabled"], c.enabled) << c.extra;
    if (c.allow_from) {
      EXPECT_EQ(platform["allowFrom"].dump(), c.allow_from) << c.extra;
    } else {
      EXPECT_FALSE(platform.contains("allowFrom")) << c.extra;
    }
  }
  // The first non-empty policy of the platform's channels counts; the allowed
  // entries come from all of them.
  Json mixed = block_of(reply({channel("feishu", "a", R"(,"accessPolicy":"","allowList":["x"])"),
                               channel("feishu", "b", R"(,"accessPolicy":"whitelist","allowList":["w"])"),
                               channel("feishu", "c", R"(,"accessPolicy":"closed")")}));
  // x and w are merged and sorted. The closed third channel does not count, because whitelist was
  // the first non-empty policy.
  EXPECT_EQ(mixed["feishu"]["allowFrom"].dump(), R"(["w","x"])");
  EXPECT_TRUE(mixed["feishu"]["enabled"]);
}

// agentId becomes a JSON number only when it reads as a signed 64-bit integer with at most one
// leading sign; a leading plus is dropped. Leading blanks, letters, doubled signs and
// 9223372036854775808 (one past the largest int64) stay strings. -9223372036854775808, the
// smallest int64, fits. An empty agentId is left out.
TEST(ChannelsBlock, WecomAgentIdNumbers) {
  struct Case {
    const char* agent_id;
    const char* dump;  // nullptr: no "agentId"
  };
  const Case cases[] = {{"1000002", "1000002"}, {"-5", "-5"},          {"+7", "7"},
                        {"10a", "\"10a\""},     {"", nullptr},         {" 12", "\" 12\""},
                        {"++1", "\"++1\""},     {"+-1", "\"+-1\""},    {"9223372036854775808", "\"9223372036854775808\""},
                        {"-9223372036854775808", "-9223372036854775808"}};
  for (const auto& c : cases) {
    Json account = block_of(reply({channel("wecom", "corp", std::string(R"(,"agentId":")") + c.agent_id + "\"")}))
                       ["wecom"]["accounts"]["corp"];
    EXPECT_EQ(account["corpId"], "corp");
    EXPECT_EQ(account["corpSecret"], "sec-corp");
    if (c.dump) {
      EXPECT_EQ(account["agentId"].dump(), c.dump) << c.agent_id;
    } else {
      EXPECT_FALSE(account.contains("agentId")) << c.agent_id;
    }
  }
}

// dingtalk maps accountId to appKey and agentId to robotCode. Platforms outside the known
// lowercase names, including Feishu in capitals, pass accountId and appSecret through and drop an
// empty encryptKey. Each of them logs one line that holds no secret. An unknown platform's domain
// is its own name.
TEST(ChannelsBlock, DingtalkUnknownPlatformsAndSecretsStayOutOfTheLog) {
  StderrCapture log;
  Json block = block_of(reply({channel("dingtalk", "k1"), channel("dingtalk", "k2", R"(,"agentId":"robot")"),
                               channel("Feishu", "f", R"(,"verificationToken":"vt","encryptKey":"")"),
                               channel("slack", "s")}));
  EXPECT_EQ(block["dingtalk"]["accounts"]["k1"].dump(), R"({"appKey":"k1","appSecret":"sec-k1"})");
  EXPECT_EQ(block["dingtalk"]["accounts"]["k2"]["robotCode"], "robot");
  EXPECT_EQ(block["Feishu"]["accounts"]["f"].dump(),
            R"({"accountId":"f","appSecret":"sec-f","verificationToken":"vt"})");
  EXPECT_EQ(block["slack"]["domain"], "slack");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[channels] unknown platform 'Feishu',透传 raw account_id/app_secret",
                             "[channels] unknown platform 'slack',透传 raw account_id/app_secret"}));
  EXPECT_EQ(log.text().find("sec-"), std::string::npos);
}
