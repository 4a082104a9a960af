#pragma once

// A value behind a mutex that a task can wait for without holding up the
// event loop: tasks wait on their own worker thread (and give up when their
// stop token is raised), while the event-loop thread only ever tries it.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace korvel_site_app_lib {

template <class T>
class AsyncMutex {
 public:
  // Exclusive access to the value while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the value is free; nothing when `stop` is raised first.
  std::optional<Guard> lock(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait(lock, stop, [this] { return !held_; })) return std::nullopt;
    held_ = true;
    return Guard(this);
  }

  // Never waits: nothing while another holder has the value.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Guard(this);
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any freed_;
  bool held_ = false;
  T value_{};
};

}  // namespace korvel_site_app_lib
