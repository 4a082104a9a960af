#include "korvel/shell/tasks.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "korvel/common/log.hpp"

namespace korvel_shell {

// Shared by the pool and its workers.
struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable idle;
  // Wakes the starter: more workers are wanted.
  std::condition_variable_any want;
  std::deque<Task> queue;
  std::vector<std::jthread> workers;
  // Starts the workers after the first, so that the thread that spawns (the
  // event loop) never waits for a new thread's stack to be mapped. Absent
  // when it could not be started: spawn then starts workers itself.
  std::jthread starter;
  std::stop_source stop;
  std::size_t max_workers = 1;
  std::chrono::milliseconds stop_grace{0};
  std::chrono::steady_clock::time_point stopped_at;
  std::size_t waiting = 0;
  std::size_t running = 0;
  // Workers asked of the starter and not started yet.
  std::size_t starting = 0;
  bool closed = false;
};

namespace {

// A task's exception stops at its worker: the task is over (its reply, when
// it had one, is rejected as it goes), the process and the other tasks go on.
void run_one(TaskPool::Task& task, std::stop_token stop) {
  try {
    task(stop);
  } catch (const std::exception& e) {
    korvel_common::log::line(std::string("korvel-shell: a task failed: ") + e.what());
  } catch (...) {
    korvel_common::log::line("korvel-shell: a task failed with an unknown exception");
  }
}

void work(const std::shared_ptr<TaskPool::State>& s) {
  std::stop_token stop = s->stop.get_token();
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->waiting;
    bool got = s->wake.wait(lock, stop, [&] { return !s->queue.empty() || s->closed; });
    --s->waiting;
    if (!got || s->queue.empty()) return;
    TaskPool::Task task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    run_one(task, stop);
    task = nullptr;
    lock.lock();
    --s->running;
    s->idle.notify_all();
  }
}

// Starts the workers asked for, one at a time, outside the lock: a thread
// start can wait on the process's memory map for as long as other threads
// map and unmap, and the pool's users must not wait with it.
void start_workers(const std::shared_ptr<TaskPool::State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->want.wait(lock, [&] { return s->starting > 0 || s->closed; });
    if (s->closed) return;
    lock.unlock();
    std::jthread worker;
    try {
      worker = std::jthread([s] { work(s); });
    } catch (const std::system_error& e) {
      // Out of threads: the workers that exist take the tasks later.
      korvel_common::log::line(std::string("korvel-shell: could not start a worker: ") + e.what());
    }
    lock.lock();
    --s->starting;
    if (worker.joinable()) s->workers.push_back(std::move(worker));
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t max_workers, std::chrono::milliseconds stop_grace) : state_(std::make_shared<State>()) {
  state_->max_workers = max_workers == 0 ? 1 : max_workers;
  state_->stop_grace = stop_grace;
  if (state_->max_workers > 1) {
    try {
      state_->starter = std::jthread([s = state_] { start_workers(s); });
    } catch (const std::system_error& e) {
      korvel_common::log::line(std::string("korvel-shell: could not start the pool's starter: ") + e.what());
    }
  }
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(Task task) {
  Task refused;  // destroyed unlocked: a task's captures may reply
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(task));
    const std::size_t workers = state_->workers.size() + state_->starting;
    const bool short_of_workers =
        state_->waiting + state_->starting < state_->queue.size() && workers < state_->max_workers;
    if (short_of_workers && workers > 0 && state_->starter.joinable()) {
      ++state_->starting;
      state_->want.notify_one();
    } else if (short_of_workers) {
      // The first worker, or every one without a starter: started here, so
      // that a task no thread can be made for is refused to its caller.
      try {
        state_->workers.emplace_back([s = state_] { work(s); });
      } catch (const std::system_error& e) {
        // Out of threads: a worker that exists takes the task later; with
        // none, nothing would ever run it.
        korvel_common::log::line(std::string("korvel-shell: could not start a worker: ") + e.what());
        if (state_->workers.empty()) {
          refused = std::move(state_->queue.back());
          state_->queue.pop_back();
        }
      }
    }
    if (!refused) state_->wake.notify_one();
  }
  return !refused;
}

void TaskPool::request_stop() {
  std::deque<Task> dropped;  // destroyed unlocked: a task's captures may reply
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->stopped_at = std::chrono::steady_clock::now();
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->stop.request_stop();
    state_->wake.notify_all();
    state_->want.notify_all();
    state_->idle.notify_all();  // waiters now wait no longer than the grace
  }
}

bool TaskPool::wait_idle(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, within, [this] { return state_->running == 0; });
}

bool TaskPool::wait_idle() {
  std::unique_lock lock(state_->mutex);
  while (state_->running != 0) {
    if (!state_->closed) {
      state_->idle.wait(lock);
      continue;
    }
    return state_->idle.wait_until(lock, state_->stopped_at + state_->stop_grace,
                                   [this] { return state_->running == 0; });
  }
  return true;
}

void TaskPool::shutdown(int exit_status) {
  request_stop();
  // The starter adds no worker after it left.
  if (state_->starter.joinable()) state_->starter.join();
  const bool idle = wait_idle();
  std::vector<std::jthread> workers;
  std::size_t stuck = 0;
  {
    std::lock_guard lock(state_->mutex);
    workers.swap(state_->workers);
    stuck = state_->running;
  }
  if (idle) {
    workers.clear();  // joins the workers, which leave once the queue is closed
    return;
  }
  korvel_common::log::line("korvel-shell: " + std::to_string(stuck) + " task(s) still running " +
                           std::to_string(state_->stop_grace.count()) +
                           " ms after the stop request; ending the process now");
  // A stuck task returns, whenever it does, into what the application's
  // teardown has freed by then (its state, its windows, its plugins), and no
  // destructor could wait for it safely: nothing of the application runs
  // after this point. The log lines are written whole as they go; the
  // standard streams are flushed.
  std::fflush(nullptr);
  std::_Exit(exit_status);
}

std::optional<Turns::Turn> Turns::take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, stop, [this] { return free_ > 0; })) return std::nullopt;
  --free_;
  return Turn(this);
}

Turns::Turn::~Turn() {
  if (turns_ == nullptr) return;
  {
    std::lock_guard lock(turns_->mutex_);
    ++turns_->free_;
  }
  turns_->freed_.notify_all();
}

void MainThreadQueue::post(Function fn) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // fn is destroyed unrun
    queue_.push_back(std::move(fn));
    if (!wakeup_pending_) wake = wakeup_pending_ = true;
  }
  if (wake) wakeup_();
}

void MainThreadQueue::drain() {
  std::deque<Function> now;
  {
    std::lock_guard lock(mutex_);
    wakeup_pending_ = false;
    now.swap(queue_);
  }
  // One turn of the loop runs queued functions for a slice of time at most:
  // many replies that arrive together (each bounded on its own) are handed
  // over across several turns, with painting and input in between.
  const auto until = std::chrono::steady_clock::now() + kDrainSlice;
  while (!now.empty()) {
    Function fn = std::move(now.front());
    now.pop_front();
    fn();
    fn = nullptr;
    if (now.empty() || std::chrono::steady_clock::now() < until) continue;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;  // what is left is dropped unrun, unlocked
      while (!now.empty()) {
        queue_.push_front(std::move(now.back()));
        now.pop_back();
      }
      if (!wakeup_pending_) wake = wakeup_pending_ = true;
    }
    if (wake) wakeup_();
    return;
  }
}

void MainThreadQueue::close() {
  std::deque<Function> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

bool MainThreadQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace korvel_shell
