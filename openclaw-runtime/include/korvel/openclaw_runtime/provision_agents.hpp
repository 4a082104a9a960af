#pragma once

// The user's agents: fetched afresh at every spawn and laid out in the agents
// home, one directory per agent with its workspace files and private skills.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/provision.hpp"
#include "korvel/openclaw_runtime/requests.hpp"

namespace korvel_openclaw_runtime::provision {

namespace fs = std::filesystem;
using error::Result;

// Fetches the user's agents and writes each one's workspace files and private
// skills under `agents_home`. Best effort: a blank JWT, a failed request, a
// non-2xx status or an undecodable reply give none after one log line; one
// agent's failed files or skills are logged and the rest go on. Errors only
// when the client cannot be built or the agents home cannot be created.
//
// An agent whose id could not be one directory name inside the agents home
// (empty, ".", "..", holding "/" or NUL) is refused: nothing is written or
// installed for it, it is left out of the returned reply, and one line names it.
//
// `stop` abandons the step at its next request: no further private skills are
// installed and no further agents are written.
Result<std::optional<MeAgentsResponse>> sync_user_agents(
    std::string_view jwt, std::string_view core_base_url, const std::optional<std::string>& enterprise_id,
    const fs::path& agents_home, std::stop_token stop,
    std::chrono::milliseconds timeout = requests::kUserRequestTimeout);

// Whether an agent id names exactly one directory inside the agents home.
bool is_safe_agent_id(std::string_view id);

// Writes the agent's seven workspace files (those it sends; IDENTITY.md and
// TOOLS.md always) into <agents_home>/<id>, each only when its text changed.
// Stops at the first file that cannot be written.
Result<void> write_agent_workspace(const fs::path& agents_home, const MeAgent& agent);

// Writes `content` to `path` unless the file already holds exactly that text,
// so that unchanged files keep their modification time.
Result<void> write_if_changed(const fs::path& path, std::string_view content);

// <user_root>/openclaw-agents
fs::path default_agents_home(const fs::path& user_root);

// The identity text written when the back end sends none.
std::string generated_identity(const MeAgent& agent);

// The content of TOOLS.md: the tools text, then the block describing this
// machine (operating system and processor of the build, TZ, user name), read
// from the environment at each call.
std::string tools_md_content(const std::optional<std::string>& tools_md);

// "linux / x86_64" for this build: the operating system and processor it was
// compiled for.
std::string build_os_and_arch();

}  // namespace korvel_openclaw_runtime::provision
