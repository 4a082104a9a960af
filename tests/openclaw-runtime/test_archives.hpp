/*
 * Writes real tar, tar.gz and zip files to disk with libarchive, built from a list of Entry values
 * that describe files, directories, symlinks and hardlinks. Entry's factory functions fill in the
 * kind, name, content and mode, and leave the default timestamp in place. write_archive picks the
 * format and filter from Format, then writes each entry's header, followed by its data when the
 * entry is a non-empty regular file. A failure to open the output file or to write a header throws
 * std::runtime_error carrying libarchive's message.
 */
#pragma once

// Small archive writers for the extraction tests: real tar.gz and zip files
// made with libarchive, including entries no honest archive would hold.

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_archives {

struct Entry {
  enum class Kind { File, Dir, Symlink, Hardlink };
  Kind kind = Kind::File;
  std::string name;
  std::string content;  // file data; for links, the link's target
  int mode = 0644;
  // Every entry gets this same fixed time unless a caller overrides it, so entry times never
  // depend on when the test runs.
  std::time_t mtime = 1700000000;

  // Aggregate initialisation goes in member order: kind, name, content, mode; mtime keeps its
  // default.
  static Entry file(std::string name, std::string content, int mode = 0644) {
    return {Kind::File, std::move(name), std::move(content), mode};
  }
  static Entry dir(std::string name, int mode = 0755) { return {Kind::Dir, std::move(name), "", mode}; }
  static Entry symlink(std::string name, std::string target) {
    return {Kind::Symlink, std::move(name), std::move(target), 0777};
  }
  // The content field names the earlier entry to link to, and the mode is fixed at 0644.
  static Entry hardlink(std::string name, std::string target) {
    return {Kind::Hardlink, std::move(name), std::move(target), 0644};
  }
};

// TarGz and Tar both use the restricted pax format, with gzip added for TarGz; ZipStored is zip
// with compression set to "store".
enum class Format { TarGz, Zip, ZipStored, Tar };

inline void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries,
                          Format format) {
  archive* a = archive_write_new();
  switch (format) {
    case Format::TarGz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case Format::Tar:
      archive_write_set_format_pax_restricted(a);
      break;
    case Format::Zip:
      archive_write_set_format_zip(a);
      break;
    case Format::ZipStored:
      archive_write_set_format_zip(a);
      archive_write_set_format_option(a, "zip", "compression", "store");
      break;
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hardlink goes out as a regular-file header with size 0 and no data, so a reader takes
      // its bytes from the entry named as the target.
      case Entry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    // Only results below ARCHIVE_WARN throw, so a header written with a mere warning still counts
    // as written.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (e.kind == Entry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing finishes the archive, writing the trailer and any compressed tail, before free
  // releases the handle.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace test_archives
