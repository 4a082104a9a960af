// A call's reply refers to objects of the web engine, which may only be
// released on the event-loop thread. Replies are answered from tasks, dropped
// unanswered, answered after their window closed and after the whole
// application is gone; none of that may give an engine object back on
// another thread (a debug build ends the process when one is).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gui_harness.hpp"

namespace korvel_shell_test {
namespace {

struct KeptReplies {
  std::mutex mutex;
  std::vector<ReplyPtr> replies;
};

TEST(ReplyRelease, RepliesFromTasksUnansweredAndAfterTheCloseAllEndOnTheLoop) {
  Harness h;
  h.limit = std::chrono::seconds(90);
  auto kept = std::make_shared<KeptReplies>();
  std::atomic<int> answered{0};
  std::atomic<int> dropped{0};
  std::atomic<bool> close_asked{false};
  h.handler = [&](App& app, CommandCall& call) {
    if (call.name == "work") {
      const int n = call.args.value("n", 0);
      if (n % 10 == 3) {
        // Held past the end of the application.
        std::lock_guard lock(kept->mutex);
        kept->replies.push_back(call.reply);
        return true;
      }
      app.spawn([&answered, &dropped, reply = call.reply, n](std::stop_token) {
        if (n % 10 == 7) {
          ++dropped;  // the task ends without answering
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (n % 5)));
        reply->resolve(ReplyValue{{"n", n}});
        ++answered;
      });
      return true;
    }
    if (call.name == "close_now") {
      call.reply->resolve(nullptr);
      close_asked = true;
      // Off the loop, as a task would: the window closes on a later turn,
      // while answers are still on their way.
      app.spawn([&app](std::stop_token) {
        if (auto w = app.window("main")) (void)w->close();
      });
      return true;
    }
    return false;
  };
  std::string body = R"JS(
    // Those held to the end aside, the first calls settle (answered, dropped
    // or refused past the bound of calls in flight) before the next come.
    const first = [];
    for (let i = 0; i < 3000; i++) {
      const call = K.invoke("work", {n: i});
      if (i % 10 !== 3) first.push(settle(call));
    }
    await Promise.all(first);
    for (let i = 3000; i < 3400; i++) K.invoke("work", {n: i});
    await K.invoke("close_now");
    await sleep(30000);
    return "the window stayed open";
  )JS";
  auto out = h.run(page_context(test_page(body), std::make_shared<ListAuthority>(std::vector<std::string>{})));
  // The close ended the application, not the page's report or the watchdog.
  EXPECT_EQ(out.exit_code, 0) << out.report.dump();
  EXPECT_TRUE(out.report.is_null()) << out.report.dump();
  EXPECT_TRUE(close_asked.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(dropped.load(), 0);

  // The application is gone: what it left unanswered is answered, or
  // dropped, on a thread of its own.
  std::vector<ReplyPtr> late;
  {
    std::lock_guard lock(kept->mutex);
    late.swap(kept->replies);
  }
  ASSERT_FALSE(late.empty());
  std::thread([late = std::move(late)]() mutable {
    for (std::size_t i = 0; i < late.size(); i += 2) late[i]->resolve(ReplyValue{{"late", true}});
    late.clear();
  }).join();
}

}  // namespace
}  // namespace korvel_shell_test
