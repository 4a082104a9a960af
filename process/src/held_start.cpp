/*
 * Finds the held-start helper executable. find resolves this program's own path through
 * /proc/self/exe and passes its directory to find_beside. find_beside tries the helper right in
 * that directory, then under KORVEL_HELD_START_FROM_BIN from there. A candidate counts only if it
 * is a regular file the caller may execute. Otherwise an IoError names both paths it tried.
 */
#include "held_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace korvel_process::held_start {

namespace fs = std::filesystem;
using korvel_common::IoError;

namespace {

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to an executable regular file passes too.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<fs::path, IoError> find_beside(const fs::path& program_dir) {
  const fs::path beside = program_dir / KORVEL_HELD_START_NAME;
  if (is_executable_file(beside)) return beside;
  // lexically_normal folds any ".." without touching the filesystem, so the path in the error
  // reads cleanly.
  const fs::path installed = (program_dir / KORVEL_HELD_START_FROM_BIN / KORVEL_HELD_START_NAME).lexically_normal();
  if (is_executable_file(installed)) return installed;
  return std::unexpected(IoError::custom(std::errc::no_such_file_or_directory,
                                         "the held-start helper " KORVEL_HELD_START_NAME " is missing: not at " +
                                             beside.string() + " nor at " + installed.string()));
}

std::expected<fs::path, IoError> find() {
  // The executable's own file, links resolved: an install reached through a
  // link elsewhere still finds its helper.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    IoError error = IoError::from_error_code(ec);
    error.message = "the held-start helper cannot be found: /proc/self/exe: " + error.message;
    return std::unexpected(std::move(error));
  }
  return find_beside(self.parent_path());
}

}  // namespace korvel_process::held_start
