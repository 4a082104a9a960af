/*
 * Builds tar.gz and zip archives in memory for tests. ArchiveBuilder collects entries in call
 * order; tar_gz() and zip() hand the list to build(), which configures a libarchive writer whose
 * callback appends to a string, then writes each entry's header and data. A fixed mtime, fixed
 * owner ids and no gzip timestamp make two builds of the same entries the same bytes.
 * zip_with_bad_crc stores one entry uncompressed and flips its first data byte. runtime_archive
 * and skill_archive return preset builders, and sha256_hex gives a lowercase hex digest through
 * OpenSSL.
 */
#include "korvel/test_support/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "korvel/test_support/fake_node.hpp"

namespace korvel_test_support {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void check(archive* a, int rc, const char* what) {
  // Any code below ARCHIVE_OK throws, so warnings abort the build as well as failures.
  if (rc < ARCHIVE_OK) {
    const char* message = archive_error_string(a);
    throw std::runtime_error(std::string("archive builder: ") + what + ": " + (message ? message : "?"));
  }
}

// Write callback: the client data is the output string, and returning the full size tells
// libarchive every byte was taken.
la_ssize_t append_to_string(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A fixed time keeps archives byte-identical between runs.
constexpr time_t kMtime = 1700000000;

void write_entries(archive* a, const std::vector<ArchiveEntry>& entries, bool is_zip,
                   const std::vector<std::string>& stored) {
  for (const auto& e : entries) {
    if (is_zip) {
      // Compression applies to the entries written after it is set, so it is chosen per entry just
      // before its header: stored for names in `stored`, deflate otherwise.
      bool store = std::find(stored.begin(), stored.end(), e.name) != stored.end();
      check(a, store ? archive_write_zip_set_compression_store(a) : archive_write_zip_set_compression_deflate(a),
            "zip compression");
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), kMtime, 0);
    // Fixed owner ids, like the fixed mtime, keep the bytes the same on any machine.
    archive_entry_set_uid(entry.get(), 1000);
    archive_entry_set_gid(entry.get(), 1000);
    switch (e.type) {
      case ArchiveEntry::Type::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_size(entry.get(), 0);
        break;
      case ArchiveEntry::Type::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        // Symlinks always get 0777, whatever mode the entry holds.
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), e.target.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      case ArchiveEntry::Type::Hardlink:
        if (is_zip) throw std::invalid_argument("archive builder: zip has no hard links");
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_hardlink(entry.get(), e.target.c_str());
        // A hard link carries no data of its own; size 0 means no data follows the header.
        archive_entry_set_size(entry.get(), 0);
        break;
      case ArchiveEntry::Type::Fifo:
      case ArchiveEntry::Type::CharDevice:
      case ArchiveEntry::Type::BlockDevice: {
        // (A zip cannot hold them: libarchive's zip writer refuses, and its
        // reader takes every such mode for a regular file.)
        const auto kind = e.type == ArchiveEntry::Type::Fifo         ? AE_IFIFO
                          : e.type == ArchiveEntry::Type::CharDevice ? AE_IFCHR
                                                                     : AE_IFBLK;
        archive_entry_set_filetype(entry.get(), kind);
        archive_entry_set_perm(entry.get(), e.mode);
        // /dev/null's numbers (1, 3): harmless should a test's extraction go wrong.
        if (kind != AE_IFIFO) archive_entry_set_rdev(entry.get(), makedev(1, 3));
        archive_entry_set_size(entry.get(), 0);
        break;
      }
    }
    check(a, archive_write_header(a, entry.get()), "write header");
    // Only non-empty regular files get data; a short write counts as fatal and throws with the
    // writer's error text.
    if (e.type == ArchiveEntry::Type::File && !e.data.empty()) {
      la_ssize_t n = archive_write_data(a, e.data.data(), e.data.size());
      if (n < 0 || static_cast<std::size_t>(n) != e.data.size()) check(a, ARCHIVE_FATAL, "write data");
    }
  }
}

std::string build(const std::vector<ArchiveEntry>& entries, bool is_zip, const std::vector<std::string>& stored) {
  std::string out;
  // The unique_ptr frees the writer even when check() throws halfway.
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (is_zip) {
    check(a.get(), archive_write_set_format_zip(a.get()), "zip format");
  } else {
    // pax_restricted: plain ustar headers where they suffice, pax records for
    // long names (ustar alone fails names over 100 characters).
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "pax format");
    check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip filter");
    check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6"), "gzip level");
    // The gzip header would hold the time of writing: two builds of the same
    // archive in different seconds would differ (and so would their digests).
    check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr), "gzip timestamp");
  }
  // No padding to 10240-byte blocks beyond what the format needs.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // Formats and filters must be set before open. out receives the bytes through append_to_string.
  check(a.get(), archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr), "open");
  write_entries(a.get(), entries, is_zip, stored);
  // Close flushes what the writer still holds into out, so out is complete only after it.
  check(a.get(), archive_write_close(a.get()), "close");
  return out;
}

