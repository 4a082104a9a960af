#include "korvel/openclaw_runtime/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/io_error.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/http.hpp"

namespace korvel_openclaw_runtime::download {
namespace {

using korvel_common::IoError;
using error::ChainedError;
namespace files = korvel_common::files;

// The partial archive, open for writing while the body arrives. libcurl hands
// the body over in pieces of at most 16 KiB; writing each one on its own costs
// a system call per piece, a good part of a loopback transfer's time. Pieces
// are therefore gathered and written together, at the latest when a progress
// report is due, so that a report's count is what is on disk. Closing writes
// what is still gathered and keeps whatever was written: that is what the next
// start resumes from.
class ArchiveFile {
 public:
  // Gathered bytes are written once there are this many.
  static constexpr std::size_t kWriteBytes = 1024 * 1024;

  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile() {
    (void)flush();
    close();
  }

  std::expected<void, IoError> append(std::string_view bytes) {
    if (pending_.empty() && bytes.size() >= kWriteBytes) return write_all(bytes);
    pending_.append(bytes);
    if (pending_.size() >= kWriteBytes) return flush();
    return {};
  }

  std::expected<void, IoError> flush() {
    if (pending_.empty() || !fd_) return {};
    auto written = write_all(pending_);
    pending_.clear();
    return written;
  }

  // Appends to an existing file; a missing one is not created.
  std::expected<void, IoError> open_for_append(const fs::path& path) { return open(path, O_WRONLY | O_APPEND); }
  // Creates the file or truncates it to nothing.
  std::expected<void, IoError> create(const fs::path& path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC); }

  void close() { fd_.reset(); }

 private:
  std::expected<void, IoError> write_all(std::string_view bytes) { return korvel_common::write_all(fd_.get(), bytes); }

  // Never a FIFO: opening one would wait for a reader, and writing to it for
  // the reader to keep up.
  std::expected<void, IoError> open(const fs::path& path, int flags) {
    auto fd = files::open_without_blocking(path, flags, 0666, files::OpenKinds::AnythingThatCannotBlock);
    if (!fd) return std::unexpected(std::move(fd.error()));
    fd_.reset(*fd);
    return {};
  }

