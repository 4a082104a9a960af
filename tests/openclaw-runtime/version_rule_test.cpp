/*
 * Tests the rule that decides whether an openclaw runtime version uses keyed agents.
 * version_is_keyed judges plain version strings. runtime_uses_keyed_agents also does, except that
 * for the exact text "dev" it reads the version from package.json in the entry script's directory.
 * The DevCheckout fixture makes a fresh temporary directory per test, writes package.json into it
 * on demand and removes the whole directory in TearDown. Non-dev versions succeed even when the
 * entry path does not exist.
 */
#include "korvel/openclaw_runtime/spawn/version_rule.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "korvel/test_support/temp_home.hpp"

namespace fs = std::filesystem;
using korvel_openclaw_runtime::spawn::runtime_uses_keyed_agents;
using korvel_openclaw_runtime::spawn::version_is_keyed;

// Keyed from 2026.10 on, so "2027" needs no minor part while "2026" does. Each part may carry one
// leading '+' and the version may carry leading lowercase 'v's. Uppercase V, spaces, '-' and
// suffixes like "-beta.1" fail. A part above 4294967295 fails to parse. "2026.010" reads as 10,
// and parts after the minor are not checked.
TEST(VersionRule, KeyedFrom2026Point10) {
  struct Case {
    const char* version;
    bool keyed;
  };
  const Case cases[] = {
      {"2026.10.0", true},    {"v2026.10.1", true},  {"2026.10", true},     {"v2026.12", true},
      {"2027", true},         {"vv2027.0", true},    {"+2027.1", true},     {"2026.+10", true},
      {"2026.10.x.y", true},  {"4294967295", true},  {"2026.9.30", false},  {"2026.9", false},
      {"2026", false},        {"2026.", false},      {"2026.x", false},     {"2026.10-beta.1", false},
      {"2026.5", false},      {"V2027.0", false},    {"latest", false},     {"", false},
      {"4294967296", false},  {"-2027", false},      {" 2027", false},      {"2026.-10", false},
      {"2026.4294967296", false}, {"++2027", false}, {"2026.010", true},    {"dev", false},
      {"2026..10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_keyed(c.version), c.keyed) << c.version;
  for (const auto& c : cases) {
    // "dev" is skipped here because it would look for package.json beside
    // /nonexistent/openclaw.mjs and fail.
    if (std::string_view(c.version) == "dev") continue;
    auto r = runtime_uses_keyed_agents(c.version, "/nonexistent/openclaw.mjs");
    ASSERT_TRUE(r) << c.version;
    EXPECT_EQ(*r, c.keyed) << c.version;
  }
}

namespace {

class DevCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-dev-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call overwrites package.json with exactly these bytes; binary mode keeps them unchanged.
  void package(const std::string& bytes) { std::ofstream(dir_ / "package.json", std::ios::binary) << bytes; }
  fs::path entry() const { return dir_ / "openclaw.mjs"; }
  fs::path dir_;
};

// The exact plain error text expected whenever a dev checkout yields no usable version string.
constexpr const char* kRequired = "dev runtime package version is required for agent config";

}  // namespace

TEST_F(DevCheckout, VersionComesFromPackageJson) {
  package(R"({"name": "openclaw", "version": "2026.11.0"})");
  auto keyed = runtime_uses_keyed_agents("dev", entry());
  ASSERT_TRUE(keyed) << keyed.error().full();
  EXPECT_TRUE(*keyed);

  package(R"({"version": "v2026.9.1", "private": true})");
  keyed = runtime_uses_keyed_agents("dev", entry());
  ASSERT_TRUE(keyed);
  EXPECT_FALSE(*keyed);

  // A text that does not read as a version is simply not keyed.
  package(R"({"version": "main"})");
  keyed = runtime_uses_keyed_agents("dev", entry());
  ASSERT_TRUE(keyed);
  EXPECT_FALSE(*keyed);

  // Only the exact three bytes mark a checkout.
  keyed = runtime_uses_keyed_agents("Dev", "/");
  ASSERT_TRUE(keyed);
  EXPECT_FALSE(*keyed);
}

// Only a JSON object whose "version" is a UTF-8 string succeeds; numbers, null, arrays, broken
// JSON and invalid bytes all give the same error.
TEST_F(DevCheckout, WithoutAReadableVersionStringTheRuleFails) {
  struct Case {
    const char* what;
    std::optional<std::string> package_json;
  };
  const Case cases[] = {
      {"no package.json", std::nullopt},
      {"no version", R"({"name": "openclaw"})"},
      {"numeric version", R"({"version": 2026.11})"},
      {"null version", R"({"version": null})"},
      {"not an object", R"(["2026.11.0"])"},
      {"not JSON", R"({"version": "2026.11.0")"},
      {"not UTF-8", "{\"version\": \"2026.11\xFF\"}"},
  };
  for (const auto& c : cases) {
    // package.json is removed first so that a file left by the previous case cannot serve the next
    // one.
    fs::remove(dir_ / "package.json");
    if (c.package_json) package(*c.package_json);
    auto r = runtime_uses_keyed_agents("dev", entry());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().plain(), kRequired) << c.what;
  }
  // An empty path and "/" have no parent directory to look in. Here full() equals the plain
  // message, so no extra detail is appended.
  for (const fs::path& no_parent : {fs::path(""), fs::path("/")}) {
    auto r = runtime_uses_keyed_agents("dev", no_parent);
    ASSERT_FALSE(r) << no_parent;
    EXPECT_EQ(r.error().full(), kRequired);
  }
}

// The relative entry resolves against the current directory, which ScopedCurrentPath switches to
// the fixture directory for this scope.
TEST_F(DevCheckout, RelativeEntryScriptLooksBesideIt) {
  package(R"({"version": "2027.1.0"})");
  korvel_test_support::ScopedCurrentPath in_dir(dir_);
  auto r = runtime_uses_keyed_agents("dev", "openclaw.mjs");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(*r);
}
