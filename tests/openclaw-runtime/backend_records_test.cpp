/*
 * Checks the backend request helpers and reply decoders: URL builders derived from a core base
 * URL, the enterprise-scope test, and the decoders for agent and channel replies. Decoders take
 * inline JSON bodies and return either a record or an error whose message text is compared
 * exactly. Records accept an object form with named keys and an array form whose values are taken
 * in field order; absent optional fields fall back to defaults that provision also exposes.
 * decode_failure then turns a decoding error into an HTTP body error. No network is used.
 */
#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/provision.hpp"
#include "korvel/openclaw_runtime/requests.hpp"

namespace provision = korvel_openclaw_runtime::provision;
namespace requests = korvel_openclaw_runtime::requests;

// ---- URLs ----------------------------------------------------------------------------

TEST(BackendUrls, BasesFromTheCoreBaseUrl) {
  struct Case {
    const char* base;
    const char* api_base;
    const char* agents;
  };
  // Trailing slashes are stripped first; "/api/v1" is then kept only when the base ends with
  // exactly that text, compared case-sensitively and preceded by a slash.
  const Case cases[] = {
      {"https://core.example", "https://core.example/api/v1", "https://core.example/api/v1/openclaw/me/agents"},
      {"https://core.example/", "https://core.example/api/v1", "https://core.example/api/v1/openclaw/me/agents"},
      {"https://core.example///", "https://core.example/api/v1", "https://core.example/api/v1/openclaw/me/agents"},
      // An API base already there is kept once, while the per-user paths add their own.
      {"https://core.example/api/v1/", "https://core.example/api/v1",
       "https://core.example/api/v1/api/v1/openclaw/me/agents"},
      {"https://core.example/API/V1", "https://core.example/API/V1/api/v1",
       "https://core.example/API/V1/api/v1/openclaw/me/agents"},
      {"/api/v1", "/api/v1", "/api/v1/api/v1/openclaw/me/agents"},
      {"api/v1", "api/v1/api/v1", "api/v1/api/v1/openclaw/me/agents"},  // no "/" before: not the suffix
      {"", "/api/v1", "/api/v1/openclaw/me/agents"},
      {"/", "/api/v1", "/api/v1/openclaw/me/agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(requests::core_api_base(c.base), c.api_base);
    EXPECT_EQ(requests::me_agents_url(c.base), c.agents);
  }
  const std::string b = "http://h:1/";
  // per_user_base only drops the trailing slash, and each URL below is that base followed by a
  // fixed path.
  EXPECT_EQ(requests::per_user_base(b), "http://h:1");
  EXPECT_EQ(requests::me_channels_url(b), "http://h:1/api/v1/openclaw/me/channels");
  EXPECT_EQ(requests::me_skills_manifest_url(b), "http://h:1/api/v1/openclaw/me/skills/manifest");
  EXPECT_EQ(requests::runtime_manifest_url(b), "http://h:1/api/v1/platform/openclaw-runtime/mac_intel/manifest");
  EXPECT_EQ(requests::default_model_url(b), "http://h:1/api/v1/platform/openclaw/llm-config/default");
}

TEST(BackendUrls, SkillArchiveUrlIsAbsoluteOnlyWhenItBeginsWithHttp) {
  // Both schemes pass because each begins with "http"; the base is ignored for them.
  EXPECT_EQ(requests::skill_archive_url("http://h/", "https://cdn/s.zip"), "https://cdn/s.zip");
  EXPECT_EQ(requests::skill_archive_url("http://h/", "http://cdn/s.zip"), "http://cdn/s.zip");
  EXPECT_EQ(requests::skill_archive_url("http://h/", "/api/v1/skills/s.zip"), "http://h/api/v1/skills/s.zip");
  // Joined as it stands: no "/" is added, and the prefix test is case-sensitive.
  EXPECT_EQ(requests::skill_archive_url("http://h", "skills/s.zip"), "http://hskills/s.zip");
  EXPECT_EQ(requests::skill_archive_url("http://h", "HTTPS://cdn/s.zip"), "http://hHTTPS://cdn/s.zip");
}

TEST(BackendUrls, EnterpriseIdScopesOnlyWhenNotBlank) {
  // nullopt, empty and blank ids, including the ideographic and no-break spaces, do not scope the
  // request.
  EXPECT_FALSE(requests::scopes_request(std::nullopt));
  EXPECT_FALSE(requests::scopes_request(std::string()));
  EXPECT_FALSE(requests::scopes_request(std::string(" \t\n ")));
  EXPECT_FALSE(requests::scopes_request(std::string("\u3000\u00a0")));  // Unicode white space
  // Surrounding spaces do not stop scoping, and a control character counts as not blank.
  EXPECT_TRUE(requests::scopes_request(std::string(" e1 ")));
  EXPECT_TRUE(requests::scopes_request(std::string("\x01")));  // refused later, by the header step
}

// ---- records ---------------------------------------------------------------------------

TEST(AgentRecords, DecodesAgentsWithDefaultsOptionalsAndAnyConfig) {
  // The reply mixes forms: Ada is an object whose unknown keys are ignored at every depth, Bob is
  // the array form, and Ada's skills are one object and one array in slug, sha256, archiveUrl
  // order.
  auto r = provision::decode_me_agents(R"({
    "default": "a1",
    "unknownTop": {"deep": [1, {"x": null}]},
    "agents": [
      {"id": "a1", "name": "Ada", "description": null, "emoji": "🤖", "vibe": "calm",
       "workspace": {"soulMd": "soul", "heartbeatMd": null, "other": {"x": 1}},
       "config": [1, 2],
       "privateSkills": [{"slug": "s1", "archiveUrl": "/x.zip"},
                         ["s2", "ab12", "https://cdn/s2.zip"]],
       "unknown": {"nested": true}},
      ["a2", "Bob", null, null, null, null, {}]
    ]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->default_agent, "a1");
  ASSERT_EQ(r->agents.size(), 2u);
  const auto& ada = r->agents[0];
  EXPECT_EQ(ada.id, "a1");
  EXPECT_EQ(ada.name, "Ada");
  // An explicit null and an absent key both read as empty optionals.
  EXPECT_FALSE(ada.description);
  EXPECT_EQ(ada.emoji, "🤖");
  EXPECT_FALSE(ada.color);
  EXPECT_EQ(ada.vibe, "calm");
  EXPECT_EQ(ada.workspace.soul_md, "soul");
  EXPECT_FALSE(ada.workspace.heartbeat_md);
  EXPECT_FALSE(ada.workspace.agents_md);
  // config keeps whatever JSON value it was given, here an array checked through its compact dump.
  EXPECT_EQ(ada.config.dump(), "[1,2]");
  EXPECT_FALSE(ada.source);
  // An absent grantedVia falls back to the default, "unknown".
  EXPECT_EQ(ada.granted_via, "unknown");
  ASSERT_EQ(ada.private_skills.size(), 2u);
  EXPECT_EQ(ada.private_skills[0].slug, "s1");
  EXPECT_FALSE(ada.private_skills[0].sha256);
  EXPECT_EQ(ada.private_skills[0].archive_url, "/x.zip");
  EXPECT_EQ(ada.private_skills[1].sha256, "ab12");
  EXPECT_EQ(ada.private_skills[1].archive_url, "https://cdn/s2.zip");

  const auto& bob = r->agents[1];  // array form, stopping right after "workspace"
  EXPECT_EQ(bob.name, "Bob");
  // Bob's array stops at workspace, so config is JSON null, grantedVia is "unknown" and there are
  // no private skills.
  EXPECT_TRUE(bob.config.is_null());
  EXPECT_EQ(bob.granted_via, "unknown");
  EXPECT_TRUE(bob.private_skills.empty());
}

TEST(AgentRecords, EmptyRepliesAndConfigNull) {
  // An empty object or an empty array, even padded with white space, decodes as no agents and no
  // default.
  for (const char* body : {"{}", "[]", " \n{} \t"}) {
    auto r = provision::decode_me_agents(body);
    ASSERT_TRUE(r) << body << ": " << r.error().message;
    EXPECT_FALSE(r->default_agent);
    EXPECT_TRUE(r->agents.empty());
  }
  auto with_null_config = provision::decode_me_agents(
      R"({"agents":[{"id":"a","name":"n","workspace":{},"config":null,"grantedVia":"store"}]})");
  ASSERT_TRUE(with_null_config) << with_null_config.error().message;
  EXPECT_TRUE(with_null_config->agents[0].config.is_null());
  EXPECT_EQ(with_null_config->agents[0].granted_via, "store");
  auto object_config = provision::decode_me_agents(
      R"({"agents":[{"id":"a","name":"n","workspace":{},"config":{"model":"m"}}]})");
  ASSERT_TRUE(object_config);
  EXPECT_EQ(object_config->agents[0].config.dump(), R"({"model":"m"})");
}

TEST(AgentRecords, KeysOutsideTheRecordMayRepeatWhateverTheyHold) {
  // The second "zz" replaces an object with a repeated key of its own; the
  // agent read after it is sound.
  for (const char* body : {R"({"zz":{"id":1,"id":2},"zz":0,"agents":[{"id":"a","name":"n","workspace":{}}]})",
                           R"({"zz":[{"name":1,"name":2}],"zz":[],"agents":[{"id":"a","name":"n","workspace":{}}]})"}) {
    auto r = provision::decode_me_agents(body);
    ASSERT_TRUE(r) << body << ": " << r.error().message;
    ASSERT_EQ(r->agents.size(), 1u);
    EXPECT_EQ(r->agents[0].id, "a");
  }
}

TEST(AgentRecords, AnyFaultFailsTheWholeReply) {
  struct Case {
    const char* body;
    const char* message;
  };
  // One bad agent fails the whole reply even after a valid one; defaulted fields still reject an
  // explicit null; an agent array needs its seven leading values and at most eleven; duplicate
  // record keys, trailing text and an empty body all fail.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct MeAgentsResponse"},
      {R"({"agents":[{"id":"a","name":"n"}]})", "missing field `workspace`"},
      {R"({"agents":[{"id":"a","name":"n","workspace":{}},{"name":"n","workspace":{}}]})", "missing field `id`"},
      {R"({"agents":[{"id":"a","name":"n","workspace":{},"grantedVia":null}]})",
       "invalid type: null, expected a string"},
      {R"({"agents":[{"id":"a","name":"n","workspace":{},"privateSkills":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"agents":null})", "invalid type: null, expected a sequence"},
      {R"({"agents":[{"id":"a","name":"n","name":"n","workspace":{}}]})", "duplicate field `name`"},
      {R"({"agents":[{"id":"a","name":"n","workspace":[]}]})",
       "invalid length 0, expected struct AgentWorkspace with 7 elements"},
      {R"({"agents":[{"id":"a","name":"n","workspace":["s","a","i","u","t","b"]}]})",
       "invalid length 6, expected struct AgentWorkspace with 7 elements"},
      {R"({"agents":[{"id":"a","name":"n","workspace":"soul"}]})",
       "invalid type: string \"soul\", expected struct AgentWorkspace"},
      {R"({"agents":[["a","n",null,null,null,null]]})", "invalid length 6, expected struct MeAgent with 11 elements"},
      {R"({"agents":[["a","n",null,null,null,null,{},null,null,"x",[],"extra"]]})",
       "invalid length 12, expected fewer elements in array"},
      {R"({"agents":[{"id":"a","name":"n","workspace":{},"privateSkills":[["s",null]]}]})",
       "invalid length 2, expected struct PrivateSkillRef with 3 elements"},
      {R"({"agents":[{"id":"a","name":"n","workspace":{},"privateSkills":[{"slug":"s"}]}]})",
       "missing field `archiveUrl`"},
      {R"({"agents":[{"id":"a","name":"n","workspace":{"soulMd":1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"agents":[]} x)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = provision::decode_me_agents(c.body);
    ASSERT_FALSE(r) << c.body;
    // A null message means only the failure is checked, not its wording.
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message) << c.body;
    }
  }
}

