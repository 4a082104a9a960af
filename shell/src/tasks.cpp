#include "korvel/shell/tasks.hpp"

namespace korvel_shell {

// Workers share the state, so a worker left running after shutdown never
// touches a destroyed pool.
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

TaskPool::~TaskPool() { shutdown(std::chrono::milliseconds(2000)); }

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

void TaskPool::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::jthread> workers;
  {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
    state_->stop.request_stop();
    state_->wake.notify_all();
    bool done = state_->idle.wait_for(lock, grace, [this] { return state_->running == 0; });
    workers.swap(state_->workers);
    if (!done) {
      // A task that ignores its stop token must not hold the process open.
      for (auto& w : workers) w.detach();
      return;
    }
  }
  workers.clear();  // joins the idle workers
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
