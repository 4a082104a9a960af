#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "korvel/site_app/handoff.hpp"

namespace {

using korvel_site_app_lib::PendingHandoffTickets;

std::string ticket(int writer, int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%08x%032x", writer, n);
  return buf;
}

void break_lock(PendingHandoffTickets& tickets) {
  EXPECT_THROW(tickets.with_locked([](std::vector<std::string>&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
}

TEST(PendingTickets, TakeAnswersOldestFirstKeepsDuplicatesAndEmptiesTheList) {
  PendingHandoffTickets tickets;
  EXPECT_TRUE(tickets.append("b"));
  EXPECT_TRUE(tickets.append("a"));
  EXPECT_TRUE(tickets.append("b"));
  EXPECT_EQ(tickets.take(), std::vector<std::string>({"b", "a", "b"}));
  EXPECT_TRUE(tickets.take().empty());
  EXPECT_TRUE(tickets.append("c"));
  EXPECT_EQ(tickets.take(), std::vector<std::string>({"c"}));
}

TEST(PendingTickets, TwoWritersWhileThePageTakesLoseAndDoubleNothing) {
  PendingHandoffTickets tickets;
  constexpr int kPerWriter = 5000;
  std::atomic<int> writers_done{0};
  std::vector<std::string> taken;
  std::thread reader([&] {
    while (writers_done.load() < 2) {
      auto batch = tickets.take();
      taken.insert(taken.end(), batch.begin(), batch.end());
      std::this_thread::yield();
    }
    auto rest = tickets.take();
    taken.insert(taken.end(), rest.begin(), rest.end());
  });
  auto writer = [&](int id) {
    for (int n = 0; n < kPerWriter; ++n) EXPECT_TRUE(tickets.append(ticket(id, n)));
    ++writers_done;
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  reader.join();

  ASSERT_EQ(taken.size(), 2u * kPerWriter);
  std::set<std::string> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), taken.size());
  // Each writer's tickets come out in the order it appended them.
  int next[3] = {0, 0, 0};
  for (const auto& t : taken) {
    int id = std::stoi(t.substr(0, 8), nullptr, 16);
    ASSERT_TRUE(id == 1 || id == 2) << t;
    EXPECT_EQ(t, ticket(id, next[id]));
    ++next[id];
  }
}

TEST(PendingTickets, ABrokenLockDropsAppendsAndAnswersEmptyTakesForGood) {
  PendingHandoffTickets tickets;
  ASSERT_TRUE(tickets.append("kept"));
  break_lock(tickets);
  EXPECT_TRUE(tickets.broken());
  EXPECT_FALSE(tickets.append("dropped"));
  EXPECT_TRUE(tickets.take().empty());
  EXPECT_TRUE(tickets.take().empty());
  EXPECT_TRUE(tickets.broken());
  // The list itself was left as it was.
  EXPECT_EQ(tickets.with_locked([](std::vector<std::string>& list) { return list; }),
            std::vector<std::string>({"kept"}));
}

TEST(PendingTickets, AHolderThatSucceedsLeavesTheLockWhole) {
  PendingHandoffTickets tickets;
  tickets.with_locked([](std::vector<std::string>& list) { list.push_back("x"); });
  EXPECT_FALSE(tickets.broken());
  EXPECT_EQ(tickets.take(), std::vector<std::string>({"x"}));
}

}  // namespace
