// The runtime's configuration document, compared as text so that key order,
// layout and every fixed value are checked at once.

#include <gtest/gtest.h>

#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/spawn/channels.hpp"
#include "korvel/openclaw_runtime/spawn/runtime_config.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace spawn = korvel_openclaw_runtime::spawn;
namespace provision = korvel_openclaw_runtime::provision;
using korvel_openclaw_runtime::llm_config::EnterpriseDefaultLlm;
using korvel_test_support::StderrCapture;
using Json = nlohmann::json;

namespace {

// Turns a json_record decode result into the value itself, or throws a runtime_error carrying the
// decode message, so a fixture that fails to decode stops the test with that message instead of
// going on with no reply.
template <class T>
T decode(const std::string& text) {
  auto r = korvel_common::json_record::decode<T>(text);
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}

// Only passed through as the last argument of build_runtime_config; for version "dev" the code
// looks at a package.json beside the entry, as DeveloperCheckoutNeedsPackageVersion shows.
const std::filesystem::path kEntry = "/opt/runtime/openclaw.mjs";
// Each agent's workspace becomes this directory joined with the agent id, e.g. "a1" gives
// ".../openclaw-agents/a1" in the expected lists.
const std::filesystem::path kAgentsHome = "/home/u/.korvel/users/0011223344556677/openclaw-agents";

// Gateway block for the older versions used here ("2026.9.1", "2026.9.30", "v2026.9"). Like every
// fragment, it starts with a two-space indent and ends with "},\n", so the expected documents are
// built by joining fragments in sorted key order.
const std::string kGatewayOlder = R"(  "gateway": {
    "auth": {
      "token": "TOKEN"
    },
    "controlUi": {
      "allowInsecureAuth": true,
      "allowedOrigins": [
        "korvel-app://localhost",
        "http://korvel-app.localhost",
        "https://korvel-app.localhost"
      ],
      "dangerouslyDisableDeviceAuth": true
    },
    "mode": "local"
  },
)";

// Gateway block for the keyed versions ("2026.10.0", "v2026.12"): controlUi keeps only
// allowedOrigins, without the two auth flags of kGatewayOlder.
const std::string kGatewayKeyed = R"(  "gateway": {
    "auth": {
      "token": "TOKEN"
    },
    "controlUi": {
      "allowedOrigins": [
        "korvel-app://localhost",
        "http://korvel-app.localhost",
        "https://korvel-app.localhost"
      ]
    },
    "mode": "local"
  },
)";

// The channels block of kChannelsReply, as both runtimes write it.
const std::string kChannels = R"(  "channels": {
    "feishu": {
      "accounts": {
        "app1": {
          "appId": "app1",
          "appSecret": "s1",
          "encryptKey": "ek"
        }
      },
      "allowFrom": [
        "u1",
        "u2"
      ],
      "connectionMode": "websocket",
      "defaultAccount": "app1",
      "domain": "feishu",
      "enabled": true
    },
    "wecom": {
      "accounts": {
        "corp1": {
          "agentId": 1000002,
          "corpId": "corp1",
          "corpSecret": "s2"
        }
      },
      "allowFrom": [
        "*"
      ],
      "connectionMode": "websocket",
      "defaultAccount": "corp1",
      "domain": "wecom",
      "enabled": true
    }
  },
)";

// Appears in every expected document, with or without a default model, so the provider list does
// not depend on the llm argument.
const std::string kModels = R"(  "models": {
    "providers": {
      "deepseek": {
        "api": "openai-completions",
        "baseUrl": "https://api.deepseek.com/v1",
        "models": [
          {
            "contextWindow": 1000000,
            "id": "deepseek-v4-pro",
            "input": [
              "text"
            ],
            "name": "DeepSeek V4 Pro",
            "reasoning": true
          },
          {
            "contextWindow": 1000000,
            "id": "deepseek-v4-flash",
            "input": [
              "text"
            ],
            "name": "DeepSeek V4 Flash",
            "reasoning": true
          },
          {
            "contextWindow": 131072,
            "id": "deepseek-chat",
            "input": [
              "text"
            ],
            "name": "DeepSeek Chat"
          },
          {
            "contextWindow": 131072,
            "id": "deepseek-reasoner",
            "input": [
              "text"
            ],
            "name": "DeepSeek Reasoner",
            "reasoning": true
          }
        ]
      }
    }
  },
)";

