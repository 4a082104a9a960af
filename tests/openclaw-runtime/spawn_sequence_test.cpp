// The pure steps of the spawn sequence.

#include <gtest/gtest.h>

#include "korvel/openclaw_runtime/spawn/sequence.hpp"

namespace spawn = korvel_openclaw_runtime::spawn;

// Accepted forms show the rule tolerates a trailing newline, a missing or repeated leading "v",
// and a missing patch part ("v22.13"). "v22" with no minor part is rejected.
TEST(SpawnSequence, NodeVersionRule) {
  for (const char* accepted : {"v22.12.0\n", "v23.0.1", "22.12.0", "vv24.1", "v22.13"}) {
    EXPECT_TRUE(spawn::check_node_version_output(accepted)) << accepted;
  }
  struct Case {
    const char* output;
    const char* shown;
  };
  // The message repeats the node output with surrounding whitespace and newlines trimmed, so "
  // v22.x \n" appears as "v22.x".
  for (const Case& c : {Case{"v22.11.9\n", "v22.11.9"}, Case{"v22", "v22"}, Case{"v21.99.0", "v21.99.0"},
                        Case{"", ""}, Case{"  v22.x \n", "v22.x"}}) {
    auto r = spawn::check_node_version_output(c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error().full(), std::string("openclaw 需要 Node.js >= 22.12,当前 PATH 上 node 是 ") + c.shown +
                                    "\n请升级:n install 22 && n use 22 && n alias default 22");
  }
}

// CRLF becomes LF and the final line ending is dropped. Blank lines count as lines, so "a\n\nb\n"
// with n=2 keeps "\nb".
TEST(SpawnSequence, LastLinesOfALog) {
  EXPECT_EQ(spawn::last_lines("", 20), "");
  EXPECT_EQ(spawn::last_lines("a\r\nb\n", 20), "a\nb");
  EXPECT_EQ(spawn::last_lines("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(spawn::last_lines("a\n\nb\n", 2), "\nb");
}
