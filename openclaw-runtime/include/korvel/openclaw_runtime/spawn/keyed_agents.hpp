#pragma once

// Keyed runtimes take a roster of agents keyed by id with exactly one owner
// agent; the agent surfaces, "talk" and the channel bindings name the agent
// they act for. These operations rewrite the configuration document in place
// for such runtimes and leave it alone for older ones.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::spawn {

// Validates the roster in agents.list, picks the owner, moves the list into
// agents.entries and hands the owner to the surfaces, "talk" and "bindings".
// On failure the document is left partly changed; the caller drops it.
error::Result<void> adapt_agent_config_with_previous_owner(nlohmann::json& document,
                                                           std::string_view version,
                                                           const std::filesystem::path& entry_script,
                                                           const std::optional<std::string>& previous_owner);

// Makes `object`'s "agentId" name an authorized agent: absent or null becomes
// the owner; a reference to the previous owner moves to the owner when
// `move_allowed`; anything else outside the roster fails.
error::Result<void> reconcile_owner(nlohmann::json& object, const std::set<std::string>& authorized_ids,
                                    const std::string& owner,
                                    const std::optional<std::string>& previous_owner, bool move_allowed);

}  // namespace korvel_openclaw_runtime::spawn
