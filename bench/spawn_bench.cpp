// What a child process costs to start, run to its end and reap: plain
// posix_spawn against Command, unheld and held (started, released at once).
// The held start runs one more program image before the real one; this shows
// what that step adds a spawn.
//
//   korvel_spawn_bench [--benchmark_repetitions=5]
//
// Build it in a Release build without sanitizers (-DKORVEL_BUILD_BENCH=ON).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "korvel/process/command.hpp"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

void BM_PosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_CommandSpawn(benchmark::State& state) {
  const auto command = korvel_process::command(kProgram);
  for (auto _ : state) {
    auto child = command.spawn();
    if (!child) {
      state.SkipWithError(child.error().text().c_str());
      break;
    }
    (void)child->wait();
  }
}

void BM_CommandHeldSpawn(benchmark::State& state) {
  auto command = korvel_process::command(kProgram);
  command.held_until_released();
  for (auto _ : state) {
    auto child = command.spawn();
    if (!child) {
      state.SkipWithError(child.error().text().c_str());
      break;
    }
    if (auto released = child->release(); !released) {
      state.SkipWithError(released.error().text().c_str());
      break;
    }
    auto status = child->wait();
    if (!status || !status->success()) {
      state.SkipWithError("the held program did not run to success");
      break;
    }
  }
}

BENCHMARK(BM_PosixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandHeldSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
