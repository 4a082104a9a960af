#pragma once

// Skill packages: one zip archive from the back end, checked and unpacked into
// a skills home as the directory named after the skill's slug, with the install
// marker ".korvel-store.json" inside; and the reconciliation of the runtime's
// skills home with the user's skills manifest.
//
// Nothing here logs except sync_user_skills; install failures go back to the
// caller, which logs them and goes on with the next skill.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/requests.hpp"

namespace korvel_openclaw_runtime::install {

namespace fs = std::filesystem;
using error::Result;

// The largest skill archive accepted: 64 MiB.
inline constexpr std::uint64_t kMaxSkillArchiveBytes = 67'108'864;
// The most a skill may unpack to, all its files together: 1 GiB. A zip of a
// few megabytes can inflate to far more than any disk holds.
inline constexpr std::uint64_t kMaxSkillUnpackedBytes = 1'073'741'824;

inline constexpr std::string_view kMarkerFileName = ".korvel-store.json";
inline constexpr std::string_view kStoreOrigin = "store";

// ".korvel-store.json": what an install left in a skill directory.
struct InstallMarker {
  std::string slug;
  std::string sha256;  // of the archive as downloaded, 64 lower-case hex digits
  std::string origin;  // "store"

  friend bool operator==(const InstallMarker&, const InstallMarker&) = default;
};

// One skill of the user's skills manifest.
struct SkillManifestEntry {
  std::string slug;
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;
  std::string archive_url;  // absolute, or relative to the per-user base
  std::string origin;       // only exactly "store" makes it a store skill
  std::optional<std::string> agent_template_id;
};

// Limits of one archive download. Production uses the defaults; tests shorten
// them to reach the time-out and the cap quickly.
struct SkillDownloadLimits {
  std::chrono::milliseconds timeout = requests::kSkillArchiveTimeout;
  std::uint64_t max_archive_bytes = kMaxSkillArchiveBytes;
  std::uint64_t max_unpacked_bytes = kMaxSkillUnpackedBytes;
};

// A slug is a non-empty text of ASCII letters, digits, "-" and "_".
bool is_valid_slug(std::string_view slug);

// Downloads the skill's archive (60 s for the whole exchange, the body capped
// at 64 MiB while it arrives), checks its SHA-256 against `expected_sha256` or
// else the reply's "x-archive-sha256" header (ignoring ASCII case), and unpacks
// it into `skills_home`/`slug` with the marker. `stop` abandons the download.
Result<void> install_skill(const fs::path& skills_home, std::string_view slug,
                           const std::optional<std::string>& expected_sha256, std::string_view archive_url,
                           std::string_view jwt, std::string_view core_base_url,
                           const std::optional<std::string>& enterprise_id, std::stop_token stop,
                           const SkillDownloadLimits& limits = {});

// Unpacks a zip held in memory into a temporary directory of the skills home,
// picks the skill's root directory, writes the marker (`sha256`, `origin`) into
// it and moves it into place as `skills_home`/`slug`, replacing an earlier
// install. Entry names that are absolute or climb out are refused; no link,
// permission bit or time is taken from the archive; damaged entry data (a bad
// CRC) fails the install, and so does unpacking more than `max_unpacked_bytes`
// in all ("解压内容超过大小上限: <cap> bytes"), checked as the bytes are
// written. Entry names are read as UTF-8 whatever the process's locale. The
// temporary directory is always removed.
Result<void> extract_into_skills_home(std::string_view archive_bytes, const fs::path& skills_home,
                                      std::string_view slug, std::string_view sha256, std::string_view origin,
                                      std::uint64_t max_unpacked_bytes = kMaxSkillUnpackedBytes);

// The marker of an installed skill, or none when the file is missing,
// unreadable or not a valid marker.
std::optional<InstallMarker> read_marker(const fs::path& skill_dir);

// The marker's file content: pretty-printed, two-space indent, keys in the
// order slug, sha256, origin, no final line feed.
std::string marker_json(const InstallMarker& marker);

// <base>/.openclaw/state/skills
fs::path default_skills_home(const fs::path& base);

// Brings the skills home in line with the user's skills manifest: installs the
// store skills whose marker is missing or names another digest, and removes
// store-marked directories whose slug the manifest no longer lists as a store
// skill. Best effort: request and decoding failures are logged and end the
// step as a success without touching anything; only a client that cannot be
// built and a skills home that cannot be listed are errors. `stop` abandons the
// step at its next request (no further installs, no pruning).
Result<void> sync_user_skills(std::string_view jwt, std::string_view core_base_url,
                              const std::optional<std::string>& enterprise_id, const fs::path& skills_home,
                              std::stop_token stop,
                              std::chrono::milliseconds manifest_timeout = requests::kUserRequestTimeout);

}  // namespace korvel_openclaw_runtime::install

namespace korvel_common::json_record {

template <>
struct RecordSpec<korvel_openclaw_runtime::install::InstallMarker> {
  using M = korvel_openclaw_runtime::install::InstallMarker;
  static constexpr std::string_view name = "InstallMarker";
  static constexpr auto fields =
      std::make_tuple(required("slug", &M::slug), required("sha256", &M::sha256), required("origin", &M::origin));
};

template <>
struct RecordSpec<korvel_openclaw_runtime::install::SkillManifestEntry> {
  using E = korvel_openclaw_runtime::install::SkillManifestEntry;
  static constexpr std::string_view name = "SkillManifestEntry";
  static constexpr auto fields = std::make_tuple(
      required("slug", &E::slug), required("sha256", &E::sha256), optional("sizeBytes", &E::size_bytes),
      required("archiveUrl", &E::archive_url), required("origin", &E::origin),
      optional("agentTemplateId", &E::agent_template_id));
};

}  // namespace korvel_common::json_record
