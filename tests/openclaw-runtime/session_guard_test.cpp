/*
 * Tests ensure_current_identity against a session file that each test writes under a temporary
 * HOME, and tests is_confident_identity on fixed keys. The Guard fixture points HOME at a fresh
 * directory before every test and removes it afterwards, so no test sees another test's session
 * file or logout marker. Refusals go through refused, which also pins the error kind and text that
 * every mismatch must carry.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/openclaw_runtime/session_guard.hpp"

namespace fs = std::filesystem;
using korvel_openclaw_runtime::OpenclawRuntimeError;
using korvel_openclaw_runtime::coordinator::is_confident_identity;
using korvel_openclaw_runtime::session_guard::ensure_current_identity;

namespace {

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-guard-XXXXXX";
    // mkdtemp fills in the six X characters in place, so pattern holds the created directory's
    // name afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The session file lives under HOME by default.
    ::unsetenv("KORVEL_SESSION_RUNTIME_DIR");
    ::setenv("HOME", dir_.c_str(), 1);
    fs::create_directories(dir_ / ".korvel" / "runtime");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_session(const std::string& bytes) {
    std::ofstream(dir_ / ".korvel" / "runtime" / "korvel-session.json", std::ios::binary) << bytes;
  }
  // fields is spliced in just before the closing brace, so it must begin with a comma, as in `,
  // "userKey": "u1:e"`.
  void write_session_with(const std::string& fields) {
    write_session(R"({"version": 2, "accessToken": "a", "refreshToken": "r", "expiresAt": 0,
                      "updatedAt": 0, "updatedBy": "launcher")" + fields + "}");
  }
  void place_logout_marker() {
    std::ofstream(dir_ / ".korvel" / "runtime" / "korvel-session.logout") << "";
  }

  // Returns false when the key is accepted, so EXPECT_TRUE(refused(k)) fails both when k matches
  // and when the error differs.
  static bool refused(std::string_view key) {
    auto r = ensure_current_identity(key);
    if (r) return false;
    EXPECT_EQ(r.error().kind(), OpenclawRuntimeError::Kind::Other);
    EXPECT_EQ(r.error().text(), "OpenClaw session identity changed");
    return true;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(Guard, MatchesTheSessionKeyByteForByte) {
  write_session_with(R"(, "userKey": "u1:ent1")");
  EXPECT_TRUE(ensure_current_identity("u1:ent1"));
  EXPECT_TRUE(refused("u1:ENT1"));
  EXPECT_TRUE(refused(" u1:ent1"));
  EXPECT_TRUE(refused("u1:ent1 "));
  EXPECT_TRUE(refused(""));
}

TEST_F(Guard, DerivedKeysAndAnEmptyKeyNeverMatchingAnything) {
  write_session_with(R"(, "orgId": "acme")");
  // With no userKey, the accepted key is a colon followed by orgId, here ":acme".
  EXPECT_TRUE(ensure_current_identity(":acme"));
  write_session_with(R"(, "userKey": "", "orgId": null)");
  // An empty userKey with a null orgId is accepted only as "__legacy__", and the empty key is
  // still refused.
  EXPECT_TRUE(ensure_current_identity("__legacy__"));
  EXPECT_TRUE(refused(""));
}

TEST_F(Guard, EveryCheckReadsTheFileAgain) {
  write_session_with(R"(, "userKey": "u1:e")");
  EXPECT_TRUE(ensure_current_identity("u1:e"));
  write_session_with(R"(, "userKey": "u2:e")");
  EXPECT_TRUE(refused("u1:e"));
  EXPECT_TRUE(ensure_current_identity("u2:e"));
}

TEST_F(Guard, NoSessionAndSignedOutBothFail) {
  EXPECT_TRUE(refused("u1:e"));  // no file, no marker
  write_session("{\"version\": 1,");
  EXPECT_TRUE(refused("u1:e"));  // broken file, no marker
  place_logout_marker();
  EXPECT_TRUE(refused("u1:e"));  // broken file beside the marker: signed out
  // A readable record beside a stale marker still counts.
  write_session_with(R"(, "userKey": "u1:e")");
  EXPECT_TRUE(ensure_current_identity("u1:e"));
}

TEST(Coordinator, ConfidentIdentityNeedsTextOnBothSidesOfTheFirstColon) {
  struct Case {
    const char* key;
    bool confident;
  };
  // Only the first colon splits the key: "a::" has "a" before it and ":" after it, so it counts,
  // while "::b" has nothing before it.
  const Case cases[] = {{"a:b", true},   {"a::", true},       {":b", false},
                        {"a:", false},   {"ab", false},       {"::b", false},
                        {"", false},     {"__legacy__", false}, {":acme", false},
                        {"u1:ent1", true}};
  for (const auto& c : cases) EXPECT_EQ(is_confident_identity(c.key), c.confident) << c.key;
}