// "a2" is the default owner. a1's config keeps "model", drops "id" and "name" without a log line
// (the entry still reads "a1"/"Alpha"), and drops "zeta" and "alpha" with one log line each.
const std::string kAgentsReply = R"({"default": "a2", "agents": [
  {"id": "a1", "name": "Alpha", "workspace": {}, "config": {"model": "m", "zeta": 1, "id": "x", "name": "y", "alpha": [2]}},
  {"id": "a2", "name": "Beta", "workspace": {}}
]})";

// Compared with kChannels: the string agentId "1000002" becomes the number 1000002,
// "all-enterprise" turns allowList ["x"] into ["*"], ["u2","u1","u2"] becomes ["u1","u2"], the
// empty verificationToken is not written, and feishu is listed before wecom.
const std::string kChannelsReply = R"({"channels": [
  {"id": "c1", "platform": "wecom", "accountId": "corp1", "appSecret": "s2", "agentId": "1000002", "accessPolicy": "all-enterprise", "allowList": ["x"]},
  {"id": "c2", "platform": "feishu", "accountId": "app1", "appSecret": "s1", "allowList": ["u2", "u1", "u2"], "encryptKey": "ek", "verificationToken": ""}
]})";

// A missing reply gives a null pointer to its block builder; a present reply, even an empty one,
// is decoded and passed by address.
std::string build(const std::string& version, const std::optional<std::string>& agents,
                  const std::optional<std::string>& channels, const EnterpriseDefaultLlm* llm) {
  std::optional<provision::MeAgentsResponse> agents_reply;
  if (agents) agents_reply = decode<provision::MeAgentsResponse>(*agents);
  std::optional<provision::MeChannelsResponse> channels_reply;
  if (channels) channels_reply = decode<provision::MeChannelsResponse>(*channels);
  std::vector<std::string> allow = {"korvel-llm-proxy"};
  // Any channels reply, even an empty list, adds the two channel plugins to the allow list;
  // without one only the proxy plugin is allowed.
  if (channels) allow = {"korvel-llm-proxy", "wecom-openclaw-plugin", "feishu"};
  auto document = spawn::build_runtime_config(
      "TOKEN", allow, spawn::build_agents_config_block(kAgentsHome, agents_reply ? &*agents_reply : nullptr),
      spawn::build_channels_config_block(channels_reply ? &*channels_reply : nullptr), llm, version, kEntry);
  // Throwing with the full error text makes a failed build show its reason in the test output
  // instead of a bare mismatch.
  if (!document) throw std::runtime_error(document.error().full());
  return spawn::serialize_runtime_config(*document);
}

}  // namespace

// Without replies an older runtime gets no agents block and no meta block; the leading "v" of
// "v2026.9" still counts as an older version.
TEST(RuntimeConfig, OlderRuntimeWithoutAgentsOrChannels) {
  const std::string expected = R"({
)" + kGatewayOlder + kModels + R"(  "plugins": {
    "allow": [
      "korvel-llm-proxy"
    ],
    "entries": {
      "korvel-llm-proxy": {
        "enabled": true
      }
    }
  }
})";
  EXPECT_EQ(build("2026.9.1", std::nullopt, std::nullopt, nullptr), expected);
  // Empty replies give neither block.
  auto document = Json::parse(build("v2026.9", R"({"agents": []})", R"({"channels": []})", nullptr));
  EXPECT_FALSE(document.contains("agents"));
  EXPECT_FALSE(document.contains("channels"));
}

TEST(RuntimeConfig, OlderRuntimeWithAgentsAndChannels) {
  // The capture must exist before build runs, or the skip lines would not be recorded.
  StderrCapture log;
  const std::string expected = R"({
  "agents": {
    "defaults": {
      "skipOptionalBootstrapFiles": [
        "SOUL.md",
        "USER.md",
        "HEARTBEAT.md",
        "IDENTITY.md"
      ]
    },
    "list": [
      {
        "id": "a1",
        "model": "m",
        "name": "Alpha",
        "workspace": "/home/u/.korvel/users/0011223344556677/openclaw-agents/a1"
      },
      {
        "default": true,
        "id": "a2",
        "name": "Beta",
        "workspace": "/home/u/.korvel/users/0011223344556677/openclaw-agents/a2"
      }
    ]
  },
)" + kChannels + kGatewayOlder + kModels + R"(  "plugins": {
    "allow": [
      "korvel-llm-proxy",
      "wecom-openclaw-plugin",
      "feishu"
    ],
    "entries": {
      "korvel-llm-proxy": {
        "enabled": true
      }
    }
  }
})";
  // "2026.9.30" is still older: agents go in a "list" with "default": true on the owner, and no
  // bindings or talk block is written.
  EXPECT_EQ(build("2026.9.30", kAgentsReply, kChannelsReply, nullptr), expected);
  // Unknown config keys are dropped with one line each, in sorted key order;
  // "id" and "name" go silently.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[agent_sync] skip unknown AgentEntry key: alpha (server payload 漂移?)",
                             "[agent_sync] skip unknown AgentEntry key: zeta (server payload 漂移?)"}));
}

