#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/common/fd.hpp"
#include "korvel/common/io_error.hpp"

namespace korvel_common::files {

namespace fs = std::filesystem;

// Reads the whole file as bytes.
std::expected<std::string, IoError> read_whole(const fs::path& path);

// What open_without_blocking accepts besides a regular file.
enum class OpenKinds {
  RegularOnly,
  // Also character and block devices: opening and using them does not wait
  // for a peer. FIFOs and sockets are refused either way.
  AnythingThatCannotBlock,
};

// Opens `path` with `flags` (O_CLOEXEC and O_NOCTTY are added) without ever
// waiting: a FIFO, which a plain open would hold until a peer appears, fails
// at once. Returns the descriptor, in blocking mode, only when it names a
// regular file or what `kinds` allows; otherwise the error "not a regular file".
std::expected<int, IoError> open_without_blocking(const fs::path& path, int flags, mode_t mode,
                                                  OpenKinds kinds = OpenKinds::RegularOnly);

// Reads the whole file as bytes when it is a regular file; anything else
// fails at once (see open_without_blocking). For files that something other
// than this program may have put in place, such as markers.
std::expected<std::string, IoError> read_regular_file(const fs::path& path);

// A small text file of ours (a port, a token, a key): read as read_regular_file
// does, then trimmed of Unicode white space at both ends; none when it is
// missing, unreadable or not UTF-8.
std::optional<std::string> read_trimmed_text(const fs::path& path);

// Creates or truncates the file and writes all bytes. `mode` applies only when
// the file is created (before the process's file-creation mask).
std::expected<void, IoError> write_whole(const fs::path& path, std::string_view bytes,
                                         mode_t mode = 0666);

// How the mode given to open_exclusive ends up on the file.
enum class CreateMode {
  // `mode` less the process's file-creation mask, as open(2) does: the file
  // is never wider than `mode`, from the first moment.
  Masked,
  // Exactly `mode` whatever the mask: it is set again on the open descriptor
  // right after the file is made, before anything is written.
  Exact,
};

// Why open_exclusive failed: the step that failed, and the operating system's
// error at that step.
struct CreateError {
  enum class Step {
    Create,   // the file could not be made
    SetMode,  // it was made but its exact mode could not be set; it is left in place
  };
  Step step;
  IoError cause;
};

// Creates a new file for writing (O_WRONLY | O_CLOEXEC) that must not exist
// yet: an existing name, a link among them whether or not it leads anywhere,
// is refused with "file exists" and never followed (O_EXCL | O_NOFOLLOW).
std::expected<Fd, CreateError> open_exclusive(const fs::path& path, mode_t mode,
                                              CreateMode how = CreateMode::Masked);

// Creates a new file that must not exist yet (see open_exclusive), with `mode`
// from the first moment, and writes all bytes; the data is flushed to disk.
std::expected<void, IoError> create_exclusive(const fs::path& path, std::string_view bytes,
                                              mode_t mode);

// Writes a temporary file beside `path` (created with `mode`), flushes it and
// renames it over `path`, so readers see either the old or the new file whole.
std::expected<void, IoError> replace_whole(const fs::path& path, std::string_view bytes,
                                           mode_t mode = 0666);

// Creates or truncates the file and writes all bytes, the file having mode 0600
// before any byte is written: a new file is created with it, an existing one
// is narrowed to it first. For secrets.
std::expected<void, IoError> write_owner_only(const fs::path& path, std::string_view bytes);

std::expected<void, IoError> set_mode(const fs::path& path, mode_t mode);

// Creates the directory and all missing parents (default mode).
std::expected<void, IoError> create_dirs(const fs::path& path);

}  // namespace korvel_common::files
