#include "korvel/openclaw_runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "archive_names.hpp"
#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/io_error.hpp"

namespace korvel_openclaw_runtime::download {
namespace {

using korvel_common::IoError;
using error::ChainedError;

// The tar is streamed through the gzip decoder in reads of this size.
constexpr std::size_t kArchiveReadBlock = 32 * 1024;
// What the gzip decoder hands the tar reader per call.
constexpr std::size_t kInflateBlock = 128 * 1024;
constexpr std::size_t kDigestReadBlock = 1024 * 1024;

using korvel_common::Fd;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;
using DiskWriter = std::unique_ptr<archive, WriteFree>;

std::string library_error(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The components of a path that name something: no empty ones, no ".".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Archives and digests are read only from regular files: a FIFO put where
// one belongs would otherwise block the start for good.
Result<Fd> open_for_reading(const fs::path& path) {
  auto fd = korvel_common::files::open_without_blocking(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(ChainedError(std::move(fd.error())));
  return Fd(*fd);
}

// ---- extraction ---------------------------------------------------------------

// What an entry is when it is none of the kinds a runtime may hold.
std::optional<std::string_view> special_kind(archive_entry* entry) {
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
    case AE_IFLNK:
      return std::nullopt;
    case AE_IFIFO: return "fifo";
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFSOCK: return "socket";
    default: return "unknown type";
  }
}

// Why an entry is refused, or nothing when it may be written. Names are
// checked here rather than left to libarchive: libarchive's own checks cannot
// be combined with an absolute destination, and it never looks at where a
// symbolic link points. Only directories, regular files and links are
// written: a FIFO or a device where the runtime expects a file would block or
// worse whoever opens it.
std::optional<std::string> refusal(archive_entry* entry, const std::string& name) {
  if (auto why = entry_names::name_refusal(name)) return *why;
  const auto hardlink = archive_names::hardlink(entry);
  if (hardlink) {
    if (entry_names::name_refusal(*hardlink)) {
      return "refusing hard link leaving the target directory: " + name + " => " + *hardlink;
    }
  } else if (auto kind = special_kind(entry)) {
    return "refusing special file (" + std::string(*kind) + "): " + name;
  }
  if (!hardlink && archive_entry_filetype(entry) == AE_IFLNK) {
    const std::string target = archive_names::symlink(entry).value_or("");
    if (!entry_names::symlink_stays_inside(name, target)) {
      return "refusing symbolic link leaving the target directory: " + name + " -> " + target;
    }
  }
  return std::nullopt;
}

// A hard link becomes whatever its target already is on disk. To a regular
// file that is harmless; to a symbolic link it is that same link under a new
// name, whose text may lead out from there even though it stayed inside where
// it was; to anything else it is refused.
std::optional<std::string> hard_link_refusal(const std::string& root, const std::string& name,
                                             const std::string& hardlink) {
  const std::string target = root + "/" + hardlink;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return std::nullopt;  // libarchive reports a missing target itself
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::string text(PATH_MAX, '\0');
    ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
    if (n >= 0 && static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      if (entry_names::symlink_stays_inside(name, text)) return std::nullopt;
    }
  }
  return "refusing hard link leaving the target directory: " + name + " => " + hardlink;
}

// Copies one entry's data to disk. Any negative result counts: libarchive
// reports a bad zip CRC as a mere warning, after handing out the damaged data.
std::optional<std::string> copy_entry_data(archive* in, archive* out) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return library_error(in, "damaged entry data");
    la_ssize_t w = archive_write_data_block(out, block, size, offset);
    if (w < ARCHIVE_OK) return library_error(out, "cannot write entry data");
  }
}

// Refuses writes that would pass through a symbolic link below the root: an
// entry whose parent directories include a link, or a hard link whose target
// does. libarchive can check this itself, but it opens and stats every
// component of the absolute path for every entry, which makes unpacking a tree
// of small files several times slower; here each directory is looked at once
// and remembered until an entry replaces it.
class LinkFreePaths {
 public:
  explicit LinkFreePaths(std::string root) : root_(std::move(root)) {}

  // Why writing `name` (relative to the root) would pass through a link.
  std::optional<std::string> through_link(std::string_view name) {
    std::string parent;
    const auto parts = path_components(name);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!parent.empty()) parent += '/';
      parent.append(parts[i]);
      if (real_dirs_.contains(parent)) continue;
      struct stat st {};
      if (::lstat((root_ + "/" + parent).c_str(), &st) != 0) return std::nullopt;  // created as a real directory
      if (S_ISLNK(st.st_mode)) return "refusing to write through symbolic link " + parent;
      if (!S_ISDIR(st.st_mode)) return std::nullopt;  // libarchive reports that itself
      real_dirs_.insert(parent);
    }
    return std::nullopt;
  }

  // An entry that is not a directory may replace an (empty) directory that was
  // already checked: forget it and everything below it.
  void replaced(std::string_view name) {
    std::string key = joined(name);
    auto first = real_dirs_.lower_bound(key);
    auto last = first;
    while (last != real_dirs_.end() && (*last == key || last->starts_with(key + "/"))) ++last;
    real_dirs_.erase(first, last);
  }

  
 private:
  static std::string joined(std::string_view name) {
    std::string out;
    for (auto part : path_components(name)) {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    return out;
  }
  std::string root_;
  std::set<std::string, std::less<>> real_dirs_;
};

