#pragma once

// The resumable download of a runtime archive into its partial file in the
// install root. An interrupted transfer (a closed application, a lost
// connection, an abandoned start) leaves the bytes received so far, and the
// next start asks only for the rest.

#include <filesystem>
#include <optional>
#include <stop_token>

#include "korvel/openclaw_runtime/archive.hpp"
#include "korvel/openclaw_runtime/error.hpp"
#include "korvel/openclaw_runtime/manifest.hpp"

namespace korvel_openclaw_runtime::download {

namespace fs = std::filesystem;
using error::Result;

// Downloads the manifest's "downloadUrl" into `partial_archive`, resuming from
// the file's current length with "Range: bytes=N-". Succeeds at once, without a
// request, when "sizeBytes" is given and the file already holds that much. The
// archive streams to disk chunk by chunk; progress goes to `progress` at the
// start, after every 64th chunk and at the end. `stop` abandons the transfer at
// its next wait; the file keeps what was written.
Result<void> download_to(const RemoteManifest& manifest, const fs::path& partial_archive,
                         const std::optional<ProgressCallback>& progress, std::stop_token stop);

}  // namespace korvel_openclaw_runtime::download