// A keyed version adds agents.defaults.model.primary and meta.migration even when no agents reply
// is given.
TEST(RuntimeConfig, KeyedRuntimeWithoutAgentsOrChannels) {
  const std::string expected = R"({
  "agents": {
    "defaults": {
      "model": {
        "primary": "openai/gpt-6-astra"
      }
    }
  },
)" + kGatewayKeyed + R"(  "meta": {
    "migration": {
      "utilityModelSeparation": true
    }
  },
)" + kModels + R"(  "plugins": {
    "allow": [
      "korvel-llm-proxy"
    ],
    "entries": {
      "korvel-llm-proxy": {
        "enabled": true
      }
    }
  }
})";
  EXPECT_EQ(build("2026.10.0", std::nullopt, std::nullopt, nullptr), expected);
}

// The default owner "a2" is repeated in authInheritance, heartbeat, sessionStore, systemAgent and
// talk, and gets one binding per channel with accountId "*"; agents are keyed by id under
// "entries", with "ownership": "explicit".
TEST(RuntimeConfig, KeyedRuntimeWithAgentsChannelsAndDefaultModel) {
  const std::string expected = R"({
  "agents": {
    "defaults": {
      "authInheritance": {
        "agentId": "a2"
      },
      "heartbeat": {
        "agentId": "a2"
      },
      "model": {
        "primary": "deepseek/deepseek-chat"
      },
      "sessionStore": {
        "agentId": "a2"
      },
      "skipOptionalBootstrapFiles": [
        "SOUL.md",
        "USER.md",
        "HEARTBEAT.md",
        "IDENTITY.md"
      ],
      "systemAgent": {
        "agentId": "a2"
      }
    },
    "entries": {
      "a1": {
        "model": "m",
        "name": "Alpha",
        "workspace": "/home/u/.korvel/users/0011223344556677/openclaw-agents/a1"
      },
      "a2": {
        "name": "Beta",
        "workspace": "/home/u/.korvel/users/0011223344556677/openclaw-agents/a2"
      }
    },
    "ownership": "explicit"
  },
  "bindings": [
    {
      "agentId": "a2",
      "match": {
        "accountId": "*",
        "channel": "feishu"
      }
    },
    {
      "agentId": "a2",
      "match": {
        "accountId": "*",
        "channel": "wecom"
      }
    }
  ],
)" + kChannels + kGatewayKeyed + R"(  "meta": {
    "migration": {
      "utilityModelSeparation": true
    }
  },
)" + kModels + R"(  "plugins": {
    "allow": [
      "korvel-llm-proxy",
      "wecom-openclaw-plugin",
      "feishu"
    ],
    "entries": {
      "korvel-llm-proxy": {
        "enabled": true
      }
    }
  },
  "talk": {
    "agentId": "a2"
  }
})";
  // Provider and model are joined as "deepseek/deepseek-chat" for defaults.model.primary.
  EnterpriseDefaultLlm llm{"deepseek", "deepseek-chat"};
  EXPECT_EQ(build("v2026.12", kAgentsReply, kChannelsReply, &llm), expected);
}

// An object config is laid over the computed entry, so "workspace": 5 and "default": false replace
// the built values; a string, array or null config is ignored without a log line.
TEST(RuntimeConfig, AgentConfigOverridesAndNonObjects) {
  StderrCapture log;
  auto reply = decode<provision::MeAgentsResponse>(R"({"default": "nobody", "agents": [
    {"id": "a", "name": "A", "workspace": {}, "config": {"workspace": 5, "default": false, "tools": {"x": [1]}}},
    {"id": "b", "name": "B", "workspace": {}, "config": "text"},
    {"id": "c", "name": "C", "workspace": {}, "config": [1]},
    {"id": "d", "name": "D", "workspace": {}, "config": null}]})");
  // The default "nobody" matches no agent, so no entry may get "default".
  auto block = spawn::build_agents_config_block("/h", &reply);
  ASSERT_TRUE(block);
  const Json& list = (*block)["list"];
  EXPECT_EQ(list[0].dump(), R"({"default":false,"id":"a","name":"A","tools":{"x":[1]},"workspace":5})");
  for (int i = 1; i < 4; ++i) {
    // Entries b, c and d keep only id, name and workspace.
    EXPECT_EQ(list[i].size(), 3u) << list[i].dump();
    EXPECT_FALSE(list[i].contains("default"));
  }
  EXPECT_EQ(log.text(), "");
  // A null reply gives an empty block, not an empty list.
  EXPECT_FALSE(spawn::build_agents_config_block("/h", nullptr));
}

