#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::spawn {

// Whether an OpenClaw runtime is "keyed" (2026.10 and newer): keyed runtimes
// take the owner-based agent configuration, carry their channel plugins, get
// the long readiness deadline and the legacy-history migration.
//
// `version` is the installed runtime's version; "dev" marks a developer
// checkout, whose version is then read from the "package.json" beside
// `entry_script_path`. Only that read can fail, with
// "dev runtime package version is required for agent config".
error::Result<bool> runtime_uses_keyed_agents(std::string_view version,
                                              const std::filesystem::path& entry_script_path);

// The rule on a version text alone ("dev" is not special here): leading "v"s
// are dropped, then major > 2026, or major 2026 with a minor of at least 10.
// Pieces that do not read as unsigned numbers count as major 0 / no minor.
bool version_is_keyed(std::string_view version);

// The first two numbers of a version text: every leading "v" removed, then the
// first two "."-separated pieces read as unsigned 32-bit decimals (one leading
// "+" allowed, nothing else). Major is 0 when its piece does not read; minor is
// none when its piece is missing or does not read.
struct MajorMinor {
  std::uint32_t major = 0;
  std::optional<std::uint32_t> minor;
};
MajorMinor major_minor(std::string_view version);

}  // namespace korvel_openclaw_runtime::spawn
