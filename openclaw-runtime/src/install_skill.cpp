/*
 * Fetches a skill's zip archive from the back end, checks its SHA-256 and unpacks it into a skills
 * directory. install_skill checks the slug and reads the whole archive into memory under the
 * download limits. It compares the archive's digest with the caller's expected value, or else with
 * the reply's x-archive-sha256 header, then passes the bytes to extract_into_skills_home. That
 * function unpacks into a per-process temporary directory inside the skills directory, picks the
 * skill's top directory, writes the install marker into it and renames it into place under the
 * slug. The temporary directory is removed afterwards whether the install succeeded or failed.
 */
#include "korvel/openclaw_runtime/install_skill.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "archive_names.hpp"
#include "backend_fetch.hpp"
#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/text.hpp"

namespace korvel_openclaw_runtime::install {

namespace {

using korvel_common::IoError;
namespace files = korvel_common::files;

// ---------------------------------------------------------------- digests

std::string sha256_hex(std::string_view bytes) {
  // length receives the digest's real size, 32 bytes for SHA-256, so the hex text is 64 characters
  // long.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two lowercase hex digits, high nibble first: 0xA7 becomes "a7".
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

// ASCII-only lowering keeps the comparison independent of the process locale; every byte outside
// A-Z passes through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// This lets an uppercase hex digest from the caller or the header match the lowercase one
// sha256_hex produces. Texts of different length never match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The digest header counts only when every byte is visible ASCII or a tab.
std::optional<std::string> archive_digest_header(const http::ResponseHead& head) {
  // The value is kept exactly as sent, with no trimming, so surrounding spaces make it differ from
  // the computed digest.
  auto value = head.headers.get("x-archive-sha256");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 32 && byte <= 126))) return std::nullopt;
  }
  return value;
}

// ---------------------------------------------------------------- download

Result<std::string> download_archive(const std::string& url, std::string_view jwt,
                                     const std::optional<std::string>& enterprise_id, std::stop_token stop,
                                     const SkillDownloadLimits& limits, std::optional<std::string>& header_digest) {
  auto request = requests::start_backend_request(
      requests::BackendRequest{url, limits.timeout, std::string(jwt), enterprise_id});
  if (!request) return std::unexpected(std::move(request.error()));

  // The fetch is capped at max_archive_bytes. The visitor turns each failure kind into its own
  // error, and only the success branch touches header_digest, so it stays empty after any failure.
  auto outcome = backend_fetch::fetch(*request, std::move(stop), limits.max_archive_bytes);
  return std::visit(
      [&](auto&& result) -> Result<std::string> {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, backend_fetch::SendFailed>) {
          return std::unexpected(ChainedError(std::move(result.error)).context("GET " + url));
        } else if constexpr (std::is_same_v<T, backend_fetch::BadStatus>) {
          return std::unexpected(ChainedError::msg("GET " + url + " status=" + http::status_text(result.head.status)));
        } else if constexpr (std::is_same_v<T, backend_fetch::BodyFailed>) {
          return std::unexpected(ChainedError(std::move(result.error)).context("read archive body"));
        } else if constexpr (std::is_same_v<T, backend_fetch::TooLarge>) {
          return std::unexpected(
              ChainedError::msg("archive 超过大小上限: " + std::to_string(result.length) + " bytes"));
        } else {
          header_digest = archive_digest_header(result.head);
          return std::move(result.body);
        }
      },
      std::move(outcome));
}

// ---------------------------------------------------------------- zip reading

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive's own message is preferred; the fallback is used only when it gives none or an empty
// one.
ChainedError zip_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return ChainedError::msg(text && *text ? std::string(text) : std::string(fallback));
}

Result<ArchivePtr> open_zip(std::string_view bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(ChainedError::msg("cannot create a zip reader").context("open zip"));
  // The seekable reader walks the central directory, which is authoritative
  // for a zip; the streaming reader cannot read every entry kind from memory.
  archive_read_support_format_zip_seekable(a.get());
  archive_names::read_names_as_utf8(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(zip_error(a.get(), "not a zip archive").context("open zip"));
  }
  return a;
}