// Reads a little-endian 16-bit value: bytes 0x34, 0x12 give 0x1234.
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

// An empty prefix leaves the name alone: ("", "SKILL.md") gives "SKILL.md" and ("pkg", "SKILL.md")
// gives "pkg/SKILL.md".
std::string join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return std::string(prefix) + "/" + std::string(name);
}

}  // namespace

ArchiveBuilder& ArchiveBuilder::dir(std::string name, mode_t mode) {
  return entry({ArchiveEntry::Type::Directory, std::move(name), {}, mode, {}});
}
ArchiveBuilder& ArchiveBuilder::file(std::string name, std::string data, mode_t mode) {
  return entry({ArchiveEntry::Type::File, std::move(name), std::move(data), mode, {}});
}
// Symlinks are given mode 0777, hard links and special entries 0644.
ArchiveBuilder& ArchiveBuilder::symlink(std::string name, std::string target) {
  return entry({ArchiveEntry::Type::Symlink, std::move(name), {}, 0777, std::move(target)});
}
ArchiveBuilder& ArchiveBuilder::hardlink(std::string name, std::string target) {
  return entry({ArchiveEntry::Type::Hardlink, std::move(name), {}, 0644, std::move(target)});
}
ArchiveBuilder& ArchiveBuilder::special(ArchiveEntry::Type type, std::string name) {
  return entry({type, std::move(name), {}, 0644, {}});
}
// Entries are written in the order added, duplicates included; returning *this allows chaining.
ArchiveBuilder& ArchiveBuilder::entry(ArchiveEntry e) {
  entries_.push_back(std::move(e));
  return *this;
}

std::string ArchiveBuilder::tar_gz() const { return build(entries_, false, {}); }

std::string ArchiveBuilder::zip(const std::vector<std::string>& stored) const { return build(entries_, true, stored); }

std::string ArchiveBuilder::zip_with_bad_crc(const std::string& name) const {
  // Only a non-empty regular file qualifies, since there must be a data byte to flip.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ArchiveEntry& e) {
    return e.name == name && e.type == ArchiveEntry::Type::File && !e.data.empty();
  });
  if (it == entries_.end()) throw std::invalid_argument("archive builder: no non-empty file " + name);
  // Stored uncompressed, the entry's data sits in the archive as it is, so one
  // flipped byte changes the data and leaves the recorded CRC behind.
  std::string z = zip({name});
  const std::string signature("PK\x03\x04", 4);
  // Walks each local file header signature, resuming 4 bytes past the last match. The fixed header
  // is 30 bytes, with the name length at offset 26 and the extra-field length at 28.
  for (std::size_t at = z.find(signature); at != std::string::npos; at = z.find(signature, at + 4)) {
    if (at + 30 > z.size()) break;
    std::size_t name_len = le16(z, at + 26);
    std::size_t extra_len = le16(z, at + 28);
    // Headers of other entries, or ones whose name would run past the end, are skipped.
    if (at + 30 + name_len > z.size() || z.compare(at + 30, name_len, name) != 0) continue;
    // The data starts right after the name and the extra field; XOR with 0xFF flips every bit of
    // its first byte.
    std::size_t data = at + 30 + name_len + extra_len;
    z[data] = static_cast<char>(z[data] ^ 0xFF);
    return z;
  }
  throw std::runtime_error("archive builder: entry " + name + " not found in zip");
}

ArchiveBuilder runtime_archive(std::string_view version, std::string_view prefix, bool with_migration_script) {
  ArchiveBuilder b;
  // With a prefix, a directory entry comes first and every file sits under it; without one, the
  // files sit at the top.
  if (!prefix.empty()) b.dir(std::string(prefix));
  b.file(join(prefix, "node"), runtime_node_script(), 0755);
  b.file(join(prefix, "openclaw.mjs"), "// entry script of the test runtime\n");
  // The version goes into package.json's "version" field, e.g. version "1.2" gives
  // {"name":"openclaw","version":"1.2"}.
  b.file(join(prefix, "package.json"),
         "{\"name\":\"openclaw\",\"version\":\"" + std::string(version) + "\"}\n");
  if (with_migration_script) {
    b.file(join(prefix, "korvel-desktop-migrate.mjs"), "// migration entry of the test runtime\n");
  }
  return b;
}

ArchiveBuilder skill_archive(std::optional<std::string> top_dir, std::string_view skill_md,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
  ArchiveBuilder b;
  // No top directory, or an empty one, puts SKILL.md and the extras at the archive's top.
  std::string prefix = top_dir.value_or("");
  if (!prefix.empty()) b.dir(prefix);
  b.file(join(prefix, "SKILL.md"), std::string(skill_md));
  for (const auto& [name, data] : extra) b.file(join(prefix, name), data);
  return b;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot digest; any result other than 1 throws instead of returning a partial string.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first: 0xAB gives "ab", so a
  // 32-byte SHA-256 gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace korvel_test_support
