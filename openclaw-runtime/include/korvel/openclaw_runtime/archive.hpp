#pragma once

// What the acquisition does with an archive once it is on disk: its SHA-256,
// the check against an expected digest, and unpacking it into a directory.
// The runtime installer and the skill installer both use these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/openclaw_runtime/error.hpp"

namespace korvel_openclaw_runtime::download {

namespace fs = std::filesystem;
using error::Result;

// SHA-256 of the whole file as 64 lower-case hexadecimal digits. The file is
// streamed through the digest, so its size costs no memory. A read failure is
// the bare I/O error; anything but a regular file fails at once.
Result<std::string> sha256_of(const fs::path& path);

// Checks the archive against the manifest's digest, byte for byte (no case
// folding: an upper-case expectation never matches). On a mismatch the archive
// is deleted, so that the next start downloads it afresh, and the result is
// "sha mismatch: expected <expected> got <actual>".
Result<void> verify_archive(const fs::path& archive, std::string_view expected_sha256);

// Unpacks a "tar.gz"/"tgz" or "zip" archive into `target_dir`, which must
// exist. Entries land at their relative paths, their names read as UTF-8
// whatever the process's locale; nothing is ever written outside
// `target_dir`: an absolute name, a name climbing out with "..", a write through
// a symbolic link, a symbolic or hard link pointing out of the directory (a
// hard link to a symbolic link is judged as that link in the hard link's
// place), an entry that is neither a directory, a regular file nor a link
// ("refusing special file (<kind>): <name>"), any damaged entry data and, for
// a tar.gz, a gzip trailer whose CRC-32 or length does not match each fail the
// whole extraction. What was written before a failure stays. The archive is
// read only when it is a regular file, so a FIFO cannot block the caller.
// After a zip, a top-level "node" is made 0755.
Result<void> extract_archive(const fs::path& archive, const fs::path& target_dir,
                             std::string_view archive_type);

// Whether extract_archive knows the type ("tar.gz", "tgz", "zip"; exact case).
bool is_supported_archive_type(std::string_view archive_type);

// The checks extraction applies to each entry before anything is written.
namespace entry_names {

// Why an entry name must not be written below the target directory (empty,
// absolute, or holding a ".." component), or nothing when it may.
std::optional<std::string> name_refusal(std::string_view name);

// Whether a symbolic link named `name` (relative to the target directory)
// pointing at `target` resolves inside the target directory, whatever other
// links of the archive it passes through. The target may climb with leading
// ".." components as far as the link's own depth, then only descend: since
// nothing is ever extracted through a link, every directory the climb passes is
// a real one, and every link reached while descending obeys the same rule.
bool symlink_stays_inside(std::string_view name, std::string_view target);

}  // namespace entry_names

}  // namespace korvel_openclaw_runtime::download
