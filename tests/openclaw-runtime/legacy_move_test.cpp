/*
 * Tests migrate_legacy_openclaw_if_needed, which moves a product-wide .openclaw directory under
 * the korvel home into one user root and reports what it did on stderr. Each test builds a
 * LegacyHome inside a temporary home, seeds files with write_file, runs the migration under a
 * StderrCapture, then checks both the captured text and what the file system holds afterwards. The
 * cases are the move itself, a repeat call, nothing to move, both directories present, a user root
 * that cannot be made and a failed rename.
 */
#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/spawn/legacy_move.hpp"
#include "korvel/test_support/stderr_capture.hpp"
#include "temp_tree.hpp"

using korvel_openclaw_runtime::spawn::migrate_legacy_openclaw_if_needed;
using namespace migration_test;
using korvel_test_support::StderrCapture;
using korvel_test_support::TempHome;

namespace {

// Paths for one test: the legacy directory sits directly under the korvel home, and the user root
// is a users/<16 hex characters> directory beside it; members initialise in declaration order, so
// home exists before the paths derived from it.
struct LegacyHome {
  TempHome home;
  fs::path product_home = home.korvel_home();
  fs::path legacy = product_home / ".openclaw";
  fs::path user_root = product_home / "users" / "0123456789abcdef";
};

}  // namespace

TEST(LegacyMove, MovesTheOldRuntimeHomeOnceAndSaysWhere) {
  LegacyHome h;
  write_file(h.legacy / "agents" / "main" / "sessions" / "sessions.json", "{}");

  {
    StderrCapture first;
    migrate_legacy_openclaw_if_needed(h.user_root);
    // The report names the source path first and the destination second, and ends in exactly one
    // newline.
    EXPECT_EQ(first.text(), "[openclaw migrate] 老结构 " + h.legacy.string() + " \xE2\x86\x92 " +
                                (h.user_root / ".openclaw").string() + "(保住现有历史)\n");
  }
  EXPECT_FALSE(fs::exists(h.legacy));
  EXPECT_EQ(read_file(h.user_root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json"), "{}");

  // A second run finds no legacy directory, so it must print nothing.
  StderrCapture second;
  migrate_legacy_openclaw_if_needed(h.user_root);
  EXPECT_EQ(second.text(), "");
}

TEST(LegacyMove, LeavesEverythingAloneWhenNothingIsToMove) {
  LegacyHome h;
  {
    // Neither exists.
    StderrCapture err;
    migrate_legacy_openclaw_if_needed(h.user_root);
    EXPECT_EQ(err.text(), "");
    // With nothing to move, the migration does not create the user root either.
    EXPECT_FALSE(fs::exists(h.user_root));
  }
  // Both exist: the user's own directory wins and the legacy one stays.
  write_file(h.legacy / "openclaw.json", "legacy");
  write_file(h.user_root / ".openclaw" / "openclaw.json", "current");
  StderrCapture err;
  migrate_legacy_openclaw_if_needed(h.user_root);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(read_file(h.legacy / "openclaw.json"), "legacy");
  EXPECT_EQ(read_file(h.user_root / ".openclaw" / "openclaw.json"), "current");
}

TEST(LegacyMove, ReportsAUserRootThatCannotBeCreated) {
  LegacyHome h;
  write_file(h.legacy / "openclaw.json", "legacy");
  // A regular file at the users path makes creating the user root fail, so the migration has to
  // skip and leave the legacy file where it was.
  write_file(h.product_home / "users", "a file where the users directory belongs");

  StderrCapture err;
  migrate_legacy_openclaw_if_needed(h.user_root);
  const std::string line = err.text();
  EXPECT_EQ(line.rfind("[openclaw migrate] mkdir user_root 失败,跳过迁移: ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  // The error detail after the fixed prefix is not pinned, only that the whole report is a single
  // line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(read_file(h.legacy / "openclaw.json"), "legacy");
}

TEST(LegacyMove, ReportsAFailedRenameAndGoesOn) {
  LegacyHome h;
  write_file(h.legacy / "openclaw.json", "legacy");
  // A dangling link has no readable metadata, so the move is attempted, and a
  // directory cannot be renamed over a link.
  fs::create_directories(h.user_root);
  fs::create_symlink("nowhere", h.user_root / ".openclaw");

  StderrCapture err;
  migrate_legacy_openclaw_if_needed(h.user_root);
  // The report quotes the system's error message with its number, and the legacy directory stays
  // in place.
  EXPECT_EQ(err.text(), "[openclaw migrate] rename 失败(降级 fresh 起,不阻塞 spawn): Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(h.legacy / "openclaw.json"), "legacy");
}
