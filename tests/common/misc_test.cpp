/*
 * Checks compact_duration against a table of durations and expected texts, and checks the file
 * helpers on a real filesystem. The helpers covered are creating nested directories, whole-file
 * write, read and replace, exclusive create with a mode, the error values for a missing file, and
 * owner-only writes. Each file test works in a temp directory named after the process id, which it
 * removes before starting and again at the end. Umask 0 makes any mode the helper leaves behind
 * visible unmasked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "korvel/common/duration.hpp"
#include "korvel/common/files.hpp"

using namespace std::chrono_literals;
namespace files = korvel_common::files;

TEST(CompactDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The cases show that whole seconds stay in seconds even past a minute (300s) and that fractions
  // keep only the digits needed (1500ms gives 1.5s, 1001ms gives 1.001s). They also show that
  // sub-second values stay in their own unit (999ms, 500ms).
  const Case cases[] = {{30s, "30s"},   {300s, "300s"},  {1500ms, "1.5s"},    {500ms, "500ms"},
                        {0ns, "0ns"},   {1ns, "1ns"},    {2500ns, "2.5\xC2\xB5s"}, {1001ms, "1.001s"},
                        {1000000001ns, "1.000000001s"}, {999ms, "999ms"}};
  for (const auto& c : cases) EXPECT_EQ(korvel_common::compact_duration(c.d), c.text);
}

TEST(Files, WriteReadReplaceAndExclusiveCreate) {
  // The process id keeps concurrent runs apart, and remove_all clears whatever an earlier aborted
  // run left at that path.
  auto dir = std::filesystem::temp_directory_path() / ("korvel-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(files::create_dirs(dir / "a" / "b"));
  auto p = dir / "a" / "b" / "f";
  ASSERT_TRUE(files::write_whole(p, "one"));
  EXPECT_EQ(*files::read_whole(p), "one");
  ASSERT_TRUE(files::replace_whole(p, "two", 0600));
  EXPECT_EQ(*files::read_whole(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so that only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto secret = dir / "secret";
  ASSERT_TRUE(files::create_exclusive(secret, "s", 0600));
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second exclusive create on an existing path must fail with file_exists instead of
  // overwriting it.
  auto again = files::create_exclusive(secret, "s", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(std::errc::file_exists));

  auto missing = files::read_whole(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

TEST(Files, OwnerOnlyFromTheFirstByte) {
  auto dir = std::filesystem::temp_directory_path() / ("korvel-secret-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(files::create_dirs(dir));
  ::umask(0);  // a wide mask must not widen the file
  struct stat st {};

  auto fresh = dir / "fresh";
  ASSERT_TRUE(files::write_owner_only(fresh, "secret"));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masking with 07777 also keeps the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*files::read_whole(fresh), "secret");

  auto old = dir / "old";
  // Starting from mode 0666 and a longer content checks two things: write_owner_only narrows an
  // existing file's mode, and it truncates the file, leaving only "new".
  ASSERT_TRUE(files::write_whole(old, "an older and longer secret", 0666));
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_TRUE(files::write_owner_only(old, "new"));
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*files::read_whole(old), "new");

  // The parent directory does not exist, and the write must fail rather than create it.
  EXPECT_FALSE(files::write_owner_only(dir / "missing" / "f", "x"));
  std::filesystem::remove_all(dir);
}
