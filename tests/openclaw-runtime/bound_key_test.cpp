/*
 * Checks bound_matches and bound_key_matches. bound_matches compares a key with the one stored in
 * the openclaw.userkey file under the runtime directory. bound_key_matches compares an optional
 * stored key with a given key. The table shows that the stored content is trimmed of surrounding
 * whitespace before an exact, case-sensitive comparison, while the given key is not trimmed. A
 * missing file, or one that is blank after trimming, never matches.
 */
#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/coordinator.hpp"
#include "korvel/test_support/temp_home.hpp"

namespace coordinator = korvel_openclaw_runtime::coordinator;
using korvel_test_support::TempHome;
using korvel_test_support::write_file;

TEST(BoundMatches, OnlyThePresentKeyEqualByteForByte) {
  TempHome home;
  const auto file = home.runtime_dir() / "openclaw.userkey";
  EXPECT_FALSE(coordinator::bound_matches("u1:e1"));  // no file
  struct Case {
    const char* content;
    const char* key;
    bool matches;
  };
  // The case with blank content and an empty key shows that a file which trims to nothing counts
  // as absent, not as the empty key. By contrast, bound_key_matches below does match a present
  // empty key with an empty one.
  const Case cases[] = {
      {"u1:e1", "u1:e1", true},    {"u1:e1\n", "u1:e1", true},   {"  u1:e1 \r\n", "u1:e1", true},
      {"u1:e2", "u1:e1", false},   {"", "u1:e1", false},         {" \n\t", "u1:e1", false},
      {" \n", "", false},          {"U1:e1", "u1:e1", false},    {"u1:e1", " u1:e1", false},
      {"u1:e1", "u1:e1\n", false}, {"u1:e1x", "u1:e1", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so no state carries over from the case before.
    write_file(file, c.content);
    EXPECT_EQ(coordinator::bound_matches(c.key), c.matches) << "[" << c.content << "] vs [" << c.key << "]";
  }
}

TEST(BoundMatches, ComparisonAlone) {
  // An absent stored key never matches, not even the empty key.
  EXPECT_FALSE(coordinator::bound_key_matches(std::nullopt, ""));
  EXPECT_TRUE(coordinator::bound_key_matches(std::string(""), ""));
  EXPECT_TRUE(coordinator::bound_key_matches(std::string("k"), "k"));
  EXPECT_FALSE(coordinator::bound_key_matches(std::string("k"), "K"));
}
