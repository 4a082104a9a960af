// The worker pool's lifetime: a pool ends only after every task it started,
// so a task can never run on after the application it belongs to is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "korvel/shell/tasks.hpp"

namespace {

using korvel_shell::TaskPool;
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

}  // namespace
