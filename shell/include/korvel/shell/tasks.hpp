#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace korvel_shell {

// Worker threads for work that must not block the event loop. Tasks may block
// (file work, waits); when every worker is busy a new one is started, so a
// long task never delays a short one. A task that throws ends only itself.
// Only the first worker is started by the thread that spawns; the others by
// a thread of the pool's own, so spawning never waits for a thread to start.
class TaskPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  // How long the pool waits, after its stop request, for tasks that still
  // run: far longer than any stop sequence of the application's own (a
  // child's 500 ms between its two signals), short enough that a task stuck
  // where its stop token cannot reach never keeps the application alive.
  static constexpr std::chrono::milliseconds kStopGrace{10'000};

  explicit TaskPool(std::size_t max_workers = 64, std::chrono::milliseconds stop_grace = kStopGrace);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once the pool is stopped, or when no worker can run it because no
  // thread can be made (the task is dropped).
  bool spawn(Task task);

  // Raises the stop token of every task, drops the tasks that have not
  // started and refuses new ones.
  void request_stop();
  // Waits up to `within` for the running tasks to end; true when none runs.
  bool wait_idle(std::chrono::milliseconds within);
  // Waits until no task runs; once the pool is stopped, no longer than the
  // stop grace counted from the stop request. True when none runs.
  bool wait_idle();
  // request_stop(), then waits for the running tasks to end and joins the
  // workers. A task must therefore pass its stop token to every wait. When
  // one is still running after the stop grace, the process ends there with
  // `exit_status`, after a log line, without running any destructor: the task
  // would otherwise return into an application that is gone. Also done by
  // the destructor (exit status 0).
  void shutdown(int exit_status = 0);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Turns at a kind of work that need not run all at once: at most so many
// hold one at a time, the others wait for one to be given back.
class Turns {
 public:
  explicit Turns(std::size_t turns) : free_(turns == 0 ? 1 : turns) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn held; given back when it goes.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Turns;
    explicit Turn(Turns* turns) : turns_(turns) {}
    Turns* turns_;
  };

  // Waits for a turn; none once `stop` is raised first.
  std::optional<Turn> take(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t free_;
};

// Functions queued for the event-loop thread. The backend drains the queue on
// that thread; once closed, queued and later functions are dropped unrun
// (a caller waiting on one sees it abandoned). A function may own what it
// hands over (a reply that gives its budget back when it goes).
class MainThreadQueue {
 public:
  using Wakeup = std::function<void()>;
  using Function = std::move_only_function<void()>;
  explicit MainThreadQueue(Wakeup wakeup) : wakeup_(std::move(wakeup)) {}

  // How long one drain runs queued functions before it leaves the rest to
  // the loop's next turn.
  static constexpr std::chrono::milliseconds kDrainSlice{10};

  void post(Function fn);
  // Runs what is queued (on the event-loop thread), for kDrainSlice at most;
  // wakes itself again for what is left.
  void drain();
  void close();
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Function> queue_;
  bool wakeup_pending_ = false;
  bool closed_ = false;
  Wakeup wakeup_;
};

// What waits to be handed to a peer that takes everything sent to it in one
// go before it does anything else (the page's process, which paints only
// between what it reads): a frame's worth at a time, in order, and nothing
// more until the peer has taken what went. Each item costs its size and a
// fixed part more; the first item of a frame goes whatever its size. A peer
// that keeps silent past the patience is taken to have taken it (it may be
// gone). Event-loop thread only.
template <class T>
class FramePace {
 public:
  using Clock = std::chrono::steady_clock;
  FramePace(std::size_t per_frame, std::size_t per_item, std::chrono::milliseconds patience)
      : per_frame_(per_frame), per_item_(per_item), patience_(patience) {}

  void push(T item, std::size_t size) { waiting_.push_back(Waiting{std::move(item), size}); }

  // Hands `give` the items that fit in what is left of this frame, unless
  // the peer has yet to take what went before; true when any went, and then
  // the peer is to be asked to say when it has taken them.
  template <class F>
  bool hand_over(F&& give, Clock::time_point now) {
    if (asked_ && now - asked_at_ < patience_) return false;
    asked_ = false;
    bool gave = false;
    while (!waiting_.empty() && spent_ < per_frame_) {
      Waiting next = std::move(waiting_.front());
      waiting_.pop_front();
      spent_ += next.size + per_item_;
      gave = true;
      give(std::move(next.item));
    }
    if (gave) {
      asked_ = true;
      asked_at_ = now;
    }
    return gave;
  }
  // The peer has taken everything handed to it before it was asked.
  void taken() { asked_ = false; }
  // A new frame: its whole share is left.
  void next_frame() { spent_ = 0; }
  // Whether anything went in this frame; a frame in which nothing did means
  // the flow has stopped.
  [[nodiscard]] bool spent() const { return spent_ != 0; }
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }
  void clear() {
    waiting_.clear();
    asked_ = false;
  }

 private:
  struct Waiting {
    T item;
    std::size_t size;
  };
  std::size_t per_frame_;
  std::size_t per_item_;
  std::chrono::milliseconds patience_;
  std::size_t spent_ = 0;
  bool asked_ = false;  // the peer has been asked and has not answered
  Clock::time_point asked_at_;
  std::deque<Waiting> waiting_;
};

}  // namespace korvel_shell