// An entry name must stay below the unpack directory: no NUL, not absolute,
// and never more ".." components than the levels walked down before them.
bool entry_name_stays_inside(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  // depth counts the named components seen so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
  // fails at the second "..". Empty and "." components are skipped, so "./x" and "a//b" count like
  // "x" and "a/b".
  std::size_t depth = 0;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view component = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// What a skill may still write before it reaches the cap on its unpacked size.
class UnpackBudget {
 public:
  explicit UnpackBudget(std::uint64_t cap) : cap_(cap) {}
  // False, with nothing taken, when `n` more bytes would pass the cap.
  bool take(std::uint64_t n) {
    // used_ never exceeds cap_, so cap_ - used_ cannot wrap, and comparing n with the room left
    // avoids overflowing used_ + n. With a cap of 100 and 90 used, take(10) succeeds and take(11)
    // fails.
    if (n > cap_ - used_) return false;
    used_ += n;
    return true;
  }
  [[nodiscard]] ChainedError exceeded() const {
    return ChainedError::msg("解压内容超过大小上限: " + std::to_string(cap_) + " bytes");
  }

 private:
  std::uint64_t cap_;
  std::uint64_t used_ = 0;
};

// Writes one file entry. The content goes to disk piece by piece as it is
// inflated, so a small archive that inflates to a huge file cannot exhaust
// memory, and each piece is charged to the budget before it is written, so it
// cannot fill the disk either. A read failure (libarchive reports a bad CRC as
// a warning, after part of the data was already handed out) fails the install;
// the partial file goes with the unpack directory.
Result<void> write_file_entry(archive* a, archive_entry* entry, const fs::path& target, UnpackBudget& budget) {
  if (auto made = files::create_dirs(target.parent_path()); !made) return std::unexpected(ChainedError(made.error()));
  // O_TRUNC means a later entry with the same name replaces the earlier content instead of
  // appending to it.
  korvel_common::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(ChainedError(IoError::from_errno(errno)));
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // A link is never created: its stored text becomes the file's content.
    const std::string text = archive_names::symlink(entry).value_or("");
    if (!budget.take(text.size())) return std::unexpected(budget.exceeded());
    if (auto w = korvel_common::write_all(out.get(), text); !w) return std::unexpected(ChainedError(w.error()));
  } else {
    char buffer[64 * 1024];
    for (;;) {
      // archive_read_data gives a positive byte count, 0 at the end of this entry, or a negative
      // value on error.
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) return std::unexpected(zip_error(a, "zip entry data unreadable"));
      if (n == 0) break;
      if (!budget.take(static_cast<std::uint64_t>(n))) return std::unexpected(budget.exceeded());
      const std::string_view piece(buffer, static_cast<std::size_t>(n));
      if (auto w = korvel_common::write_all(out.get(), piece); !w) return std::unexpected(ChainedError(w.error()));
    }
  }
  // The close result is checked because a write error can first be reported when the descriptor
  // closes.
  if (auto closed = out.close(); !closed) return std::unexpected(ChainedError(closed.error()));
  return {};
}

Result<void> unpack_entries(archive* a, const fs::path& tmp_root, std::uint64_t max_unpacked_bytes) {
  UnpackBudget budget(max_unpacked_bytes);
  for (;;) {
    archive_entry* entry = nullptr;
    // Anything other than ARCHIVE_OK, including ARCHIVE_WARN, stops the whole unpack.
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return std::unexpected(zip_error(a, "unreadable entry header").context("zip entry"));
    const auto entry_name = archive_names::pathname(entry);
    if (!entry_name) return std::unexpected(ChainedError::msg("entry without a name").context("zip entry"));
    std::string_view name(*entry_name);
    if (!entry_name_stays_inside(name)) {
      return std::unexpected(ChainedError::msg("zip 含非法路径条目: " + std::string(name)));
    }
    const fs::path target = tmp_root / fs::path(std::string(name));
    // A name ending in a slash or backslash is a directory entry. It only creates the directory
    // and charges nothing to the budget.
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto made = files::create_dirs(target); !made) return std::unexpected(ChainedError(made.error()));
      continue;
    }
    // The first failing entry ends the unpack. Files already written stay in tmp_root until the
    // caller removes it.
    if (auto written = write_file_entry(a, entry, target, budget); !written) return written;
  }
}

// ---------------------------------------------------------------- layout

Result<fs::path> choose_skill_root(const fs::path& tmp_root, std::string_view slug) {
  std::error_code ec;
  // A top-level directory named after the slug wins outright. Otherwise the zip must contain
  // exactly one top-level directory, such as a lone "weather-v2/". Top-level files are not
  // counted.
  fs::path named = tmp_root / std::string(slug);
  if (fs::is_directory(named, ec)) return named;

  fs::directory_iterator it(tmp_root, ec);
  if (ec) return std::unexpected(ChainedError(IoError::from_error_code(ec)));
  std::optional<fs::path> only;
  std::size_t directories = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the scan early, so only the directories seen before it are counted.
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec) || kind_ec) continue;
    ++directories;
    only = it->path();
  }
  if (directories != 1) return std::unexpected(ChainedError::msg("zip 结构异常:顶层不是单一目录"));
  return *only;
}

