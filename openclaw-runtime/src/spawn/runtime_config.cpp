/*
 * Builds the runtime's JSON configuration: a gateway block with the token and allowed origins, a
 * plugins block, a fixed model catalogue, and the optional agents and channels blocks. For keyed
 * runtimes it then adjusts gateway, model defaults and meta, and passes the whole document through
 * the keyed-agents rewrite. It also serialises the result to two-space text.
 */
#include "korvel/openclaw_runtime/spawn/runtime_config.hpp"

#include <array>

#include "korvel/common/log.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/page_origin.hpp"
#include "korvel/openclaw_runtime/spawn/keyed_agents.hpp"
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"

namespace korvel_openclaw_runtime::spawn {
namespace {

using Json = nlohmann::json;

// Only these server keys are copied into an agent entry; any other key is logged and dropped.
constexpr std::array<std::string_view, 18> kAllowedAgentKeys = {
    "model",         "tools",         "skills",           "params",          "default",
    "sandbox",       "runtime",       "agentDir",         "workspace",       "subagents",
    "contextTokens", "contextLimits", "verboseDefault",   "thinkingDefault", "fastModeDefault",
    "reasoningDefault", "toolProgressDetail", "systemPromptOverride"};

bool is_allowed_agent_key(const std::string& key) {
  for (auto allowed : kAllowedAgentKeys) {
    if (key == allowed) return true;
  }
  return false;
}

Json skip_optional_bootstrap_files() { return Json::array({"SOUL.md", "USER.md", "HEARTBEAT.md", "IDENTITY.md"}); }

// The workspace is agents_home/id. "default" is set only when the reply's default id equals this
// agent's id.
Json agent_entry(const std::filesystem::path& agents_home, const provision::MeAgent& agent,
                 const std::optional<std::string>& default_id) {
  Json entry = Json::object();
  entry["id"] = agent.id;
  entry["name"] = agent.name;
  // Path bytes that are not UTF-8 become U+FFFD so the document always serialises.
  entry["workspace"] = korvel_common::text::lossy_utf8((agents_home / agent.id).string());
  if (default_id && *default_id == agent.id) entry["default"] = true;
  if (agent.config.is_object()) {
    for (const auto& [key, value] : agent.config.items()) {  // sorted key order
      if (key == "id" || key == "name") continue;
      // Allowed keys are written after the derived fields, so a config "workspace" or "default"
      // replaces them. Example: {"workspace":"/x"} leaves "/x".
      if (is_allowed_agent_key(key)) {
        entry[key] = value;
      } else {
        korvel_common::log::line("[agent_sync] skip unknown AgentEntry key: " + key +
                                 " (server payload \xE6\xBC\x82\xE7\xA7\xBB?)");
      }
    }
  }
  return entry;
}

// Both insecure control-UI flags start true; keyed runtimes erase them in apply_keyed_changes.
Json gateway_block(std::string_view token) {
  Json origins = Json::array();
  for (const auto& origin : page_origin::allowed_origins()) origins.push_back(origin);
  return Json{{"mode", "local"},
              {"auth", Json{{"token", std::string(token)}}},
              {"controlUi", Json{{"dangerouslyDisableDeviceAuth", true},
                                 {"allowInsecureAuth", true},
                                 {"allowedOrigins", std::move(origins)}}}};
}

Json plugins_block(std::vector<std::string> allow_list) {
  Json allow = Json::array();
  for (auto& id : allow_list) allow.push_back(std::move(id));
  return Json{{"entries", Json{{"korvel-llm-proxy", Json{{"enabled", true}}}}}, {"allow", std::move(allow)}};
}

// "reasoning" is present only when true, never as false.
Json model(const char* id, const char* name, bool reasoning, std::int64_t context_window) {
  Json m{{"id", id}, {"name", name}, {"input", Json::array({"text"})}, {"contextWindow", context_window}};
  if (reasoning) m["reasoning"] = true;
  return m;
}

Json models_block() {
  Json models = Json::array({model("deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000),
                             model("deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000),
                             model("deepseek-chat", "DeepSeek Chat", false, 131072),
                             model("deepseek-reasoner", "DeepSeek Reasoner", true, 131072)});
  return Json{{"providers",
               Json{{"deepseek", Json{{"api", "openai-completions"},
                                      {"baseUrl", std::string(kDeepseekBaseUrl)},
                                      {"models", std::move(models)}}}}}};
}

std::unexpected<ChainedError> fail(const char* text) { return std::unexpected(ChainedError::msg(text)); }

// controlUi exists from gateway_block. The primary model is "provider/model", e.g. provider "p"
// and model "m" give "p/m", or the fallback when there is no default. defaults.model and meta are
// replaced whole, not merged.
error::Result<void> apply_keyed_changes(Json& document, const llm_config::EnterpriseDefaultLlm* default_llm) {
  Json& control_ui = document["gateway"]["controlUi"];
  control_ui.erase("allowInsecureAuth");
  control_ui.erase("dangerouslyDisableDeviceAuth");

  std::string primary = default_llm ? default_llm->provider + "/" + default_llm->model
                                    : std::string(kFallbackPrimaryModel);
  if (!document.contains("agents")) document["agents"] = Json::object();
  Json& agents = document["agents"];
  if (!agents.is_object()) return fail("agents must be an object");
  if (!agents.contains("defaults")) agents["defaults"] = Json::object();
  Json& defaults = agents["defaults"];
  if (!defaults.is_object()) return fail("agents defaults must be an object");
  defaults["model"] = Json{{"primary", primary}};
  document["meta"] = Json{{"migration", Json{{"utilityModelSeparation", true}}}};
  return {};
}

}  // namespace

// No reply, or an empty agent list, leaves the document without "agents", and the keyed rewrite
// then returns early.
std::optional<Json> build_agents_config_block(const std::filesystem::path& agents_home,
                                              const provision::MeAgentsResponse* reply) {
  if (reply == nullptr || reply->agents.empty()) return std::nullopt;
  Json list = Json::array();
  for (const auto& agent : reply->agents) list.push_back(agent_entry(agents_home, agent, reply->default_agent));
  return Json{{"defaults", Json{{"skipOptionalBootstrapFiles", skip_optional_bootstrap_files()}}},
              {"list", std::move(list)}};
}

// The keyed changes run before the rewrite, so agents.defaults exists when it reconciles the
// surfaces. With no previous owner, existing references are never moved, only missing ones filled.
error::Result<Json> build_runtime_config(std::string_view gateway_token, std::vector<std::string> plugin_allow_list,
                                         std::optional<Json> agents_block, std::optional<Json> channels_block,
                                         const llm_config::EnterpriseDefaultLlm* default_llm,
                                         std::string_view version, const std::filesystem::path& entry_script) {
  Json document = Json::object();
  document["gateway"] = gateway_block(gateway_token);
  document["plugins"] = plugins_block(std::move(plugin_allow_list));
  document["models"] = models_block();
  if (agents_block) document["agents"] = std::move(*agents_block);
  if (channels_block) document["channels"] = std::move(*channels_block);

  auto keyed = runtime_uses_keyed_agents(version, entry_script);
  if (!keyed) return std::unexpected(keyed.error());
  if (*keyed) {
    if (auto r = apply_keyed_changes(document, default_llm); !r) return std::unexpected(r.error());
  }
  if (auto r = adapt_agent_config_with_previous_owner(document, version, entry_script, std::nullopt); !r) {
    return std::unexpected(r.error());
  }
  return document;
}

// dump throws on strings that are not valid UTF-8, which is why the workspace path is made lossy.
std::string serialize_runtime_config(const Json& document) {
  // nlohmann::json keeps object keys sorted by byte value; dump(2) gives the
  // two-space layout and keeps UTF-8 as it is.
  return document.dump(2);
}

}  // namespace korvel_openclaw_runtime::spawn
