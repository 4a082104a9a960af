/*
 * Thin download helpers: decode_manifest parses a JSON body into RemoteManifest through the shared
 * json_record decoder, and emit forwards one progress report to an optional callback.
 */
#include "korvel/openclaw_runtime/manifest.hpp"

#include <utility>

namespace korvel_openclaw_runtime::download {

std::expected<RemoteManifest, korvel_common::json_record::DecodeError> decode_manifest(std::string_view body) {
  return korvel_common::json_record::decode<RemoteManifest>(body);
}

void emit(const std::optional<ProgressCallback>& progress, std::string_view phase, std::uint64_t downloaded,
          std::uint64_t total, std::optional<std::string> message) {
  // Nothing happens when no callback is supplied or the supplied one is empty, so callers may emit
  // unconditionally.
  if (!progress || !*progress) return;
  (*progress)(DownloadProgress{std::string(phase), downloaded, total, std::move(message)});
}

}  // namespace korvel_openclaw_runtime::download
