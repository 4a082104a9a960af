/*
 * Backs up a user's session tree before a history migration, runs an external migration script,
 * and accepts the result only if the script's JSON report is clean. backup_legacy_state
 * inventories the tree (file size and SHA-256, link targets), writes a tar.gz of it into a hidden
 * backups directory, inventories again, and refuses if the two inventories differ; only then does
 * it record the inventory beside the archive. import_and_validate takes that archive path, runs a
 * script found next to the runtime entry under a deadline with proxies removed, saves its output
 * in a private diagnostics directory, and passes the exit status and stdout to validate_report.
 * has_legacy_sessions decides whether a migration is needed by looking for known file names. Both
 * the inventory and the archive skip the backups directory at the root, so earlier backups are
 * never part of a new one.
 */
#include "korvel/openclaw_runtime/spawn/session_migration.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "korvel/common/fd.hpp"
#include "korvel/common/files.hpp"
#include "korvel/common/json_record.hpp"
#include "korvel/process/command.hpp"

namespace korvel_openclaw_runtime::spawn::session_migration {

using korvel_common::IoError;

namespace {

// Skipped only at the root level of the inventory and the archive; a directory with this name
// deeper in the tree is still included.
constexpr std::string_view kBackupsDirName = ".migration-backups";
// Each read in hashing and archiving asks for at most 64 KiB.
constexpr std::size_t kBlockSize = 64 * 1024;

// The OS error text with the operation and path in front, so a failing backup
// says which file stopped it.
IoError io_error_at(int err, std::string_view what, const fs::path& path) {
  IoError base = IoError::from_errno(err);
  base.message = std::string(what) + " " + path.string() + ": " + base.message;
  return base;
}

using korvel_common::Fd;

// Closes the DIR handle on every return path of list_names, including the early error returns.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in `dir` in listing order, without "." and "..". The directory is
// closed before the caller descends, so deep trees do not pile up open files.
std::expected<std::vector<std::string>, IoError> list_names(const fs::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(io_error_at(errno, "list directory", dir));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and only a
    // changed errno marks a failure.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error_at(errno, "list directory", dir));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// lstat reports a link as a link rather than as its target, so callers classify links themselves
// and never descend through them.
std::expected<struct stat, IoError> lstat_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error_at(errno, "read type of", path));
  return st;
}

std::expected<std::string, IoError> read_link(const fs::path& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink does not add a terminator and silently truncates, so a result that fills the buffer
    // may be cut short; the buffer doubles until the length comes back smaller. A 300-byte target
    // returns 256 at first, then 300 from a 512-byte buffer, which is trimmed to 300.
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(io_error_at(errno, "read link", path));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Retries reads interrupted by a signal; any other error carries the path. A result of 0 means end
// of file.
std::expected<ssize_t, IoError> read_some(int fd, char* buffer, std::size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return std::unexpected(io_error_at(errno, "read", path));
  }
}

// Opens a regular file for reading without following a link that might have
// replaced it since its type was read.
std::expected<int, IoError> open_regular(const fs::path& path) {
  // O_NOFOLLOW fails the open when the last component is a link, and O_CLOEXEC keeps the
  // descriptor out of spawned children.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_error_at(errno, "open", path));
  return fd;
}

// Two characters per byte, high nibble first: byte 0xA7 gives "a7".
std::string hex_lower(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0F]);
  }
  return out;
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Size comes from fstat on the same descriptor that was hashed, so size and digest describe one
// opened file, not whatever the path names later. SHA-256 yields 32 bytes, so the hex text is 64
// characters.
std::expected<FileEntry, IoError> hash_file(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);

  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError::custom(std::errc::not_enough_memory, "SHA-256 setup failed"));
  }
  std::vector<char> block(kBlockSize);
  for (;;) {
    auto n = read_some(fd.get(), block.data(), block.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(*n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_size);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_at(errno, "read metadata of", path));
  return FileEntry{static_cast<std::uint64_t>(st.st_size), hex_lower(digest.data(), digest_size)};
}