TEST(ChannelRecords, DefaultsAndFullRecords) {
  auto r = provision::decode_me_channels(R"({"channels":[
      {"id":"c1","platform":"feishu","accountId":"cli_1","appSecret":"s"},
      {"id":"c2","platform":"wecom","accountId":"corp","appSecret":"s2","agentId":"1000002",
       "displayName":"Bot","verificationToken":"vt","encryptKey":"ek","connectionMode":"webhook",
       "isDefault":true,"accessPolicy":"open","allowList":["u1","u2"],"more":{"x":[]}},
      ["c3","dingtalk","key","sec"]
    ]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->channels.size(), 3u);
  const auto& a = r->channels[0];
  EXPECT_EQ(a.platform, "feishu");
  EXPECT_EQ(a.account_id, "cli_1");
  // Absent connectionMode, accessPolicy, isDefault and allowList fall back to "websocket",
  // "whitelist", false and an empty list.
  EXPECT_EQ(a.connection_mode, "websocket");
  EXPECT_FALSE(a.is_default);
  EXPECT_EQ(a.access_policy, "whitelist");
  EXPECT_TRUE(a.allow_list.empty());
  EXPECT_FALSE(a.agent_id);
  const auto& b = r->channels[1];
  EXPECT_EQ(b.agent_id, "1000002");
  EXPECT_EQ(b.display_name, "Bot");
  EXPECT_EQ(b.verification_token, "vt");
  EXPECT_EQ(b.encrypt_key, "ek");
  EXPECT_EQ(b.connection_mode, "webhook");
  EXPECT_TRUE(b.is_default);
  EXPECT_EQ(b.access_policy, "open");
  EXPECT_EQ(b.allow_list, (std::vector<std::string>{"u1", "u2"}));
  const auto& c = r->channels[2];  // array form with the four required values
  EXPECT_EQ(c.app_secret, "sec");
  EXPECT_EQ(c.connection_mode, "websocket");

  for (const char* body : {"{}", "[]"}) {
    auto empty = provision::decode_me_channels(body);
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->channels.empty());
  }
  // The default helpers return exactly the values decoding fell back to above.
  EXPECT_EQ(provision::default_granted_via(), "unknown");
  EXPECT_EQ(provision::default_access_policy(), "whitelist");
  EXPECT_EQ(provision::default_connection_mode(), "websocket");
}