Result<void> install_root(const fs::path& tmp_root, const fs::path& skills_home, std::string_view archive_bytes,
                          std::string_view slug, std::string_view sha256, std::string_view origin,
                          std::uint64_t max_unpacked_bytes) {
  // Names are read as UTF-8 whatever the process's locale.
  archive_names::Utf8ThreadLocale utf8;
  auto zip = open_zip(archive_bytes);
  if (!zip) return std::unexpected(std::move(zip.error()));
  if (auto unpacked = unpack_entries(zip->get(), tmp_root, max_unpacked_bytes); !unpacked) return unpacked;

  auto root = choose_skill_root(tmp_root, slug);
  if (!root) return std::unexpected(std::move(root.error()));

  InstallMarker marker{std::string(slug), std::string(sha256), std::string(origin)};
  // The marker is written before the move, so the directory arrives under the slug with its marker
  // already inside.
  if (auto written = files::write_whole(*root / std::string(kMarkerFileName), marker_json(marker)); !written) {
    return std::unexpected(ChainedError(written.error()));
  }

  const fs::path destination = skills_home / std::string(slug);
  std::error_code ec;
  // symlink_status makes a dangling symlink at the destination count as present too. remove_all
  // then removes the link itself, not what it points to.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    fs::remove_all(destination, ec);
    if (ec) return std::unexpected(ChainedError(IoError::from_error_code(ec)).context("remove old skill dir"));
  }
  // tmp_root lies inside skills_home, so the rename stays on one filesystem and moves the whole
  // tree in one step.
  fs::rename(*root, destination, ec);
  if (ec) return std::unexpected(ChainedError(IoError::from_error_code(ec)).context("rename into skills_home"));
  return {};
}

}  // namespace

// Only ASCII letters, digits, '-' and '_' are allowed. The slug becomes a path component and part
// of the temporary directory's name, so it can never hold '/', '.' or "..".
bool is_valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  for (char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> install_skill(const fs::path& skills_home, std::string_view slug,
                           const std::optional<std::string>& expected_sha256, std::string_view archive_url,
                           std::string_view jwt, std::string_view core_base_url,
                           const std::optional<std::string>& enterprise_id, std::stop_token stop,
                           const SkillDownloadLimits& limits) {
  if (!is_valid_slug(slug)) return std::unexpected(ChainedError::msg("非法 slug: " + korvel_common::text::debug_quoted(slug)));

  const std::string url = requests::skill_archive_url(core_base_url, archive_url);
  std::optional<std::string> header_digest;
  auto body = download_archive(url, jwt, enterprise_id, std::move(stop), limits, header_digest);
  if (!body) return std::unexpected(std::move(body.error()));

  const std::string actual = sha256_hex(*body);
  // A digest the caller knows wins over whatever the reply claims.
  const std::optional<std::string>& expected = expected_sha256 ? expected_sha256 : header_digest;
  if (expected && !equal_ignoring_ascii_case(*expected, actual)) {
    return std::unexpected(ChainedError::msg("sha256 不匹配: expected=" + *expected + " actual=" + actual));
  }
  // The digest passed on is the computed one, not the expected text, so the marker always holds
  // lowercase hex.
  return extract_into_skills_home(*body, skills_home, slug, actual, kStoreOrigin, limits.max_unpacked_bytes);
}

Result<void> extract_into_skills_home(std::string_view archive_bytes, const fs::path& skills_home,
                                      std::string_view slug, std::string_view sha256, std::string_view origin,
                                      std::uint64_t max_unpacked_bytes) {
  if (auto made = files::create_dirs(skills_home); !made) {
    return std::unexpected(ChainedError(made.error()).context("mkdir skills_home"));
  }
  // The process id keeps two processes installing the same slug apart.
  const fs::path tmp_root = skills_home / (".tmp-" + std::string(slug) + "-" + std::to_string(::getpid()));
  std::error_code ec;
  // Such leftovers can only match when an earlier run had the same process id.
  if (fs::exists(fs::symlink_status(tmp_root, ec))) fs::remove_all(tmp_root, ec);  // a crashed install's leftovers
  if (auto made = files::create_dirs(tmp_root); !made) {
    return std::unexpected(ChainedError(made.error()).context("mkdir tmp_root"));
  }

  auto installed = install_root(tmp_root, skills_home, archive_bytes, slug, sha256, origin, max_unpacked_bytes);
  // This runs on success and on failure alike. After a success only the entries that were not
  // moved, such as other top-level files, are left to remove.
  fs::remove_all(tmp_root, ec);
  return installed;
}

std::optional<InstallMarker> read_marker(const fs::path& skill_dir) {
  // A regular file only: a FIFO there would block the start for good.
  auto bytes = files::read_regular_file(skill_dir / std::string(kMarkerFileName));
  if (!bytes) return std::nullopt;
  // A marker that is not a regular file, cannot be read or does not decode counts as absent.
  auto marker = korvel_common::json_record::decode<InstallMarker>(*bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::string marker_json(const InstallMarker& marker) {
  // ordered_json keeps the keys in the order slug, sha256, origin. The replace handler swaps
  // invalid UTF-8 for U+FFFD instead of throwing.
  nlohmann::ordered_json json;
  json["slug"] = marker.slug;
  json["sha256"] = marker.sha256;
  json["origin"] = marker.origin;
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// For base /home/u this gives /home/u/.openclaw/state/skills.
fs::path default_skills_home(const fs::path& base) { return base / ".openclaw" / "state" / "skills"; }

}  // namespace korvel_openclaw_runtime::install