// Keys always use "/"; an empty parent leaves the name alone, so "" and "a" give "a", while "a"
// and "b" give "a/b".
std::string join_relative(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Depth-first walk that records regular files and links under their relative keys. Directories get
// no entry of their own, so an empty directory leaves no trace, and sockets, pipes and devices are
// ignored. The first error stops the walk and leaves out partly filled. insert_or_assign replaces
// a key that is already present.
Result<void> inventory_below(const fs::path& dir, const std::string& relative, bool at_root,
                             Inventory& out) {
  auto names = list_names(dir);
  if (!names) return std::unexpected(ChainedError(names.error()));
  for (const auto& name : *names) {
    // at_root is true only on the first level, so only the top-level backups directory is skipped.
    if (at_root && name == kBackupsDirName) continue;
    const fs::path path = dir / name;
    const std::string key = join_relative(relative, name);
    auto st = lstat_at(path);
    if (!st) return std::unexpected(ChainedError(st.error()));
    if (S_ISDIR(st->st_mode)) {
      if (auto r = inventory_below(path, key, false, out); !r) return r;
    } else if (S_ISREG(st->st_mode)) {
      auto entry = hash_file(path);
      if (!entry) return std::unexpected(ChainedError(entry.error()));
      out.insert_or_assign(key, std::move(*entry));
    } else if (S_ISLNK(st->st_mode)) {
      auto target = read_link(path);
      if (!target) return std::unexpected(ChainedError(target.error()));
      out.insert_or_assign(key, SymlinkEntry{std::move(*target)});
    }
  }
  return {};
}

// The key of `dir` relative to `root`, in the inventory's "/" form.
std::string relative_key(const fs::path& dir, const fs::path& root) {
  // lexically_relative gives "." for the root itself and an empty path when no relative form
  // exists; both become the empty key, the same as the root.
  const fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || rel == ".") return {};
  std::string key;
  for (const auto& part : rel) {
    if (part == ".") continue;
    key = join_relative(key, part.string());
  }
  return key;
}

// ---- archive ---------------------------------------------------------------

struct ArchiveFree {
  // Frees the writer on every exit; on success write_tree_archive has already closed it.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

IoError archive_error(archive* a, std::string_view what, const fs::path& path) {
  int code = archive_errno(a);
  const char* text = archive_error_string(a);
  IoError err = IoError::from_errno(code > 0 ? code : EIO);
  err.message = std::string(what) + " " + path.string() + ": " + (text != nullptr ? text : err.message);
  return err;
}

// Writes one tar.gz stream of a tree. Links are stored as links and never
// followed; sockets, pipes and devices are left out, like in the inventory.
class TreeArchiver {
 public:
  // The writer is borrowed: write_tree_archive owns it and it must outlive the archiver. The
  // archive path is only used in error messages.
  TreeArchiver(archive* a, fs::path archive_path) : a_(a), archive_path_(std::move(archive_path)) {}

  // name is the entry's tar path relative to the root, built with "/" by add_directory.
  std::expected<void, IoError> add(const fs::path& path, const std::string& name) {
    auto st = lstat_at(path);
    if (!st) return std::unexpected(st.error());
    if (S_ISDIR(st->st_mode)) return add_directory(path, name, *st);
    if (S_ISREG(st->st_mode)) return add_file(path, name);
    if (S_ISLNK(st->st_mode)) return add_symlink(path, name, *st);
    // Types other than directory, file and link produce neither an entry nor an error.
    return {};
  }