struct UnpackFailure {
  std::string text;
  bool before_first_entry = false;
};

// Unpacks every entry of an opened reader below `root` (a resolved path
// without symbolic links). Entry names are made absolute under `root` after
// they were checked, so libarchive's absolute-name check stays off while its
// ".." check stays on as a second line of defence.
std::optional<UnpackFailure> unpack_entries(archive* in, const std::string& root) {
  DiskWriter out(archive_write_disk_new());
  if (!out) return UnpackFailure{"out of memory", true};
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  LinkFreePaths paths(root);
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning on a header is about metadata (an unknown extended
    // attribute): the entry itself is whole, and its name is checked below.
    if (r < ARCHIVE_WARN) return UnpackFailure{library_error(in, "cannot read entry header"), first};
    first = false;
    const std::string name = archive_names::pathname(entry).value_or("");
    if (auto why = refusal(entry, name)) return UnpackFailure{*why};
    if (auto why = paths.through_link(name)) return UnpackFailure{*why + " (" + name + ")"};
    const auto hardlink = archive_names::hardlink(entry);
    if (hardlink) {
      if (auto why = paths.through_link(*hardlink)) return UnpackFailure{*why + " (" + name + ")"};
      if (auto why = hard_link_refusal(root, name, *hardlink)) return UnpackFailure{*why};
    }
    if (archive_entry_filetype(entry) != AE_IFDIR) paths.replaced(name);

    // The names go to disk as the UTF-8 bytes read above, never through a
    // locale conversion.
    archive_entry_set_pathname(entry, (root + "/" + name).c_str());
    if (hardlink) {
      archive_entry_set_hardlink(entry, (root + "/" + *hardlink).c_str());
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
      archive_entry_set_symlink(entry, archive_names::symlink(entry).value_or("").c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return UnpackFailure{library_error(out.get(), "cannot create entry") + " (" + name + ")"};
    }
    if (auto why = copy_entry_data(in, out.get())) {
      // The entry's bytes cannot be trusted: keep none of them.
      if (archive_entry_filetype(entry) == AE_IFREG && !hardlink) ::unlink(archive_entry_pathname(entry));
      return UnpackFailure{*why + " (" + name + ")"};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return UnpackFailure{library_error(out.get(), "cannot finish entry") + " (" + name + ")"};
    }
  }
  // Closing applies the modes and times of directories, deferred until their
  // contents were written.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return UnpackFailure{library_error(out.get(), "cannot finish extraction")};
  }
  return std::nullopt;
}

// The tar inside a gzip member, inflated by zlib for the tar reader.
// libarchive's own gzip reader never checks the member's trailer, so a
// damaged or spliced archive (a resumed download whose remote file changed)
// would unpack without a word; zlib checks the CRC-32 and the length, and the
// tar is only accepted once the member has ended with a matching trailer.
class GzipTarStream {
 public:
  explicit GzipTarStream(int fd) : fd_(fd), in_(kArchiveReadBlock), out_(kInflateBlock) {}
  GzipTarStream(const GzipTarStream&) = delete;
  GzipTarStream& operator=(const GzipTarStream&) = delete;
  ~GzipTarStream() {
    if (initialised_) inflateEnd(&z_);
  }

  // Nothing when the file starts a gzip member, else why not.
  std::optional<std::string> start() {
    unsigned char magic[2] = {0, 0};
    ssize_t n = 0;
    do {
      n = ::pread(fd_, magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return IoError::from_errno(errno).text();
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return std::string("not in gzip format");
    // 16 + MAX_WBITS: a gzip wrapper only, its trailer checked.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return std::string("out of memory");
    initialised_ = true;
    return std::nullopt;
  }

  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto* stream = static_cast<GzipTarStream*>(self);
    auto produced = stream->inflate_some();
    if (!produced) {
      archive_set_error(a, EIO, "%s", produced.error().c_str());
      return ARCHIVE_FATAL;
    }
    *buffer = stream->out_.data();
    return static_cast<la_ssize_t>(*produced);
  }

  // After the tar reader saw the archive's end: inflates what is left of the
  // member (the tar's padding) so that its trailer is checked too.
  std::optional<std::string> finish() {
    while (!ended_) {
      auto produced = inflate_some();
      if (!produced) return produced.error();
    }
    return std::nullopt;
  }

 private:
  std::expected<std::size_t, std::string> inflate_some() {
    if (ended_) return 0;
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    while (z_.avail_out == out_.size()) {
      if (z_.avail_in == 0) {
        ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(IoError::from_errno(errno).text());
        }
        if (n == 0) return std::unexpected(std::string("gzip stream ends early"));
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected("damaged gzip stream: " + std::string(z_.msg != nullptr ? z_.msg : "inflate failed"));
      }
    }
    return out_.size() - z_.avail_out;
  }

  int fd_;
  z_stream z_{};
  bool initialised_ = false;
  bool ended_ = false;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
};

