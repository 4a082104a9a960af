#pragma once

// The resumable download of a runtime archive into its partial file in the
// install root. An interrupted transfer (a closed application, a lost
// connection, an abandoned start) leaves the bytes received so far, and the
// next start asks only for the rest.

#include <cstdint>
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
// The counters of one reply's body: bytes on disk and chunks received, with a
// progress report after every 64th chunk (empty chunks count too).
class ChunkProgress {
 public:
  static constexpr std::uint64_t kChunksPerReport = 64;
  ChunkProgress(const std::optional<ProgressCallback>& progress, std::uint64_t downloaded, std::uint64_t total)
      : progress_(progress), downloaded_(downloaded), total_(total) {}
  void add_chunk(std::uint64_t length);
  [[nodiscard]] std::uint64_t downloaded() const { return downloaded_; }
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  const std::optional<ProgressCallback>& progress_;
  std::uint64_t downloaded_;
  std::uint64_t total_;
  std::uint64_t chunks_ = 0;
};

Result<void> download_to(const RemoteManifest& manifest, const fs::path& partial_archive,
                         const std::optional<ProgressCallback>& progress, std::stop_token stop);

}  // namespace korvel_openclaw_runtime::download
