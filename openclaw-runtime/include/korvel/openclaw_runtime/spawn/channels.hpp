#pragma once

// The user's messaging channels in the runtime's configuration document, and
// the runtime plugins that serve their platforms.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/provision.hpp"

namespace korvel_openclaw_runtime::spawn {

// One object per platform (sorted), or nothing when there is no channel.
std::optional<nlohmann::json> build_channels_config_block(const provision::MeChannelsResponse* reply);

// True when the runtime rooted beside `entry_script` carries a copy of the
// plugin whose name, version, id and entry file all match.
bool packaged_channel_plugin_matches(const std::filesystem::path& entry_script, std::string_view plugin_id,
                                     std::string_view install_spec);

// For each distinct channel plugin: keep a matching packaged copy, refuse a
// keyed runtime without one, else run the runtime's plugin installer. An
// installer still running when `stop` fires is killed and reaped, and the call
// returns at once.
error::Result<void> ensure_channel_plugins_installed(const std::filesystem::path& node,
                                                     const std::filesystem::path& entry_script,
                                                     const std::filesystem::path& config_path,
                                                     const std::vector<provision::MeChannel>& channels,
                                                     std::string_view child_path, std::stop_token stop = {});

}  // namespace korvel_openclaw_runtime::spawn