 private:
  // A non-null link_target marks a link entry. Its size is forced to 0 because lstat reports the
  // target's length as the link's size, and a tar link carries no data.
  std::expected<void, IoError> write_header(const std::string& name, const struct stat& st,
                                            const std::string* link_target) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    // Mode, owner, times and size come from the stat, so the archive keeps them.
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_copy_pathname(entry.get(), name.c_str());
    if (link_target != nullptr) {
      archive_entry_set_size(entry.get(), 0);
      archive_entry_copy_symlink(entry.get(), link_target->c_str());
    }
    // A warning means a name could not be translated to UTF-8; the entry is
    // still written with its raw bytes, which is what the tree holds.
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) {
      return std::unexpected(archive_error(a_, "write archive", archive_path_));
    }
    return {};
  }

  // The directory header is written before its children so extraction creates it first; children
  // are then listed and each passed back through add.
  std::expected<void, IoError> add_directory(const fs::path& path, const std::string& name,
                                             const struct stat& st) {
    if (auto r = write_header(name, st, nullptr); !r) return r;
    auto names = list_names(path);
    if (!names) return std::unexpected(names.error());
    for (const auto& child : *names) {
      if (auto r = add(path / child, name + "/" + child); !r) return r;
    }
    return {};
  }

  // The header's size and mode come from fstat on the opened descriptor, not from the earlier
  // lstat, so they describe the file whose bytes follow.
  std::expected<void, IoError> add_file(const fs::path& path, const std::string& name) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(opened.error());
    Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_at(errno, "read metadata of", path));
    if (auto r = write_header(name, st, nullptr); !r) return r;
    std::vector<char> block(kBlockSize);
    for (;;) {
      auto n = read_some(fd.get(), block.data(), block.size(), path);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // archive_write_data returns the bytes written or a negative value; only a negative value
      // counts as failure.
      if (archive_write_data(a_, block.data(), static_cast<std::size_t>(*n)) < 0) {
        return std::unexpected(archive_error(a_, "write archive", archive_path_));
      }
    }
    return {};
  }

  std::expected<void, IoError> add_symlink(const fs::path& path, const std::string& name,
                                           const struct stat& st) {
    auto target = read_link(path);
    if (!target) return std::unexpected(target.error());
    return write_header(name, st, &*target);
  }

  // a_ is the shared writer every entry goes through; archive_path_ names the archive in error
  // texts.
  archive* a_;
  fs::path archive_path_;
};

// fsync on the directory makes the new entry names durable, not just the file contents; it runs
// after the archive and again after the inventory file.
std::expected<void, IoError> sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, "open directory", dir));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error_at(errno, "sync directory", dir));
  return {};
}

// Writes into an already opened file and, on success, flushes it to disk and closes it through
// file.close(); on an earlier error the caller's Fd still owns the descriptor.
std::expected<void, IoError> write_tree_archive(Fd& file, const fs::path& archive_path,
                                                const fs::path& root) {
  // Format and gzip filter must be set before archive_write_open_fd; a last-block size of 1 leaves
  // the compressed output unpadded.
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return std::unexpected(IoError::custom(std::errc::not_enough_memory, "archive writer setup failed"));
  // pax keeps long names and large files that ustar cannot hold, and still only
  // adds extended headers where an entry needs one.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), file.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(a.get(), "write archive", archive_path));
  }

  // Root entries are added one by one instead of adding the root itself, so the root gets no entry
  // and names are relative, such as "a/b.txt".
  auto names = list_names(root);
  if (!names) return std::unexpected(names.error());
  TreeArchiver archiver(a.get(), archive_path);
  for (const auto& name : *names) {
    if (name == kBackupsDirName) continue;
    if (auto r = archiver.add(root / name, name); !r) return r;
  }
  // Closing writes the tar end blocks and the gzip trailer.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(a.get(), "finish archive", archive_path));
  }
  // Flushed before closing so the data is on disk before the caller syncs the backups directory.
  if (auto r = korvel_common::flush_to_disk(file.get()); !r) return r;
  return file.close();
}

// Packs 8 random bytes big-endian into one value; only the bits matter, since backup_name prints
// all 64 of them.
std::expected<std::uint64_t, IoError> secure_random_u64() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(IoError::custom(std::errc::io_error, "secure random generator failed"));
  }
  std::uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// dump can throw a JSON exception, which is turned into a decode error instead of escaping. The
// file is created through private_file and flushed to disk before closing.
Result<void> write_inventory_file(const fs::path& path, const Inventory& first) {
  std::string text;
  try {
    text = inventory_document(first).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ChainedError(korvel_common::json_record::DecodeError{e.what()}));
  }
  auto file = private_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = korvel_common::write_all(file->get(), text); !r) return std::unexpected(ChainedError(r.error()));
  if (auto r = korvel_common::flush_to_disk(file->get()); !r) return std::unexpected(ChainedError(r.error()));
  if (auto r = file->close(); !r) return std::unexpected(ChainedError(r.error()));
  return {};
}


}  // namespace

// ---- has_legacy_sessions -----------------------------------------------------

