#pragma once

// The resumable download of a runtime archive into its partial file in the
// install root. An interrupted transfer (a closed application, a lost
// connection, an abandoned start) leaves the bytes received so far, and the
// next start asks only for the rest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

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
  // Whether the next add_chunk sends a report (the caller writes what it
  // gathered first, so that the report's count is on disk).
  [[nodiscard]] bool reports_after_next_chunk() const { return (chunks_ + 1) % kChunksPerReport == 0; }
  [[nodiscard]] std::uint64_t downloaded() const { return downloaded_; }
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  const std::optional<ProgressCallback>& progress_;
  std::uint64_t downloaded_;
  std::uint64_t total_;
  std::uint64_t chunks_ = 0;
};

// A resumed download sends "If-Range" with the validator of the reply that
// began the partial archive (a strong ETag, else Last-Modified), kept in the
// file validator_path(partial_archive), so that a changed remote file comes
// back whole with 200 instead of being spliced onto the old start. A 206 whose
// Content-Range does not continue the file (see partial_reply_continues) is
// not appended to: the download starts again from byte 0 at once.
Result<void> download_to(const RemoteManifest& manifest, const fs::path& partial_archive,
                         const std::optional<ProgressCallback>& progress, std::stop_token stop);

// Whether a 206 reply with this Content-Range carries the rest of a partial
// archive of `offset` bytes: it starts at the offset and runs to the end of
// the file, whose total is `expected` when that is above 0.
bool partial_reply_continues(const std::optional<std::string>& content_range, std::uint64_t offset,
                             std::uint64_t expected);

// Where the validator of a partial archive is kept: beside it, its name
// followed by ".validator".
fs::path validator_path(const fs::path& partial_archive);

}  // namespace korvel_openclaw_runtime::download