TEST(ChannelRecords, AnyFaultFailsTheWholeReply) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Defaulted fields still reject null and wrong types, a three-value array fails against the
  // twelve-field struct, and a map where a sequence belongs is an error.
  const Case cases[] = {
      {R"({"channels":[{"id":"c","platform":"feishu","accountId":"a"}]})", "missing field `appSecret`"},
      {R"({"channels":[{"id":"c","platform":"feishu","accountId":"a","appSecret":"s","isDefault":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"channels":[{"id":"c","platform":"feishu","accountId":"a","appSecret":"s","isDefault":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"channels":[{"id":"c","platform":"feishu","accountId":"a","appSecret":"s","allowList":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"channels":[{"id":"c","platform":"feishu","accountId":"a","appSecret":"s","connectionMode":null}]})",
       "invalid type: null, expected a string"},
      {R"({"channels":[["c","feishu","a"]]})", "invalid length 3, expected struct MeChannel with 12 elements"},
      {R"({"channels":[{"id":"c","platform":"feishu","accountId":"a","appSecret":"s","appSecret":"s"}]})",
       "duplicate field `appSecret`"},
      {R"({"channels":{}})", "invalid type: map, expected a sequence"},
      {R"("channels")", "invalid type: string \"channels\", expected struct MeChannelsResponse"},
  };
  for (const auto& c : cases) {
    auto r = provision::decode_me_channels(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // A key the record does not have may repeat.
  EXPECT_TRUE(provision::decode_me_channels(R"({"x":1,"x":2,"channels":[]})"));
}

TEST(ChannelRecords, DecodeFailureReadsAsTheClientsBodyError) {
  auto r = provision::decode_me_channels("null");
  ASSERT_FALSE(r);
  // The decoder's message becomes the source of a Decode-kind error, so text() gives the generic
  // body wording while the detail stays in source.
  auto e = provision::decode_failure(r.error());
  EXPECT_EQ(e.kind, korvel_openclaw_runtime::http::HttpError::Kind::Decode);
  EXPECT_EQ(e.text(), "error decoding response body");
  EXPECT_EQ(e.source, "invalid type: null, expected struct MeChannelsResponse");
}
