#pragma once

#include <filesystem>

namespace korvel_openclaw_runtime::spawn {

// Older builds kept the runtime's ".openclaw" directly in the product home.
// Moves it once into `user_root` (the per-user root of the user being started)
// when that root has no ".openclaw" of its own yet. Never fails: every outcome
// is a log line on standard error or silence, and the start goes on.
void migrate_legacy_openclaw_if_needed(const std::filesystem::path& user_root);

}  // namespace korvel_openclaw_runtime::spawn
