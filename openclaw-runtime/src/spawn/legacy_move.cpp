/*
 * Moves a .openclaw directory from the product home into the per-user root, once. It does nothing
 * when the product home cannot be resolved, when the target already exists, or when there is no
 * legacy directory. Failures are only logged, never returned.
 */
#include "korvel/openclaw_runtime/spawn/legacy_move.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "korvel/common/files.hpp"
#include "korvel/common/io_error.hpp"
#include "korvel/common/log.hpp"
#include "korvel/openclaw_runtime/paths.hpp"

namespace korvel_openclaw_runtime::spawn {
namespace {

namespace fs = std::filesystem;

// stat follows symlinks, so a dangling link counts as absent.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void migrate_legacy_openclaw_if_needed(const fs::path& user_root) {
  auto product_home = paths::korvel_home();
  if (!product_home) return;

  const fs::path target = user_root / ".openclaw";
  if (metadata_readable(target)) return;

  const fs::path legacy = *product_home / ".openclaw";
  if (!metadata_readable(legacy)) return;

  if (auto made = korvel_common::files::create_dirs(user_root); !made) {
    korvel_common::log::line("[openclaw migrate] mkdir user_root 失败,跳过迁移: " + made.error().text());
    return;
  }

  // rename works only within one filesystem; a cross-device move fails here and is logged.
  if (std::rename(legacy.c_str(), target.c_str()) != 0) {
    auto err = korvel_common::IoError::from_errno(errno);
    // A failed move costs the old history its place, not the start: the runtime
    // begins with a fresh state directory instead.
    korvel_common::log::line("[openclaw migrate] rename 失败(降级 fresh 起,不阻塞 spawn): " + err.text());
    return;
  }
  korvel_common::log::line("[openclaw migrate] 老结构 " + legacy.string() + " → " + target.string() +
                           "(保住现有历史)");
}

}  // namespace korvel_openclaw_runtime::spawn