Result<std::string> resolved_root(const fs::path& target_dir) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(target_dir.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(ChainedError(IoError::from_errno(errno)));
  std::string root = real.get();
  if (root == "/") root.clear();  // entries become "/name", not "//name"
  return root;
}

Result<void> extract_tar_gz(const fs::path& archive_path, const fs::path& target_dir) {
  auto fd = open_for_reading(archive_path);
  if (!fd) return std::unexpected(fd.error());
  auto unpack_error = [](std::string text) {
    return std::unexpected(ChainedError::msg(std::move(text)).context("tar.gz unpack"));
  };
  auto root = resolved_root(target_dir);
  if (!root) return std::unexpected(std::move(root.error()).context("tar.gz unpack"));

  GzipTarStream gzip(fd->get());
  if (auto why = gzip.start()) return unpack_error(*why);
  archive_names::Utf8ThreadLocale utf8;
  ArchiveReader in(archive_read_new());
  if (!in) return unpack_error("out of memory");
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), &gzip, nullptr, &GzipTarStream::read, nullptr) != ARCHIVE_OK) {
    return unpack_error(library_error(in.get(), "cannot read archive"));
  }
  if (auto failure = unpack_entries(in.get(), *root)) return unpack_error(failure->text);
  if (auto why = gzip.finish()) return unpack_error(*why);
  return {};
}

Result<void> extract_zip(const fs::path& archive_path, const fs::path& target_dir) {
  auto fd = open_for_reading(archive_path);
  if (!fd) return std::unexpected(fd.error());
  auto root = resolved_root(target_dir);
  if (!root) return std::unexpected(std::move(root.error()).context("zip extract"));

  archive_names::Utf8ThreadLocale utf8;
  ArchiveReader in(archive_read_new());
  if (!in) return std::unexpected(ChainedError::msg("out of memory"));
  // The seekable reader trusts the central directory, and it is the only one
  // that reads streamed entries of every compression method.
  archive_read_support_format_zip_seekable(in.get());
  archive_names::read_names_as_utf8(in.get());
  if (archive_read_open_fd(in.get(), fd->get(), kArchiveReadBlock) != ARCHIVE_OK) {
    return std::unexpected(ChainedError::msg(library_error(in.get(), "cannot read zip archive")));
  }
  if (auto failure = unpack_entries(in.get(), *root)) {
    // The central directory is read with the first header: a failure there is
    // the zip reader's own, not one of extraction.
    if (failure->before_first_entry) return std::unexpected(ChainedError::msg(failure->text));
    return std::unexpected(ChainedError::msg(failure->text).context("zip extract"));
  }

  const fs::path node = target_dir / "node";
  struct stat st {};
  if (::stat(node.c_str(), &st) == 0) {
    if (::chmod(node.c_str(), 0755) != 0) return std::unexpected(ChainedError(IoError::from_errno(errno)));
  }
  return {};
}

}  // namespace

namespace entry_names {

std::optional<std::string> name_refusal(std::string_view name) {
  if (name.empty()) return std::string("refusing entry without a name");
  if (name.front() == '/') return "refusing entry with an absolute name: " + std::string(name);
  for (auto part : path_components(name)) {
    if (part == "..") return "refusing entry climbing out of the target directory: " + std::string(name);
  }
  return std::nullopt;
}

bool symlink_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto own = path_components(name);
  const std::size_t depth = own.empty() ? 0 : own.size() - 1;
  std::size_t climbed = 0;
  bool descending = false;
  for (auto part : path_components(target)) {
    if (part != "..") {
      descending = true;
      continue;
    }
    // Climbing again after descending could pass through another link, whose
    // parent is not the directory the name suggests.
    if (descending || ++climbed > depth) return false;
  }
  return true;
}

}  // namespace entry_names

Result<std::string> sha256_of(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(ChainedError::msg("sha256 digest unavailable"));
  }
  std::vector<unsigned char> block(kDigestReadBlock);
  for (;;) {
    ssize_t n = ::read(fd->get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChainedError(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return hex_lower(digest.data(), length);
}

Result<void> verify_archive(const fs::path& archive, std::string_view expected_sha256) {
  auto actual = sha256_of(archive);
  if (!actual) return std::unexpected(actual.error());
  if (*actual == expected_sha256) return {};
  std::error_code ignored;
  fs::remove(archive, ignored);
  return std::unexpected(ChainedError::msg("sha mismatch: expected " + std::string(expected_sha256) +
                                           " got " + *actual));
}

bool is_supported_archive_type(std::string_view archive_type) {
  return archive_type == "tar.gz" || archive_type == "tgz" || archive_type == "zip";
}

Result<void> extract_archive(const fs::path& archive, const fs::path& target_dir,
                             std::string_view archive_type) {
  if (archive_type == "tar.gz" || archive_type == "tgz") return extract_tar_gz(archive, target_dir);
  if (archive_type == "zip") return extract_zip(archive, target_dir);
  return std::unexpected(ChainedError::msg("unsupported archive type: " + std::string(archive_type)));
}

}  // namespace korvel_openclaw_runtime::download