bool is_legacy_session_name(std::string_view name) {
  // Exact names plus two suffix families; ".doctor-importing" counts only in the two forms listed
  // here.
  return name == "sessions.json" || name == "openclaw-workspace-state.json" ||
         name == "openclaw-workspace-state.json.doctor-importing" || name.ends_with(".attested") ||
         name.ends_with(".attested.doctor-importing");
}

namespace {
// Stops at the first match, depth-first in listing order. Only regular files match and links are
// never followed, so a directory named "sessions.json" does not count.
Result<bool> search_legacy(const fs::path& dir) {
  auto names = list_names(dir);
  if (!names) return std::unexpected(ChainedError(names.error()));
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    auto st = lstat_at(path);
    if (!st) return std::unexpected(ChainedError(st.error()));
    if (S_ISDIR(st->st_mode)) {
      auto found = search_legacy(path);
      // An error or a match returns at once; false lets the scan continue with the next name.
      if (!found || *found) return found;
    } else if (S_ISREG(st->st_mode) && is_legacy_session_name(name)) {
      return true;
    }
  }
  return false;
}
}  // namespace

// stat follows links, so a root that is a link to a directory is searched. A missing path or a
// non-directory answers false rather than an error, while errors inside the tree still surface.
Result<bool> has_legacy_sessions(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return search_legacy(dir);
}

// ---- inventory -----------------------------------------------------------------

Result<void> inventory(const fs::path& dir, const fs::path& root, Inventory& out) {
  // Compared after lexical normalization only, so "a/b/" and "a/b" both count as the root, but a
  // path reaching it through a link does not.
  const bool at_root = dir.lexically_normal() == root.lexically_normal();
  return inventory_below(dir, relative_key(dir, root), at_root, out);
}


// Files become {"bytes", "sha256"} and links {"symlink"}, keyed by relative path; this is the form
// written beside each archive.
nlohmann::json inventory_document(const Inventory& inventory) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [path, entry] : inventory) {
    nlohmann::json value = nlohmann::json::object();
    if (const auto* file = std::get_if<FileEntry>(&entry)) {
      value["bytes"] = file->bytes;
      value["sha256"] = file->sha256;
    } else {
      // Any entry that is not a FileEntry is read as a SymlinkEntry.
      value["symlink"] = lossy_utf8(std::get<SymlinkEntry>(entry).target);
    }
    doc[lossy_utf8(path)] = std::move(value);
  }
  return doc;
}

// ---- private_file ----------------------------------------------------------------

Result<Fd> private_file(const fs::path& path) {
  // The process's file-creation mask can only remove bits, never add any, so
  // the file is at most 0600 from the start.
  auto fd = korvel_common::files::open_exclusive(path, 0600, korvel_common::files::CreateMode::Masked);
  // The error code from the open is wrapped again with the path, so the message names the file.
  if (!fd) return std::unexpected(ChainedError(io_error_at(fd.error().cause.code.value(), "create", path)));
  return std::move(*fd);
}

// ---- backup_legacy_state ---------------------------------------------------------

std::string backup_name(pid_t pid, std::uint64_t random) {
  // Fills from the right, four bits per digit, always 16 digits zero padded: pid 1234 and random
  // 0x1f give "october-1234-000000000000001f".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i) {
    hex[static_cast<std::size_t>(i)] = kHex[random & 0x0F];
    random >>= 4;
  }
  return "october-" + std::to_string(pid) + "-" + hex;
}

