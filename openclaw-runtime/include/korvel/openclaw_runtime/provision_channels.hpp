#pragma once

// The user's messaging channels: fetched afresh at every spawn, never stored.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/provision.hpp"
#include "korvel/openclaw_runtime/requests.hpp"

namespace korvel_openclaw_runtime::provision {

// Fetches the user's channels. Best effort: a blank JWT gives none silently; a
// failed request, a non-2xx status or an undecodable reply give none after one
// log line. The only error is a client that cannot be built. `stop` abandons
// the request at once.
error::Result<std::optional<MeChannelsResponse>> sync_user_channels(
    std::string_view jwt, std::string_view core_base_url, const std::optional<std::string>& enterprise_id,
    std::stop_token stop, std::chrono::milliseconds timeout = requests::kUserRequestTimeout);

// The runtime plugin serving a channel platform: "feishu" -> "feishu",
// "wecom" -> "wecom-openclaw-plugin", anything else none (exact match).
std::optional<std::string_view> channel_plugin_manifest_id(std::string_view platform);

}  // namespace korvel_openclaw_runtime::provision
