// Answers handed to the page a frame's worth at a time: in order, the first
// of a frame whatever its size, a frame's share never passed by more than
// the one answer that crossed it, nothing more until the page has taken what
// went, and nothing held back once the flow stops.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvel/shell/tasks.hpp"

namespace {

using korvel_shell::FramePace;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 1000ms;

std::vector<int> hand_over(FramePace<int>& pace, Clock::time_point now = Clock::now()) {
  std::vector<int> gone;
  pace.hand_over([&gone](int item) { gone.push_back(item); }, now);
  return gone;
}

// What goes in a frame, once the page has taken what went before.
std::vector<int> one_frame(FramePace<int>& pace) {
  pace.taken();
  return hand_over(pace);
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
    FramePace<int> pace(1000, 10, kPatience);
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
  FramePace<int> pace(1000, 10, kPatience);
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

// The page's process reads what reaches it only between its own work: what
// went waits for it to say it took it, so that a busy page is not handed
// frame after frame of answers to read all at once. A page that says
// nothing (it went away) holds the flow only for the patience.
TEST(FramePace, NothingMoreGoesUntilThePageTookWhatWent) {
  FramePace<int> pace(1000, 10, kPatience);
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) pace.push(i, 995);  // one a frame
  EXPECT_EQ(hand_over(pace, start), std::vector<int>{0});
  pace.next_frame();
  EXPECT_TRUE(hand_over(pace, start + 16ms).empty()) << "a new frame, but the page has not taken the last";
  EXPECT_TRUE(hand_over(pace, start + 32ms).empty());
  pace.taken();
  EXPECT_EQ(hand_over(pace, start + 33ms), std::vector<int>{1});
  pace.next_frame();
  EXPECT_TRUE(hand_over(pace, start + 33ms + kPatience - 1ms).empty());
  EXPECT_EQ(hand_over(pace, start + 33ms + kPatience), std::vector<int>{2}) << "the page said nothing: it may be gone";
  pace.next_frame();
  pace.taken();
  EXPECT_EQ(hand_over(pace, start + 2s), std::vector<int>{3});
  // Taken within the frame: what is left of its share goes at once.
  pace.next_frame();
  pace.push(9, 10);
  EXPECT_EQ(hand_over(pace, start + 3s), std::vector<int>{9});
  pace.push(10, 10);
  EXPECT_TRUE(hand_over(pace, start + 3s).empty());
  pace.taken();
  EXPECT_EQ(hand_over(pace, start + 3s), std::vector<int>{10});
  // A pass that gave nothing asks nothing of the page.
  pace.taken();
  EXPECT_TRUE(hand_over(pace, start + 3s).empty());
  pace.push(11, 1);
  EXPECT_EQ(hand_over(pace, start + 3s), std::vector<int>{11});
}

}  // namespace