// Steps in order: backups directory at 0700, a fresh name, first inventory, archive, directory
// sync, hook, second inventory, comparison, inventory file, final sync. The returned archive path
// is what import_and_validate takes.
Result<fs::path> backup_legacy_state(const fs::path& user_root,
                                     const BetweenInventories& between_inventories) {
  const fs::path backups = user_root / kBackupsDirName;
  if (auto r = korvel_common::files::create_dirs(backups); !r) {
    return std::unexpected(ChainedError(io_error_at(r.error().code.value(), "create directory", backups)));
  }
  // chmod runs even when the directory already existed, so its mode ends up 0700 either way.
  if (::chmod(backups.c_str(), 0700) != 0) {
    return std::unexpected(ChainedError(io_error_at(errno, "set mode of", backups)));
  }

  auto random = secure_random_u64();
  if (!random) return std::unexpected(ChainedError(random.error()));
  // The process id plus 64 random bits makes two runs unlikely to pick the same name.
  const std::string name = backup_name(::getpid(), *random);
  const fs::path archive_path = backups / (name + ".tar.gz");

  Inventory before;
  if (auto r = inventory(user_root, user_root, before); !r) return std::unexpected(r.error());

  {
    // The block ends the Fd's life before the directory sync, on error paths as well.
    auto file = private_file(archive_path);
    if (!file) return std::unexpected(file.error());
    if (auto r = write_tree_archive(*file, archive_path, user_root); !r) {
      return std::unexpected(ChainedError(r.error()));
    }
  }
  if (auto r = sync_directory(backups); !r) return std::unexpected(ChainedError(r.error()));

  // The hook runs between the two inventories; anything it changes in the tree makes the
  // comparison fail.
  if (between_inventories) between_inventories();

  Inventory after;
  if (auto r = inventory(user_root, user_root, after); !r) return std::unexpected(r.error());
  // The archive alone cannot tell whether it caught a file half-written; an
  // unchanged tree around it can.
  if (before != after) {
    // On a mismatch the archive stays in the backups directory, but no inventory file is written
    // for it.
    return std::unexpected(ChainedError::msg("identity state changed while backing up; refusing migration"));
  }

  // The first inventory is recorded; at this point it equals the second.
  if (auto r = write_inventory_file(backups / (name + ".inventory.json"), before); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = sync_directory(backups); !r) return std::unexpected(ChainedError(r.error()));
  return archive_path;
}

// ---- import_and_validate -------------------------------------------------------------

namespace {

constexpr std::string_view kMigrationScript = "korvel-desktop-migrate.mjs";
// Loopback hosts bypass any proxy in the child.
constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.1,::1";

// chmod follows mkdir because the file-creation mask can clear bits from mkdir's mode; mkdir fails
// if the directory exists, so one archive gets one diagnostics directory.
std::expected<void, IoError> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(io_error_at(errno, "create directory", dir));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io_error_at(errno, "set mode of", dir));
  return {};
}

// stat follows links, so a link to a regular file is accepted.
bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Written through private_file but closed without a flush to disk, unlike the inventory file.
Result<void> save_output(const fs::path& path, std::string_view bytes) {
  auto file = private_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = korvel_common::write_all(file->get(), bytes); !r) return std::unexpected(ChainedError(r.error()));
  if (auto r = file->close(); !r) return std::unexpected(ChainedError(r.error()));
  return {};
}

struct MigrationOutput {
  bool exited_zero = false;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The state and config paths derive from config_dir: "/c" gives "/c/state" and "/c/openclaw.json".
// The script receives the archive path through --backup.
korvel_process::Command migration_command(const std::string& node_program, const fs::path& script,
                                          const fs::path& user_root, const fs::path& config_dir,
                                          const fs::path& archive) {
  auto command = korvel_process::command(node_program);
  command.arg(script.string()).arg("--backup").arg(archive.string());
  command.env("OPENCLAW_HOME", user_root.string())
      .env("OPENCLAW_STATE_DIR", (config_dir / "state").string())
      .env("OPENCLAW_CONFIG_PATH", (config_dir / "openclaw.json").string())
      .env("KORVEL_OPENCLAW_HOME", user_root.string())
      .env("OPENCLAW_NO_RESPAWN", "1")
      .env("NO_PROXY", kLoopbackNoProxy)
      .env("no_proxy", kLoopbackNoProxy);
  // Proxy variables are removed in both letter cases, since programs read either form.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    command.env_remove(name);
  }
  command.stdout_to(korvel_process::Stdio::piped()).stderr_to(korvel_process::Stdio::piped());
  return command;
}

