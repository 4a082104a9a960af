#pragma once

// A test program run as a user would run it: its own process, its output in
// files beside a log path, optionally in another working directory or
// without a display (a second launch must hand over before the toolkit
// needs one).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel_test_support {

// Starts `args[0]` with `args`; standard output and error go to `log` + ".out"
// and ".err".
inline pid_t launch_program(const std::vector<std::string>& args, const std::filesystem::path& log,
                            bool with_display, const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(120);
  if (!with_display) ::unsetenv("DISPLAY");
  FILE* o = std::freopen((log.string() + ".out").c_str(), "w", stdout);
  FILE* e = std::freopen((log.string() + ".err").c_str(), "w", stderr);
  if (o == nullptr || e == nullptr) ::_exit(121);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(122);
}

// The exit status (128 + the signal for a killed process), or -1, with the
// process killed and reaped, when it did not end within `limit`.
inline int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace korvel_test_support
