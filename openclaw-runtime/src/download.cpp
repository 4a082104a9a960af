#include "korvel/openclaw_runtime/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/common/io_error.hpp"
#include "korvel/openclaw_runtime/http.hpp"

namespace korvel_openclaw_runtime::download {
namespace {

using korvel_common::IoError;
using error::ChainedError;

// The partial archive, open for writing while the body arrives. Closing keeps
// whatever was written: that is what the next start resumes from.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile() { close(); }

  // Appends to an existing file; a missing one is not created.
  std::expected<void, IoError> open_for_append(const fs::path& path) {
    return open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  // Creates the file or truncates it to nothing.
  std::expected<void, IoError> create(const fs::path& path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  }

  std::expected<void, IoError> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::expected<void, IoError> open(const fs::path& path, int flags) {
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  int fd_ = -1;
};

// Length of the partial archive: where the download resumes.
std::uint64_t resume_offset(const fs::path& partial_archive) {
  struct stat st {};
  if (::stat(partial_archive.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t expected_size(const RemoteManifest& manifest) { return manifest.size_bytes.value_or(0); }

// The total that the "downloading" reports of one reply carry.
std::uint64_t reply_total(std::uint64_t expected, const http::ResponseHead& head, std::uint64_t offset) {
  if (expected > 0) return expected;
  if (auto length = head.content_length()) return *length + offset;
  return 0;
}

// Everything one transfer learns between the reply's head and its end.
struct Transfer {
  std::uint64_t offset = 0;
  std::optional<ChunkProgress> counters;  // from the reply's head on
  bool head_seen = false;
  std::optional<std::uint16_t> refused_status;  // a non-2xx reply
  std::optional<ChainedError> failure;           // our own failure inside a callback
  ArchiveFile file;
};

// Opens the partial archive for the reply's body; false stops the transfer.
bool open_for_reply(Transfer& t, const fs::path& partial_archive, const http::ResponseHead& head,
                    std::uint64_t expected, const std::optional<ProgressCallback>& progress) {
  if (head.status == 206 && t.offset > 0) {
    if (auto r = t.file.open_for_append(partial_archive); !r) {
      t.failure = ChainedError(std::move(r.error())).context("open archive for append");
      return false;
    }
  } else {
    // The server sends the whole archive (it ignored our range, or we sent
    // none): start the file again.
    t.offset = 0;
    if (auto r = t.file.create(partial_archive); !r) {
      t.failure = ChainedError(std::move(r.error())).context("create archive file");
      return false;
    }
  }
  t.counters.emplace(progress, t.offset, reply_total(expected, head, t.offset));
  return true;
}

}  // namespace

void ChunkProgress::add_chunk(std::uint64_t length) {
  downloaded_ += length;
  ++chunks_;
  if (chunks_ % kChunksPerReport == 0) emit(progress_, "downloading", downloaded_, total_, std::nullopt);
}

Result<void> download_to(const RemoteManifest& manifest, const fs::path& partial_archive,
                         const std::optional<ProgressCallback>& progress, std::stop_token stop) {
  Transfer t;
  t.offset = resume_offset(partial_archive);
  const std::uint64_t expected = expected_size(manifest);
  if (expected > 0 && t.offset >= expected) {
    emit(progress, "downloading", t.offset, expected, std::string("命中本地缓存，跳过下载"));
    return {};
  }
  emit(progress, "downloading", t.offset, expected,
       std::string(t.offset == 0 ? "开始下载 openclaw runtime" : "续传 openclaw runtime"));

  auto client = http::no_proxy_client();
  if (!client) return std::unexpected(ChainedError(std::move(client.error())).context("build local http client"));
  auto request = client->get(manifest.download_url);
  if (t.offset > 0) request.range_from(t.offset);

  auto on_head = [&](const http::ResponseHead& head) {
    t.head_seen = true;
    if (!head.is_success()) {
      t.refused_status = head.status;
      return false;
    }
    return open_for_reply(t, partial_archive, head, expected, progress);
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (!chunk.empty()) {
      if (auto r = t.file.write_all(chunk); !r) {
        t.failure = ChainedError(std::move(r.error())).context("write chunk");
        return false;
      }
    }
    t.counters->add_chunk(chunk.size());
    return true;
  };
  auto sent = request.send_streaming(stop, on_head, on_chunk);

  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (!sent) {
    return std::unexpected(ChainedError(std::move(sent.error())).context(t.head_seen ? "download chunk" : "download GET"));
  }
  if (t.refused_status == 416) {
    // Our offset lies beyond what the server has: the partial archive is not a
    // prefix of this archive, so it goes and the next start begins afresh.
    std::error_code ignored;
    fs::remove(partial_archive, ignored);
    return std::unexpected(ChainedError::msg("续传偏移越界，已清理本地缓存，请重试下载"));
  }
  if (t.refused_status) {
    return std::unexpected(ChainedError::msg("download → " + http::status_text(*t.refused_status)));
  }
  if (!t.counters) return std::unexpected(ChainedError::msg("no reply").context("download GET"));
  emit(progress, "downloading", t.counters->downloaded(), t.counters->total(), std::string("下载完成"));
  t.file.close();
  return {};
}

}  // namespace korvel_openclaw_runtime::download
