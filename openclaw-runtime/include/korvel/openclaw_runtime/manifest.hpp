#pragma once

// The runtime manifest the back end sends to name the runtime version to run,
// and the one way progress reports are handed to the optional callback.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/common/json_record.hpp"
#include "korvel/openclaw_runtime/types.hpp"

namespace korvel_openclaw_runtime::download {

using types::DownloadProgress;
using types::ProgressCallback;

struct RemoteManifest {
  std::string platform;                     // "platform": read, not used
  std::string version;                      // "version": the install directory's name
  std::string download_url;                 // "downloadUrl"
  std::optional<std::string> sha256;        // "sha256": text or null
  std::optional<std::uint64_t> size_bytes;  // "sizeBytes": number or null; 0 means not given
  std::string archive_type;                 // "archiveType": "tar.gz", "tgz" or "zip"
};

// Decodes a whole reply body (object form or the array of the six values).
std::expected<RemoteManifest, korvel_common::json_record::DecodeError> decode_manifest(std::string_view body);

// Builds one report from copies of the texts and hands it to the callback; does
// nothing without a callback.
void emit(const std::optional<ProgressCallback>& progress, std::string_view phase, std::uint64_t downloaded,
          std::uint64_t total, std::optional<std::string> message);

}  // namespace korvel_openclaw_runtime::download

namespace korvel_common::json_record {
template <>
struct RecordSpec<korvel_openclaw_runtime::download::RemoteManifest> {
  using M = korvel_openclaw_runtime::download::RemoteManifest;
  static constexpr std::string_view name = "RemoteManifest";
  static constexpr auto fields = std::make_tuple(
      required("platform", &M::platform), required("version", &M::version),
      required("downloadUrl", &M::download_url), optional("sha256", &M::sha256),
      optional("sizeBytes", &M::size_bytes), required("archiveType", &M::archive_type));
};
}  // namespace korvel_common::json_record
