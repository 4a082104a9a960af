/*
 * Tests the exclusive file-creation helpers of korvel_common::files, each case in a fresh
 * temporary directory that SetUp makes with mkdtemp and TearDown removes, ignoring errors. mode_of
 * reads permission bits with lstat, so a link reports its own mode and not its target's. One case
 * checks that open_exclusive and create_exclusive refuse an existing file, a link to it and a
 * dangling link, and leave everything as it was. The other sets the umask through UmaskScope and
 * compares the mode a new file gets under each CreateMode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvel/common/files.hpp"

namespace files = korvel_common::files;
namespace fs = std::filesystem;
using files::CreateMode;

namespace {

class ExclusiveCreate : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-excl-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the name of the directory
    // it made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so the result compares directly with 0644.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Restores the process's file-creation mask however the case ends.
class UmaskScope {
 public:
  // umask returns the previous mask, which the destructor puts back; copying is deleted so that
  // the mask is restored only once.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

}  // namespace

TEST_F(ExclusiveCreate, RefusesWhatIsAlreadyThereAndNeverFollowsALink) {
  const fs::path existing = dir_ / "existing";
  ASSERT_TRUE(files::write_whole(existing, "old", 0644));
  const fs::path to_file = dir_ / "link-to-file";
  const fs::path dangling = dir_ / "dangling";
  const fs::path dangling_target = dir_ / "would-be-made";
  fs::create_symlink(existing, to_file);
  fs::create_symlink(dangling_target, dangling);

  for (const auto how : {CreateMode::Masked, CreateMode::Exact}) {
    // The dangling link must fail too: an open that followed it would create would-be-made, which
    // the checks below show did not happen.
    for (const auto& path : {existing, to_file, dangling}) {
      auto fd = files::open_exclusive(path, 0600, how);
      ASSERT_FALSE(fd) << path;
      EXPECT_EQ(fd.error().step, files::CreateError::Step::Create) << path;
      EXPECT_TRUE(fd.error().cause.is(std::errc::file_exists)) << path << ": " << fd.error().cause.text();
    }
  }
  // Nothing behind the names changed, and the dangling link made nothing.
  EXPECT_EQ(*files::read_whole(existing), "old");
  EXPECT_EQ(mode_of(existing), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling_target)));

  auto again = files::create_exclusive(existing, "new", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(std::errc::file_exists));
  EXPECT_EQ(*files::read_whole(existing), "old");
}

TEST_F(ExclusiveCreate, ExactModeIgnoresTheMaskPlainModeHonoursIt) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t mode;
    CreateMode how;
    mode_t expected;
  };
  // Masked rows follow mode & ~umask: 0600 & ~0277 is 0400, leaving only owner read, and 0666 &
  // ~0022 is 0644. Exact rows keep the requested mode even where the mask would narrow it, as 0664
  // under 0022 shows.
  const Case cases[] = {
      {"exact, restrictive mask", 0277, 0600, CreateMode::Exact, 0600},
      {"exact, permissive mask", 0000, 0600, CreateMode::Exact, 0600},
      {"exact, usual mask widens", 0022, 0664, CreateMode::Exact, 0664},
      {"masked, restrictive mask", 0277, 0600, CreateMode::Masked, 0400},
      {"masked, permissive mask", 0000, 0640, CreateMode::Masked, 0640},
      {"masked, usual mask", 0022, 0666, CreateMode::Masked, 0644},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = dir_ / ("f" + std::to_string(n++));
    {
      UmaskScope mask(c.umask);
      auto fd = files::open_exclusive(path, c.mode, c.how);
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().cause.text();
      // Opened for writing whatever mode the file got.
      ASSERT_TRUE(korvel_common::write_all(fd->get(), "x")) << c.name;
      ASSERT_TRUE(fd->close()) << c.name;
    }
    EXPECT_EQ(mode_of(path), c.expected) << c.name;
    EXPECT_EQ(*files::read_whole(path), "x") << c.name;
  }
}