// Runs the script to its end, or kills it when the limit passes or the start is
// abandoned: it must never go on rewriting history nobody waits for.
Result<MigrationOutput> run_migration_script(std::stop_token stop, const korvel_process::Command& command,
                                             std::chrono::milliseconds limit) {
  auto child = command.spawn();
  if (!child) return std::unexpected(ChainedError(child.error()));
  // The deadline is taken after spawn, so the limit counts from the child's start.
  const auto deadline = korvel_process::Clock::now() + limit;
  auto output = child->wait_with_output(stop, deadline);
  if (!output) {
    const auto& failure = output.error();
    if (failure.abandoned()) {
      // A stop request comes from the start's own time limit, so it reads the same.
      return std::unexpected(
          ChainedError(error::TimeoutError{}).context("official migration timed out; backup retained"));
    }
    // Other failures keep the I/O error when there is one, otherwise an I/O error built from the
    // failure text.
    return std::unexpected(ChainedError(failure.io.value_or(IoError::custom(std::errc::io_error, failure.text()))));
  }
  // A nonzero exit is not an error here; validate_report decides with the report in hand.
  return MigrationOutput{output->status.success(), std::move(output->out), std::move(output->err)};
}

}  // namespace

// The diagnostics directory is made first, so a second call for the same archive fails before
// running anything. Both outputs are saved before validation, so a refused report still leaves
// them behind.
Result<void> import_and_validate(std::stop_token stop, const std::string& node_program,
                                 const fs::path& entry_script, const fs::path& user_root,
                                 const fs::path& config_dir, const fs::path& archive,
                                 std::chrono::milliseconds limit) {
  fs::path diagnostics = archive;
  // Only the last extension is replaced: "x.tar.gz" becomes "x.tar.diagnostics".
  diagnostics.replace_extension("diagnostics");
  if (auto r = make_private_dir(diagnostics); !r) return std::unexpected(ChainedError(r.error()));

  // Only "/" and the empty path have no directory to look in; a bare file name
  // has the working directory.
  if (entry_script.relative_path().empty()) {
    return std::unexpected(ChainedError::msg("runtime entry directory missing"));
  }
  // A bare file name has an empty parent, so the script is looked up in the working directory.
  const fs::path script = entry_script.parent_path() / kMigrationScript;
  if (!is_regular_file_followed(script)) {
    return std::unexpected(ChainedError::msg(
        "this runtime lacks the guarded desktop migration entry; update the runtime before upgrading existing "
        "history (backup: " + archive.string() + ")"));
  }

  auto run = run_migration_script(stop, migration_command(node_program, script, user_root, config_dir, archive),
                                  limit);
  if (!run) return std::unexpected(run.error());

  if (auto r = save_output(diagnostics / "migration.stdout", run->stdout_bytes); !r) return r;
  if (auto r = save_output(diagnostics / "migration.stderr", run->stderr_bytes); !r) return r;

  if (auto r = validate_report(run->exited_zero, run->stdout_bytes); !r) {
    return std::unexpected(std::move(r.error())
                               .context("history migration refused; backup: " + archive.string() +
                                        "; diagnostics: " + diagnostics.string()));
  }
  return {};
}

// ---- validate_report ---------------------------------------------------------------

namespace {
// Only the literal integer 0: "0.0", "-0" and "\"0\"" are not a count of zero.
bool issues_is_zero(const nlohmann::json& report) {
  // Every missing or wrongly typed level answers false, so a report without totals never counts as
  // clean.
  if (!report.is_object()) return false;
  auto totals = report.find("totals");
  if (totals == report.end() || !totals->is_object()) return false;
  auto issues = totals->find("issues");
  if (issues == totals->end()) return false;
  // The reader gives non-negative integers the unsigned type; "-0" arrives as a
  // signed zero.
  return issues->is_number_unsigned() && issues->get<std::uint64_t>() == 0;
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool is_ready(const nlohmann::json& report) {
  if (!report.is_object()) return false;
  auto ready = report.find("ready");
  return ready != report.end() && ready->is_boolean() && ready->get<bool>();
}
}  // namespace

// The report is parsed first, so unparseable stdout gives its own error even when the exit failed.
// Success needs all three: exit success, totals.issues exactly unsigned 0, and ready true.
Result<void> validate_report(bool exit_success, std::string_view output) {
  auto parsed = korvel_common::json_record::parse(output);
  if (!parsed) return std::unexpected(ChainedError(parsed.error()).context("invalid official migration report"));
  const auto& report = parsed->root();
  if (exit_success && issues_is_zero(report) && is_ready(report)) return {};
  return std::unexpected(ChainedError::msg("official session migration did not complete cleanly"));
}

}  // namespace korvel_openclaw_runtime::spawn::session_migration
