// The worker pool's lifetime: a pool ends only after every task it started
// that heeds its stop token, so such a task never runs on after the
// application it belongs to is gone; one stuck where its token cannot reach
// is left behind after a grace, never waited for forever.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "../thread_failure.hpp"
#include "korvel/shell/tasks.hpp"

namespace {

using korvel_shell::TaskPool;
using korvel_shell::Turns;
using namespace std::chrono_literals;

// Waits for the stop request, then still needs `after_stop` to finish (a stop
// sequence, a child to reap) before it may touch what it refers to.
void run_until_stopped_then(std::stop_token stop, std::chrono::milliseconds after_stop,
                            std::promise<void>& started, std::atomic<bool>& finished) {
  started.set_value();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  std::this_thread::sleep_for(after_stop);
  finished = true;
}

TEST(TaskPool, EndsOnlyAfterEveryTaskItStarted) {
  for (auto after_stop : {0ms, 2500ms}) {
    std::atomic<bool> finished{false};
    std::promise<void> started;
    {
      TaskPool pool;
      pool.spawn([&, after_stop](std::stop_token stop) { run_until_stopped_then(stop, after_stop, started, finished); });
      started.get_future().wait();
    }
    EXPECT_TRUE(finished) << "a task still ran " << after_stop.count() << " ms after its stop request";
  }
}

TEST(TaskPool, RefusesNewTasksOnceStopped) {
  TaskPool pool;
  pool.request_stop();
  EXPECT_FALSE(pool.spawn([](std::stop_token) {}));
}

// A task that throws is one failed task, never the end of the process: the
// pool goes on running the tasks after it.
TEST(TaskPool, ATaskThatThrowsEndsOnlyItself) {
  TaskPool pool;
  pool.spawn([](std::stop_token) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  pool.spawn([](std::stop_token) { throw 42; });
  std::promise<void> after;
  pool.spawn([&](std::stop_token) { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(60s), std::future_status::ready);
}

// When no thread can be made (the user's limit reached), spawning refuses the
// task instead of throwing into the caller, the event loop; once threads can
// be made again, tasks run.
TEST(TaskPool, AWorkerThatCannotStartRefusesTheTask) {
  TaskPool pool;
  thread_failure::set(thread_failure::Mode::Everywhere);
  bool taken = true;
  EXPECT_NO_THROW(taken = pool.spawn([](std::stop_token) {}));
  thread_failure::set(thread_failure::Mode::Off);
  EXPECT_FALSE(taken);
  std::promise<void> ran;
  EXPECT_TRUE(pool.spawn([&](std::stop_token) { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
}

// The loop hands work to the pool and goes on: it never starts a worker
// itself once the first one runs. Starting a thread maps its stack, and that
// waits for every other thread of the process that maps or unmaps memory at
// the time (many workers with large buffers, in a flood of calls).
TEST(TaskPool, TheLoopStartsNoWorkerOnceOneRuns) {
  constexpr int kTasks = 8;
  // Each task waits for all of them to run at once: they need a worker each.
  std::mutex m;
  std::condition_variable_any all_in;
  int running = 0;
  TaskPool pool;
  std::promise<void> first;
  ASSERT_TRUE(pool.spawn([&](std::stop_token) { first.set_value(); }));
  ASSERT_EQ(first.get_future().wait_for(60s), std::future_status::ready);

  thread_failure::set(thread_failure::Mode::OnTheMainThread);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_TRUE(pool.spawn([&](std::stop_token stop) {
      std::unique_lock lock(m);
      ++running;
      all_in.notify_all();
      all_in.wait_for(lock, stop, 60s, [&] { return running == kTasks; });
    }));
  }
  thread_failure::set(thread_failure::Mode::Off);
  std::unique_lock lock(m);
  EXPECT_TRUE(all_in.wait_for(lock, 20s, [&] { return running == kTasks; }))
      << running << " of " << kTasks << " tasks ran: the others waited for a worker the loop could not start";
}

// Work taken in turns: never more at once than there are turns, every
// taker gets one in the end, and a taker whose stop is asked for leaves the
// queue without one.
TEST(Turns, NoMoreAtOnceThanTurnsAndAStopEndsTheWait) {
  constexpr int kTakers = 12;
  Turns turns(2);
  std::atomic<int> inside{0}, most{0}, done{0};
  {
    std::vector<std::jthread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&](std::stop_token stop) {
        auto turn = turns.take(stop);
        if (!turn) return;
        const int now = ++inside;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(2ms);
        --inside;
        ++done;
      });
    }
    for (auto& t : takers) t.join();  // a jthread's own end would ask it to stop
  }
  EXPECT_EQ(done, kTakers);
  EXPECT_LE(most, 2);

  auto first = turns.take({});
  auto second = turns.take({});
  ASSERT_TRUE(first && second);
  std::promise<bool> got;
  std::jthread waiter([&](std::stop_token stop) { got.set_value(turns.take(stop).has_value()); });
  auto outcome = got.get_future();
  EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout) << "a third took a turn while both were held";
  waiter.request_stop();
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  first.reset();
  EXPECT_TRUE(turns.take({}).has_value()) << "a turn given back was not there to take";
}

// A task stuck in a call that its stop token cannot end (a read from a pipe
// nobody writes) does not hold the application's end forever: after the
// pool's grace it is left behind.
// The switch that refuses threads learns which start routine std::thread
// uses from a thread it starts itself. Threads that other threads start
// meanwhile (the toolkit's, once an earlier window test ran in the same
// process) must not be taken for it, or std::thread is never refused.
TEST(ThreadFailure, LearnsTheRoutineOfStdThreadWhileOtherThreadsStartTheirs) {
  // A fresh process: nothing is learnt there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Flags {
          std::atomic<bool> stop{false};
          std::atomic<bool> starting{false};
        } flags;
        pthread_t starter{};
        ::pthread_create(
            &starter, nullptr,
            +[](void* arg) -> void* {
              auto* f = static_cast<Flags*>(arg);
              f->starting = true;
              while (!f->stop) {
                pthread_t t{};
                if (::pthread_create(&t, nullptr, +[](void*) -> void* { return nullptr; }, nullptr) == 0) {
                  ::pthread_join(t, nullptr);
                }
              }
              return nullptr;
            },
            &flags);
        while (!flags.starting) std::this_thread::yield();
        thread_failure::learn();
        flags.stop = true;
        ::pthread_join(starter, nullptr);
        thread_failure::set(thread_failure::Mode::Everywhere);
        bool refused = false;
        try {
          std::thread([] {}).join();
        } catch (const std::system_error&) {
          refused = true;
        }
        thread_failure::set(thread_failure::Mode::Off);
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A task stuck where its stop token cannot reach would return into an
// application that is gone: once the grace has passed, the process ends at
// once, after its log line, and no destructor runs (here: the code after the
// pool's end, which stands for the rest of the application's teardown).
TEST(TaskPoolDeathTest, AfterTheGraceAStuckTaskEndsTheProcessWithoutTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        auto pool = std::make_unique<TaskPool>(64, 300ms);
        std::promise<void> started;
        pool->spawn([&, fd = fds[0]](std::stop_token) {
          started.set_value();
          char c;
          (void)::read(fd, &c, 1);
        });
        started.get_future().wait();
        pool.reset();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      "korvel-shell: 1 task\\(s\\) still running 300 ms after the stop request; ending the process now");
  // The application's own status, when it ends with one.
  EXPECT_EXIT(
      {
        TaskPool pool(64, 100ms);
        std::promise<void> started;
        pool.spawn([&](std::stop_token) {
          started.set_value();
          for (;;) ::pause();
        });
        started.get_future().wait();
        pool.shutdown(7);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(7), "still running 100 ms after the stop request");
}

}  // namespace
