/*
 * Checks the user channel sync with the fake backend. It covers how platform names map to plugin
 * manifest ids, that a blank JWT sends nothing, that a good reply gives channels in reply order
 * with defaults filled in, and that each failure logs one skip line and gives no reply. In every
 * case shown, sync_user_channels returns a result that holds an optional reply, which is empty
 * when the sync was skipped.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/provision_channels.hpp"
#include "korvel/test_support/fake_backend.hpp"
#include "korvel/test_support/stderr_capture.hpp"

namespace provision = korvel_openclaw_runtime::provision;
using korvel_test_support::FakeBackend;
using korvel_test_support::Reply;
using korvel_test_support::StderrCapture;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Builds one channel object with fixed id, account id and secret. extra must begin with a comma,
// because it is pasted after the last field.
std::string channel(const std::string& platform, const std::string& extra = "") {
  return R"({"id":"c","platform":")" + platform + R"(","accountId":"app","appSecret":"s")" + extra + "}";
}

}  // namespace

// The match is exact: other letter case, a trailing blank, the empty string and the manifest id
// itself all map to nothing.
TEST(ChannelPlugin, ManifestIdByExactPlatform) {
  EXPECT_EQ(provision::channel_plugin_manifest_id("feishu"), "feishu");
  EXPECT_EQ(provision::channel_plugin_manifest_id("wecom"), "wecom-openclaw-plugin");
  for (const char* none : {"dingtalk", "WeCom", "Feishu", "feishu ", "", "wecom-openclaw-plugin"}) {
    EXPECT_EQ(provision::channel_plugin_manifest_id(none), std::nullopt) << none;
  }
}

// A JWT made only of blanks gives an empty reply, with no request and no log line.
TEST(ChannelSync, BlankJwtIsSilent) {
  FakeBackend backend;
  StderrCapture err;
  auto r = provision::sync_user_channels("  ", backend.base_url(), std::string("e"), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST(ChannelSync, SyncedChannelsInReplyOrder) {
  FakeBackend backend;
  backend.channels("{\"channels\":[" + channel("feishu") + "," + channel("feishu", R"(,"isDefault":true)") + "," +
                   channel("wecom", R"(,"allowList":["u1"],"accessPolicy":"open")") + "]}");
  StderrCapture err;
  // The doubled slash and the enterprise id with a leading blank check two things: the request
  // still reaches the channels path, and the id is sent unchanged.
  auto r = provision::sync_user_channels("jwt", backend.base_url() + "//", std::string(" e1"), {});
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->channels.size(), 3u);
  // Fields absent from the reply get defaults: websocket connection mode and the whitelist access
  // policy.
  EXPECT_EQ((*r)->channels[0].connection_mode, "websocket");
  EXPECT_EQ((*r)->channels[0].access_policy, "whitelist");
  EXPECT_TRUE((*r)->channels[1].is_default);
  EXPECT_EQ((*r)->channels[2].allow_list, (std::vector<std::string>{"u1"}));
  EXPECT_EQ(err.lines(), (Lines{"[channels_sync] synced 3 channels (platforms: feishu,feishu,wecom)"}));

  auto seen = backend.requests_to(FakeBackend::kChannelsPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt");
  EXPECT_EQ(seen[0].query_value("enterpriseId"), " e1");
  EXPECT_EQ(seen[0].header_count("X-Enterprise-Id"), 1u);

  // An empty reply is a reply with no channel; blank ids scope nothing.
  backend.channels("{}");
  StderrCapture empty;
  auto none = provision::sync_user_channels("jwt", backend.base_url(), std::string(" "), {});
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->channels.empty());
  EXPECT_EQ(empty.lines(), (Lines{"[channels_sync] synced 0 channels (platforms: )"}));
  seen = backend.requests_to(FakeBackend::kChannelsPath);
  // at(1) is the second channels request; the id made only of a blank added neither the query pair
  // nor the header.
  EXPECT_TRUE(seen.at(1).query.empty());
  EXPECT_FALSE(seen.at(1).header("X-Enterprise-Id"));
}

// Each case reprograms the fake, runs one sync with the given enterprise id and timeout, and
// expects exactly one skip line. A channel without appSecret and an isDefault given as a string
// both fail decoding. A delayed reply times out while sending, and a paced body times out while it
// is read.
TEST(ChannelSync, FailuresGiveNoReply) {
  FakeBackend backend;
  const std::string url = backend.url(FakeBackend::kChannelsPath);
  struct Case {
    std::function<void()> program;
    std::optional<std::string> enterprise;
    std::chrono::milliseconds timeout;
    std::string line;
  };
  const Case cases[] = {
      {[&] { backend.route(FakeBackend::kChannelsPath, Reply::json("{}", 401)); }, {}, 60s,
       "[channels_sync] GET " + url + " status=401 Unauthorized — skip"},
      {[&] { backend.channels("{\"channels\":[" + channel("feishu") + R"(,{"id":"c","platform":"wecom","accountId":"a"}]})"); },
       {}, 60s, "[channels_sync] decode response failed: error decoding response body — skip"},
      {[&] { backend.channels("{\"channels\":[" + channel("feishu", R"(,"isDefault":"true")") + "]}"); }, {}, 60s,
       "[channels_sync] decode response failed: error decoding response body — skip"},
      {[&] { backend.channels("{}"); }, std::string("e\r"), 60s,
       "[channels_sync] GET " + url + " failed: builder error: invalid header value for `X-Enterprise-Id` — skip"},
      {[&] { backend.route(FakeBackend::kChannelsPath, Reply::json("{}").with_delay(5s)); }, {}, 300ms,
       "[channels_sync] GET " + url + " failed: error sending request for url (" + url + "): operation timed out — skip"},
      {[&] { backend.route(FakeBackend::kChannelsPath, Reply::json("{     }").paced(2, 5s)); }, {}, 300ms,
       "[channels_sync] decode response failed: error reading response body for url (" + url +
           "): operation timed out — skip"},
  };
  for (const auto& c : cases) {
    c.program();
    StderrCapture err;
    auto r = provision::sync_user_channels("jwt", backend.base_url(), c.enterprise, {}, c.timeout);
    ASSERT_TRUE(r) << c.line;
    EXPECT_FALSE(*r) << c.line;
    EXPECT_EQ(err.lines(), (Lines{c.line}));
  }
  // Only the CR case fails before sending, so the fake saw one request fewer than there are cases.
  EXPECT_EQ(backend.count(FakeBackend::kChannelsPath), std::size(cases) - 1);
}
