// Libraries that load on first use: the lookup gives the library's own
// function, and a missing library or function ends the process as the
// dynamic loader does at start.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "deferred/library.hpp"

namespace {

using korvel_openclaw_runtime::deferred::Library;

TEST(DeferredLibrary, GivesTheLibrarysOwnFunction) {
  static constinit Library zlib{"libz.so.1"};
  const auto version = zlib.function<const char* (*)()>("zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()), std::string(zlibVersion()));
  // Loaded once: a second lookup is the same function.
  EXPECT_EQ(zlib.function<const char* (*)()>("zlibVersion"), version);
}

struct Missing {
  const char* name;
  const char* soname;
  const char* function;
  const char* line;  // what standard error must match
};

class DeferredLibraryMissing : public ::testing::TestWithParam<Missing> {};

TEST_P(DeferredLibraryMissing, EndsWithStatus127AndOneLineThatNamesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Missing& c = GetParam();
  EXPECT_EXIT(
      {
        Library library{c.soname};
        (void)library.symbol(c.function);
      },
      ::testing::ExitedWithCode(127), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredLibraryMissing,
    ::testing::Values(Missing{"Library", "libkorvel-absent.so.0", "anything",
                              ": error while loading shared libraries: libkorvel-absent\\.so\\.0: cannot open shared "
                              "object file: No such file or directory\n$"},
                      Missing{"Function", "libz.so.1", "korvel_absent",
                              ": symbol lookup error: .*undefined symbol: korvel_absent\n$"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
