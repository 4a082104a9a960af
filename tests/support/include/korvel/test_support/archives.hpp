#pragma once

// Builders of real archives (libarchive) for download, install and extraction
// tests, plus the SHA-256 helper those tests compare with.
//
//   ArchiveBuilder b;
//   b.dir("pkg").file("pkg/SKILL.md", "# skill\n").symlink("pkg/link", "SKILL.md");
//   std::string tgz = b.tar_gz();
//   std::string zip = b.zip();

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel_test_support {

struct ArchiveEntry {
  // Fifo and the devices are what no archive of ours should hold; tests use
  // them to make sure extraction refuses them.
  enum class Type { File, Directory, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
  Type type = Type::File;
  std::string name;    // taken as given, so hostile names ("../x", "/abs") are possible
  std::string data;    // File only
  mode_t mode = 0644;  // permission bits
  std::string target;  // Symlink: link text; Hardlink: name of the earlier entry
};

class ArchiveBuilder {
 public:
  ArchiveBuilder& dir(std::string name, mode_t mode = 0755);
  ArchiveBuilder& file(std::string name, std::string data, mode_t mode = 0644);
  ArchiveBuilder& symlink(std::string name, std::string target);
  ArchiveBuilder& hardlink(std::string name, std::string target);
  ArchiveBuilder& special(ArchiveEntry::Type type, std::string name);  // Fifo, CharDevice, BlockDevice
  ArchiveBuilder& entry(ArchiveEntry e);

  [[nodiscard]] const std::vector<ArchiveEntry>& entries() const { return entries_; }

  // pax (restricted) tar, gzip level 6.
  [[nodiscard]] std::string tar_gz() const;
  // zip with deflate; entries named in `stored` are written uncompressed.
  [[nodiscard]] std::string zip(const std::vector<std::string>& stored = {}) const;
  // zip whose entry `name` (a non-empty file) has one data byte flipped, so its
  // CRC no longer matches: reading it gives "ZIP bad CRC".
  [[nodiscard]] std::string zip_with_bad_crc(const std::string& name) const;

 private:
  std::vector<ArchiveEntry> entries_;
};

// A runtime archive's entries under `prefix` ("" for the archive root, else a
// directory name): "node" (the fake node launcher, 0755), "openclaw.mjs",
// "package.json" with the version, and, when asked, "korvel-desktop-migrate.mjs".
ArchiveBuilder runtime_archive(std::string_view version, std::string_view prefix = "",
                               bool with_migration_script = true);

// A skill archive: "SKILL.md" at the root, or inside one top directory when
// `top_dir` is given, plus the extra files (name relative to the same place).
ArchiveBuilder skill_archive(std::optional<std::string> top_dir, std::string_view skill_md = "# skill\n",
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvel_test_support