  korvel_common::Fd fd_;
  std::string pending_;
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

// ---- validators -------------------------------------------------------------------

// Control bytes would end the header line; such a value is never sent.
bool sendable(std::string_view value) {
  if (value.empty()) return false;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The validator that later requests for the rest of this body may name in
// If-Range: a strong ETag, else Last-Modified. A weak ETag never matches in
// If-Range, so it is no use.
std::optional<std::string> validator_of(const http::ResponseHead& head) {
  if (auto etag = head.headers.get("ETag"); etag && !etag->starts_with("W/") && sendable(*etag)) return etag;
  if (auto modified = head.headers.get("Last-Modified"); modified && sendable(*modified)) return modified;
  return std::nullopt;
}

// Written when a body starts from byte 0, so the file always names the reply
// its partial archive began with; without a validator the file goes.
void remember_validator(const fs::path& partial_archive, const std::optional<std::string>& validator) {
  const fs::path path = validator_path(partial_archive);
  if (validator) {
    (void)files::replace_whole(path, *validator);
  } else {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

std::optional<std::string> remembered_validator(const fs::path& partial_archive) {
  auto bytes = files::read_regular_file(validator_path(partial_archive));
  if (!bytes || !sendable(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// ---- one transfer -----------------------------------------------------------------

// Everything one transfer learns between the reply's head and its end.
struct Transfer {
  std::uint64_t offset = 0;
  std::optional<ChunkProgress> counters;  // from the reply's head on
  bool head_seen = false;
  bool restart = false;                          // a 206 that does not continue the file
  std::optional<std::uint16_t> refused_status;   // a non-2xx reply
  std::optional<ChainedError> failure;           // our own failure inside a callback
  ArchiveFile file;
};

std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Opens the partial archive for the reply's body; false stops the transfer.
bool open_for_reply(Transfer& t, const fs::path& partial_archive, const http::ResponseHead& head,
                    std::uint64_t expected, const std::optional<ProgressCallback>& progress) {
  if (head.status == 206) {
    const auto content_range = head.headers.get("Content-Range");
    if (!partial_reply_continues(content_range, t.offset, expected)) {
      if (t.offset > 0) {
        // Not the rest of our file: appending it would splice two archives.
        t.restart = true;
      } else {
        t.failure = ChainedError::msg("download → 206 Partial Content with Content-Range " +
                                      json_quoted(content_range.value_or("")) + " for the whole archive");
      }
      return false;
    }
  }
  if (head.status == 206 && t.offset > 0) {
    if (auto r = t.file.open_for_append(partial_archive); !r) {
      t.failure = ChainedError(std::move(r.error())).context("open archive for append");
      return false;
    }
  } else {
    // The server sends the whole archive (it ignored our range, the file
    // changed since, or we sent none): start the file again.
    t.offset = 0;
    if (auto r = t.file.create(partial_archive); !r) {
      t.failure = ChainedError(std::move(r.error())).context("create archive file");
      return false;
    }
    remember_validator(partial_archive, validator_of(head));
  }
  t.counters.emplace(progress, t.offset, reply_total(expected, head, t.offset));
  return true;
}

// One request for the archive from `offset` on. Returns the failure that ends
// the download, or nothing; `t` says whether the body was received whole or
// the download has to start again from byte 0.
std::optional<ChainedError> transfer(Transfer& t, const RemoteManifest& manifest, const fs::path& partial_archive,
                                     std::uint64_t expected, const std::optional<ProgressCallback>& progress,
                                     const std::stop_token& stop) {
  auto client = http::no_proxy_client();
  if (!client) return ChainedError(std::move(client.error())).context("build local http client");
  auto request = client->get(manifest.download_url);
  if (t.offset > 0) {
    request.range_from(t.offset);
    // Only the rest of the same file may be appended: a changed file comes
    // back whole with 200.
    if (auto validator = remembered_validator(partial_archive)) request.header("If-Range", *validator);
  }

  auto on_head = [&](const http::ResponseHead& head) {
    t.head_seen = true;
    if (!head.is_success()) {
      t.refused_status = head.status;
      return false;
    }
    return open_for_reply(t, partial_archive, head, expected, progress);
  };
  auto write_failed = [&](IoError error) {
    t.failure = ChainedError(std::move(error)).context("write chunk");
    return false;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (!chunk.empty()) {
      if (auto r = t.file.append(chunk); !r) return write_failed(std::move(r.error()));
    }
    if (t.counters->reports_after_next_chunk()) {
      if (auto r = t.file.flush(); !r) return write_failed(std::move(r.error()));
    }
    t.counters->add_chunk(chunk.size());
    return true;
  };
  auto sent = request.send_streaming(stop, on_head, on_chunk);
  // Whatever arrived goes to disk, also when the transfer failed: the next
  // start resumes after it.
  if (auto r = t.file.flush(); !r && !t.failure) write_failed(std::move(r.error()));

  if (t.failure) return std::move(*t.failure);
  if (!sent) return ChainedError(std::move(sent.error())).context(t.head_seen ? "download chunk" : "download GET");
  if (t.restart) return std::nullopt;
  if (t.refused_status == 416) {
    // Our offset lies beyond what the server has: the partial archive is not a
    // prefix of this archive, so it goes and the next start begins afresh.
    std::error_code ignored;
    fs::remove(partial_archive, ignored);
    fs::remove(validator_path(partial_archive), ignored);
    return ChainedError::msg("续传偏移越界，已清理本地缓存，请重试下载");
  }
  if (t.refused_status) return ChainedError::msg("download → " + http::status_text(*t.refused_status));
  if (!t.counters) return ChainedError::msg("no reply").context("download GET");
  return std::nullopt;
}

// "bytes first-last/total": the numbers, or none when the value is not one
// satisfied range.
struct ContentRange {
  std::uint64_t first;
  std::uint64_t last;
  std::optional<std::uint64_t> total;  // "*": unknown
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = decimal(value.substr(0, dash));
  auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  std::string_view total_text = value.substr(slash + 1);
  if (total_text == "*") return ContentRange{*first, *last, std::nullopt};
  auto total = decimal(total_text);
  if (!total || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace

bool partial_reply_continues(const std::optional<std::string>& content_range, std::uint64_t offset,
                             std::uint64_t expected) {
  if (!content_range) return false;
  auto range = parse_content_range(*content_range);
  if (!range || range->first != offset) return false;
  // The rest of the file, to its very end, of the size the manifest names.
  if (!range->total) return expected == 0;
  if (range->last + 1 != *range->total) return false;
  return expected == 0 || *range->total == expected;
}

fs::path validator_path(const fs::path& partial_archive) {
  fs::path path = partial_archive;
  path += ".validator";
  return path;
}

void ChunkProgress::add_chunk(std::uint64_t length) {
  downloaded_ += length;
  ++chunks_;
  if (chunks_ % kChunksPerReport == 0) emit(progress_, "downloading", downloaded_, total_, std::nullopt);
}

Result<void> download_to(const RemoteManifest& manifest, const fs::path& partial_archive,
                         const std::optional<ProgressCallback>& progress, std::stop_token stop) {
  const std::uint64_t offset = resume_offset(partial_archive);
  const std::uint64_t expected = expected_size(manifest);
  if (expected > 0 && offset >= expected) {
    emit(progress, "downloading", offset, expected, std::string("命中本地缓存，跳过下载"));
    return {};
  }
  emit(progress, "downloading", offset, expected,
       std::string(offset == 0 ? "开始下载 openclaw runtime" : "续传 openclaw runtime"));

  Transfer first;
  first.offset = offset;
  if (auto failure = transfer(first, manifest, partial_archive, expected, progress, stop)) {
    return std::unexpected(std::move(*failure));
  }
  Transfer again;
  Transfer* done = &first;
  if (first.restart) {
    // The server's part did not continue our file: begin again with the whole
    // archive, this time without a range.
    emit(progress, "downloading", 0, expected, std::string("开始下载 openclaw runtime"));
    if (auto failure = transfer(again, manifest, partial_archive, expected, progress, stop)) {
      return std::unexpected(std::move(*failure));
    }
    done = &again;
  }
  done->file.close();
  emit(progress, "downloading", done->counters->downloaded(), done->counters->total(), std::string("下载完成"));
  return {};
}

}  // namespace korvel_openclaw_runtime::download
