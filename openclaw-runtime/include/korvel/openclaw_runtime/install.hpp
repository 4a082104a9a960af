#pragma once

// The runtime installer: gives one start a directory holding a runnable
// OpenClaw runtime and the version it holds. In order it takes a developer
// checkout named by KORVEL_OPENCLAW_DEV_PATH, else asks the back end's manifest
// which version to run (falling back to the newest installed version when the
// manifest cannot be had), reuses that version's directory when its ".sha256"
// marker matches, and otherwise downloads, verifies and unpacks the archive.
// Everything it knows between starts lives in the install root on disk.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/manifest.hpp"

namespace korvel_openclaw_runtime::download {

namespace fs = std::filesystem;
using error::Result;

struct InstalledRuntime {
  fs::path dir;         // the version's install directory, or the developer checkout root
  std::string version;  // the manifest's version, the fallen-back directory's name, or "dev"
};

// The "compat" query value of the manifest request.
inline constexpr std::string_view kManifestCompat = "korvel-desktop-2026.10";

// Runs the whole installer. Every report goes to `progress`; a success ends with
// exactly one "done" report, a failure sends none. `stop` abandons the start at
// its next wait (the manifest reply, the archive reply, each chunk), leaving the
// partial archive for the next start.
Result<InstalledRuntime> ensure_installed_impl(std::string_view jwt, std::string_view core_base_url,
                                               const std::optional<ProgressCallback>& progress,
                                               std::stop_token stop);

// GET <api base>/platform/openclaw-runtime/mac_intel/manifest?compat=... with
// the JWT as Bearer token. A manifest whose version cannot name one directory,
// or whose archive type cannot be part of a file name, is refused like any
// other invalid manifest ("parse manifest").
Result<RemoteManifest> fetch_manifest(std::string_view jwt, std::string_view core_base_url,
                                      std::stop_token stop);

// The value of KORVEL_OPENCLAW_DEV_PATH exactly as set (also when empty), when
// it is set and valid UTF-8; else nothing.
std::vector<fs::path> collect_dev_candidates();

// The installed version directory (holding "openclaw.mjs") modified last, with
// its name as text; nothing when there is none or the install root cannot be
// read. Never fails.
std::optional<std::pair<fs::path, std::string>> latest_installed_runtime();

// Why a manifest's version or archive type cannot be used as names on disk
// (the version names one directory of the install root, both form the partial
// archive's file name), or nothing when both can.
std::optional<std::string> manifest_name_problem(const RemoteManifest& manifest);

}  // namespace korvel_openclaw_runtime::download
