#pragma once

// The runtime's configuration document "openclaw.json", rebuilt from scratch on
// every spawn. It is the contract with the runtime and never read back here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/llm_config.hpp"
#include "korvel/openclaw_runtime/provision.hpp"

namespace korvel_openclaw_runtime::spawn {

// The DeepSeek service's public API base handed to the runtime.
inline constexpr std::string_view kDeepseekBaseUrl = "https://api.deepseek.com/v1";
// Primary model of a keyed runtime when the enterprise names none.
inline constexpr std::string_view kFallbackPrimaryModel = "openai/gpt-6-astra";

// {"defaults": {"skipOptionalBootstrapFiles": [...]}, "list": [AgentEntry...]},
// or nothing when there is no reply or it holds no agent. Unknown keys of an
// agent's `config` are dropped with one log line each.
std::optional<nlohmann::json> build_agents_config_block(const std::filesystem::path& agents_home,
                                                        const provision::MeAgentsResponse* reply);

// The whole document: gateway, plugins, models, agents, channels, then the
// changes a keyed runtime needs and its owner roster.
error::Result<nlohmann::json> build_runtime_config(std::string_view gateway_token,
                                                   std::vector<std::string> plugin_allow_list,
                                                   std::optional<nlohmann::json> agents_block,
                                                   std::optional<nlohmann::json> channels_block,
                                                   const llm_config::EnterpriseDefaultLlm* default_llm,
                                                   std::string_view version,
                                                   const std::filesystem::path& entry_script);

// The written form: sorted keys, two-space indent, UTF-8 kept, no final newline.
std::string serialize_runtime_config(const nlohmann::json& document);

}  // namespace korvel_openclaw_runtime::spawn