// The 0xFF byte in the home path is replaced by the UTF-8 replacement character EF BF BD, so
// nlohmann's dump, which throws on invalid UTF-8 by default, succeeds.
TEST(RuntimeConfig, WorkspacePathBytesThatAreNotUtf8AreReplaced) {
  auto reply = decode<provision::MeAgentsResponse>(R"({"agents": [{"id": "a", "name": "A", "workspace": {}}]})");
  auto block = spawn::build_agents_config_block(std::string("/h\xFF"), &reply);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["list"][0]["workspace"], "/h\xEF\xBF\xBD/a");
  EXPECT_NO_THROW((void)block->dump());
}

// For version "dev" the version is read from package.json next to the entry; a file without
// "version" fails the build.
TEST(RuntimeConfig, DeveloperCheckoutNeedsPackageVersion) {
  korvel_test_support::TempDir dir;
  auto entry = dir / "openclaw.mjs";
  korvel_test_support::write_file(dir / "package.json", R"({"name": "openclaw"})");
  auto document = spawn::build_runtime_config("T", {"korvel-llm-proxy"}, std::nullopt, std::nullopt, nullptr,
                                               "dev", entry);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().full(), "dev runtime package version is required for agent config");

  // With "2026.11.0" in package.json the build succeeds and takes the keyed form, shown by the
  // meta block.
  korvel_test_support::write_file(dir / "package.json", R"({"version": "2026.11.0"})");
  document = spawn::build_runtime_config("T", {"korvel-llm-proxy"}, std::nullopt, std::nullopt, nullptr, "dev",
                                         entry);
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->contains("meta"));
}

// Each roster below is rejected when the version is keyed ("2026.10"), with its error text passed
// through unchanged to the build's error.
TEST(RuntimeConfig, KeyedRosterFailuresReachTheBuild) {
  struct Case {
    const char* agents;
    const char* message;
  };
  // The cases are: two agents without a default, a retired systemPromptOverride key, a blank id "
  // ", one "default" id shared by two agents, and two agents with the same id.
  const Case cases[] = {
      {R"({"agents": [{"id": "a", "name": "A", "workspace": {}}, {"id": "b", "name": "B", "workspace": {}}]})",
       "multi-agent roster requires an explicit default owner from Core"},
      {R"({"agents": [{"id": "a", "name": "A", "workspace": {}, "config": {"systemPromptOverride": "x"}}]})",
       "systemPromptOverride is retired; migrate the authored prompt to Core SOUL.md before upgrading"},
      {R"({"agents": [{"id": " ", "name": "A", "workspace": {}}]})", "agent roster id is required"},
      {R"({"default": "a", "agents": [{"id": "a", "name": "A", "workspace": {}}, {"id": "a", "name": "B", "workspace": {}}]})",
       "agent roster has multiple default owners"},
      {R"({"agents": [{"id": "a", "name": "A", "workspace": {}, "config": {"default": true}}, {"id": "a", "name": "B", "workspace": {}}]})",
       "agent roster contains duplicate ids"},
  };
  for (const auto& c : cases) {
    auto reply = decode<provision::MeAgentsResponse>(c.agents);
    auto document = spawn::build_runtime_config("T", {"korvel-llm-proxy"},
                                                spawn::build_agents_config_block("/h", &reply), std::nullopt,
                                                nullptr, "2026.10", kEntry);
    ASSERT_FALSE(document) << c.agents;
    EXPECT_EQ(document.error().full(), c.message) << c.agents;
    // An older runtime takes the same list as it is.
    EXPECT_TRUE(spawn::build_runtime_config("T", {}, spawn::build_agents_config_block("/h", &reply), std::nullopt,
                                            nullptr, "2026.9", kEntry));
  }
}
