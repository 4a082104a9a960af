#include "korvel/shell/tasks.hpp"

namespace korvel_shell {

// Shared by the pool and its workers.
struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable idle;
  std::deque<Task> queue;
  std::vector<std::jthread> workers;
  std::stop_source stop;
  std::size_t max_workers = 1;
  std::size_t waiting = 0;
  std::size_t running = 0;
  bool closed = false;
};

namespace {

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
    task(stop);
    task = nullptr;
    lock.lock();
    --s->running;
    s->idle.notify_all();
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t max_workers) : state_(std::make_shared<State>()) {
  state_->max_workers = max_workers == 0 ? 1 : max_workers;
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(Task task) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(task));
  if (state_->waiting < state_->queue.size() && state_->workers.size() < state_->max_workers) {
    state_->workers.emplace_back([s = state_] { work(s); });
  }
  state_->wake.notify_one();
  return true;
}

void TaskPool::request_stop() {
  std::deque<Task> dropped;  // destroyed unlocked: a task's captures may reply
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->stop.request_stop();
    state_->wake.notify_all();
  }
}

bool TaskPool::wait_idle(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, within, [this] { return state_->running == 0; });
}

void TaskPool::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

void TaskPool::shutdown() {
  request_stop();
  wait_idle();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(state_->mutex);
    workers.swap(state_->workers);
  }
  workers.clear();  // joins the workers, which leave once the queue is closed
}

void MainThreadQueue::post(std::function<void()> fn) {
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
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    wakeup_pending_ = false;
    now.swap(queue_);
  }
  for (auto& fn : now) fn();
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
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
