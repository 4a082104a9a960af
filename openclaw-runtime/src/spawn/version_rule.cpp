/*
 * Decides whether a runtime version is at or past 2026.10, the point from which agents are keyed.
 * A "dev" version is first resolved by reading the "version" string of the package.json in the
 * entry script's directory, and any failure along that path comes back as an error under the fixed
 * message below. Other versions go straight to major_minor.
 */
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "korvel/common/files.hpp"
#include "korvel/common/json_record.hpp"
#include "korvel/common/text.hpp"

namespace korvel_openclaw_runtime::spawn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevVersionRequired = "dev runtime package version is required for agent config";

// An unsigned 32-bit decimal with at most one leading "+"; nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  // The sign is removed before the empty check, so "+" alone gives none. from_chars then rejects
  // "-" and anything past 4294967295.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The directory holding the entry script; none for an empty path or a bare
// root. A trailing separator does not make the last component a directory.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.relative_path().empty()) return std::nullopt;
  // Trailing separators are stripped first, so "/opt/app/" becomes "/opt/app" and gives "/opt". A
  // bare "main.js" gives an empty parent, which makes package.json a relative path.
  fs::path trimmed = path;
  while (!trimmed.has_filename() && !trimmed.relative_path().empty()) trimmed = trimmed.parent_path();
  return trimmed.parent_path();
}

error::Result<std::string> dev_checkout_version(const fs::path& entry_script_path) {
  auto fail = [] { return std::unexpected(ChainedError::msg(kDevVersionRequired)); };
  auto dir = parent_of(entry_script_path);
  if (!dir) return fail();
  auto bytes = korvel_common::files::read_whole(*dir / "package.json");
  // Read and parse errors keep their cause chained beneath the message. Shape errors below fail
  // with the message alone.
  if (!bytes) return std::unexpected(ChainedError(bytes.error()).context(kDevVersionRequired));
  if (!korvel_common::text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        ChainedError::msg("stream did not contain valid UTF-8").context(kDevVersionRequired));
  }
  auto document = korvel_common::json_record::parse(*bytes);
  if (!document) return std::unexpected(ChainedError(document.error()).context(kDevVersionRequired));
  const auto& root = document->root();
  if (!root.is_object()) return fail();
  auto version = root.find("version");
  if (version == root.end() || !version->is_string()) return fail();
  return version->get<std::string>();
}

}  // namespace

// Leading 'v's are dropped and a major that does not parse reads as 0. For example, "v2026.10.3"
// gives 2026 and 10, "2026" gives no minor, and "x.5" gives 0 and 5.
MajorMinor major_minor(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  auto dot = version.find('.');
  MajorMinor out{parse_u32(version.substr(0, dot)).value_or(0), std::nullopt};
  if (dot != std::string_view::npos) {
    std::string_view rest = version.substr(dot + 1);
    out.minor = parse_u32(rest.substr(0, rest.find('.')));
  }
  return out;
}

bool version_is_keyed(std::string_view version) {
  auto [major, minor] = major_minor(version);
  // 2026.9 and a bare 2026 are not keyed, while 2026.10 and 2027.0 are.
  return major > 2026 || (major == 2026 && minor && *minor >= 10);
}

error::Result<bool> runtime_uses_keyed_agents(std::string_view version, const fs::path& entry_script_path) {
  // Only the exact text "dev" reads package.json. Any other text, such as "v-dev", parses to major
  // 0 and so is not keyed.
  if (version == "dev") {
    auto dev_version = dev_checkout_version(entry_script_path);
    if (!dev_version) return std::unexpected(dev_version.error());
    return version_is_keyed(*dev_version);
  }
  return version_is_keyed(version);
}

}  // namespace korvel_openclaw_runtime::spawn
