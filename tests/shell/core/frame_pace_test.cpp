// Answers handed to the page a frame's worth at a time: in order, the first
// of a frame whatever its size, a frame's share never passed by more than
// the one answer that crossed it, and nothing held back once the flow stops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/shell/tasks.hpp"

namespace {

using korvel_shell::FramePace;

std::vector<int> one_frame(FramePace<int>& pace) {
  std::vector<int> gone;
  pace.hand_over([&gone](int item) { gone.push_back(item); });
  return gone;
}

TEST(FramePace, AFrameTakesItsShareInOrderAndTheRestWaits) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<std::vector<int>> frames;  // what goes in each frame
  };
  const std::vector<Case> cases = {
      {"two of half a share each, then two more", {400, 400, 400, 400, 400}, {{0, 1, 2}, {3, 4}}},
      {"one larger than a share goes alone", {5000, 10, 10}, {{0}, {1, 2}}},
      {"many small ones: the part each costs counts", std::vector<std::size_t>(12, 90), {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11}}},
      {"one at the share exactly ends the frame", {1000 - 10, 1}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    FramePace<int> pace(1000, 10);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) pace.push(static_cast<int>(i), c.sizes[i]);
    std::vector<std::vector<int>> frames;
    for (;;) {
      auto gone = one_frame(pace);
      if (gone.empty()) break;
      frames.push_back(gone);
      // Nothing more goes until the next frame.
      EXPECT_TRUE(one_frame(pace).empty() || pace.waiting() == 0) << c.name;
      pace.next_frame();
    }
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(pace.waiting(), 0u) << c.name;
  }
}

// An answer after a quiet frame goes at once; a frame in which nothing went
// tells the caller to stop ticking.
TEST(FramePace, AQuietFrameEndsTheFlowAndTheNextAnswerGoesAtOnce) {
  FramePace<int> pace(1000, 10);
  pace.push(1, 100);
  EXPECT_EQ(one_frame(pace), std::vector<int>{1});
  EXPECT_TRUE(pace.spent());
  pace.next_frame();
  EXPECT_TRUE(one_frame(pace).empty());
  EXPECT_FALSE(pace.spent()) << "the flow stopped";
  pace.push(2, 2000);
  EXPECT_EQ(one_frame(pace), std::vector<int>{2});
  pace.push(3, 1);
  EXPECT_TRUE(one_frame(pace).empty()) << "the frame's share was spent";
  pace.next_frame();
  EXPECT_EQ(one_frame(pace), std::vector<int>{3});
}

}  // namespace
