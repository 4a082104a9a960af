#pragma once
// Backing up and converting the session history that older runtime versions
// left in a per-user root, before a runtime with keyed agents is started on it.
//
// Order of use (the spawn sequence owns the identity checks around these):
//   has_legacy_sessions(config dir or agents home)
//   backup_legacy_state(user root)      -> archive path
//   import_and_validate(..., archive)   -> runs "korvel-desktop-migrate.mjs"
//
// Backups, inventories and diagnostics are never deleted by this program.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "korvel/common/fd.hpp"
#include "korvel/common/io_error.hpp"
#include "korvel/common/text.hpp"
#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::spawn::session_migration {

namespace fs = std::filesystem;
using error::Result;

// True when a regular file with a legacy session name lies anywhere below
// `dir`. Symbolic links below `dir` are neither matched nor followed; `dir`
// itself may be a link to a directory. A missing `dir` gives false.
Result<bool> has_legacy_sessions(const fs::path& dir);

// The legacy session file names, compared as bytes.
bool is_legacy_session_name(std::string_view name);

struct FileEntry {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const FileEntry&) const = default;
};

struct SymlinkEntry {
  std::string target;  // as stored in the link, raw bytes, never resolved
  bool operator==(const SymlinkEntry&) const = default;
};

using InventoryEntry = std::variant<FileEntry, SymlinkEntry>;

// Path relative to the root, components joined by "/", ordered by byte value.
//
// Keys and link targets hold the raw bytes of the names on disk, so two trees
// compare exactly even when names are not valid UTF-8. Only the inventory file
// turns them into text (see inventory_document).
using Inventory = std::map<std::string, InventoryEntry>;

// Adds every regular file and symbolic link below `dir` to `out`, keyed by its
// path relative to `root`. Directories have no entry of their own; sockets,
// pipes and devices are left out. The top-level ".migration-backups" of `root`
// is skipped (only when `dir` is `root`).
Result<void> inventory(const fs::path& dir, const fs::path& root, Inventory& out);

// The inventory file's content: one JSON object, path -> {"bytes", "sha256"} or
// {"symlink"}. Bytes that are not valid UTF-8 in a path or a link target become
// U+FFFD, one per maximal invalid sequence.
nlohmann::json inventory_document(const Inventory& inventory);

// `text` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
using korvel_common::text::lossy_utf8;

// Creates `path` for writing only; fails when it exists. The mode is 0600 from
// the first moment, so the file is never readable by others.
Result<korvel_common::Fd> private_file(const fs::path& path);

// Called between the archive and the second inventory; tests use it to change
// the tree at exactly that moment.
using BetweenInventories = std::function<void()>;

// Archives `user_root` into "<root>/.migration-backups/october-<pid>-<hex16>.tar.gz"
// (gzip level 6, links stored as links), verifies that the tree did not change
// while it was read, writes the inventory beside it and returns the archive path.
Result<fs::path> backup_legacy_state(const fs::path& user_root,
                                     const BetweenInventories& between_inventories = {});

// "october-" + pid + "-" + 16 lower-case hexadecimal digits of `random`.
std::string backup_name(pid_t pid, std::uint64_t random);

inline constexpr std::chrono::seconds kMigrationTimeLimit{660};

// Runs the runtime's migration script on the backed-up root and judges its
// report. The script is killed when `limit` passes or `stop` is requested.
Result<void> import_and_validate(std::stop_token stop, const std::string& node_program,
                                 const fs::path& entry_script, const fs::path& user_root,
                                 const fs::path& config_dir, const fs::path& archive,
                                 std::chrono::milliseconds limit = kMigrationTimeLimit);

// Succeeds only for an exit status 0, a report whose "/totals/issues" is the
// integer 0 and whose "ready" is true.
Result<void> validate_report(bool exit_success, std::string_view output);

}  // namespace korvel_openclaw_runtime::spawn::session_migration
