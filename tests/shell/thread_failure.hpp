#pragma once

// Makes thread creation fail on demand, the way it fails when the process
// or the user has run out of threads (EAGAIN), without exhausting anything
// on the machine. It replaces pthread_create for the whole test program, so
// include this header in exactly one source file of a test program.
//
// Only threads started through std::thread / std::jthread are refused: the
// toolkit's and the web engine's own threads keep starting.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace thread_failure {

enum class Mode {
  Off,
  // Refuses std::thread creations on every thread.
  Everywhere,
  // Refuses them only on threads other than the main thread (the event
  // loop), e.g. inside worker tasks.
  OffTheMainThread,
  // Refuses them only on the main thread: threads that other threads start
  // still start.
  OnTheMainThread,
};

using Routine = void* (*)(void*);

inline std::atomic<Mode> mode{Mode::Off};
inline std::atomic<Routine> std_routine{nullptr};
inline std::atomic<bool> learning{false};
// The thread that learns: other threads may start threads of their own
// (the toolkit's) at the same time, and those are not std::thread's.
inline pthread_t learner{};
inline const pthread_t main_thread = ::pthread_self();  // static initialisation runs on the main thread

// Finds the start routine that std::thread hands pthread_create, once.
inline void learn() {
  if (std_routine.load() != nullptr) return;
  learner = ::pthread_self();
  learning = true;
  std::thread([] {}).join();
  learning = false;
}

inline void set(Mode m) {
  learn();
  mode = m;
}

}  // namespace thread_failure

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  using thread_failure::Mode;
  if (thread_failure::learning && ::pthread_equal(::pthread_self(), thread_failure::learner)) {
    thread_failure::std_routine = start;
  }
  const Mode m = thread_failure::mode;
  if (m != Mode::Off && start == thread_failure::std_routine.load()) {
    const bool on_main = ::pthread_equal(::pthread_self(), thread_failure::main_thread) != 0;
    if (m == Mode::Everywhere || (m == Mode::OffTheMainThread && !on_main) || (m == Mode::OnTheMainThread && on_main)) {
      return EAGAIN;
    }
  }
  return real(thread, attr, start, arg);
}
